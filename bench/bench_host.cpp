// The host side of the benchmarks, in a process of its own so that its
// memory and CPU can be read from outside.
//
//   bench_host ours <port>   hosts a chat session on that port (server object)
//   bench_host echo <port>   a plain TCP echo server: the ping-pong floor
//   bench_host sink <port>   a plain TCP receiver on one epoll thread that
//                            reports each word's arrival as ours does: the
//                            one-way floor of an event loop
//
// Commands on standard input, one a line:
//   bcast <count> <interval-ms>  broadcasts that many words, printing
//                                "sent <seq> <ns>" (CLOCK_MONOTONIC) just
//                                before each SendTo, then "bcast done"
//   players                      prints "players <n>"
//   quit
// Events: "recv <seq> <ns>" for each word a client sends, timed on arrival
// in the handler (the sink: as its recv returns); "hosting <port>" or
// "failed 0x..." at the start.
#include "bench_support.h"

#include <chat/application.h>
#include <dplay8.h>
#include <objbase.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

std::mutex outputLock;
std::atomic<long> players{0};

void Report(const std::string& line)
{
    std::lock_guard lock(outputLock);
    const std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
        std::_Exit(1);
    }
}

HRESULT OnHostMessage(void*, DWORD id, void* message)
{
    switch (id) {
    case DPN_MSGID_RECEIVE: {
        const std::int64_t at = bench::NowNs();
        auto* r = static_cast<DPNMSG_RECEIVE*>(message);
        if (auto sequence = bench::DecodeWord(r->pReceiveData, r->dwReceiveDataSize)) {
            Report("recv " + std::to_string(*sequence) + " " + std::to_string(at));
        }
        break;
    }
    case DPN_MSGID_CREATE_PLAYER:
        ++players;
        break;
    case DPN_MSGID_DESTROY_PLAYER:
        --players;
        break;
    default:
        break;
    }
    return S_OK;
}

int RunHost(DWORD port)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDirectPlay8Server* server = nullptr;
    IDirectPlay8Address* device = nullptr;
    CoCreateInstance(CLSID_DirectPlay8Server, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Server,
                     reinterpret_cast<void**>(&server));
    CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                     reinterpret_cast<void**>(&device));
    server->Initialize(nullptr, OnHostMessage, 0);
    device->SetSP(&CLSID_DP8SP_TCPIP);
    device->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD);
    WCHAR name[] = u"bench";
    DPN_APPLICATION_DESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DPNSESSION_CLIENT_SERVER;
    desc.guidApplication = ChatApplicationGuid;
    desc.pwszSessionName = name;
    const HRESULT hr = server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0);
    if (FAILED(hr)) {
        char text[32];
        std::snprintf(text, sizeof text, "failed 0x%08X", static_cast<unsigned>(hr));
        Report(text);
        return 1;
    }
    Report("hosting " + std::to_string(port));

    bench::RunHostCommands(
        [&](int, std::span<const std::byte> word) {
            DPN_BUFFER_DESC buffer{static_cast<DWORD>(word.size()),
                                   reinterpret_cast<BYTE*>(const_cast<std::byte*>(word.data()))};
            return SUCCEEDED(server->SendTo(DPNID_ALL_PLAYERS_GROUP, &buffer, 1, 0, nullptr, nullptr,
                                            DPNSEND_SYNC | DPNSEND_NOLOOPBACK));
        },
        [&] { return players.load(); }, Report);
    server->Close(0);
    server->Release();
    device->Release();
    CoUninitialize();
    return 0;
}

// A loopback listener, or -1 once the failure is reported.
int ListenOn(std::uint16_t port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 16) != 0) {
        Report("failed bind");
        close(listener);
        return -1;
    }
    Report("listening " + std::to_string(port));
    return listener;
}

// One blocking thread per connection: the least a TCP round trip can cost.
int RunEcho(std::uint16_t port)
{
    const int listener = ListenOn(port);
    if (listener < 0) {
        return 1;
    }
    std::thread([listener] {
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::thread([fd] {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                char buffer[4096];
                ssize_t got;
                while ((got = read(fd, buffer, sizeof buffer)) > 0) {
                    if (write(fd, buffer, static_cast<std::size_t>(got)) != got) {
                        break;
                    }
                }
                close(fd);
            }).detach();
        }
    }).detach();
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    return 0;
}

// The least an event loop does for a word: wake in epoll_wait, read it,
// stamp it. One connection at a time, words as the load generator writes
// them.
int RunSink(std::uint16_t port)
{
    const int listener = ListenOn(port);
    if (listener < 0) {
        return 1;
    }
    std::thread([listener] {
        const int poll = epoll_create1(EPOLL_CLOEXEC);
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            epoll_event interest{};
            interest.events = EPOLLIN | EPOLLET;
            epoll_ctl(poll, EPOLL_CTL_ADD, fd, &interest);
            std::string held;
            for (bool open = true; open;) {
                epoll_event ready{};
                if (epoll_wait(poll, &ready, 1, -1) < 0) {
                    continue;
                }
                char buffer[4096];
                ssize_t got;
                while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
                    const std::int64_t at = bench::NowNs();
                    held.append(buffer, static_cast<std::size_t>(got));
                    for (; held.size() >= bench::wordBytes; held.erase(0, bench::wordBytes)) {
                        const auto* word = reinterpret_cast<const unsigned char*>(held.data());
                        if (auto sequence = bench::DecodeWord(word, bench::wordBytes)) {
                            Report("recv " + std::to_string(*sequence) + " " + std::to_string(at));
                        }
                    }
                }
                open = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            }
            epoll_ctl(poll, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
        }
    }).detach();
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_host ours|echo|sink <port>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    if (mode == "ours") {
        return RunHost(static_cast<DWORD>(port));
    }
    if (mode == "echo") {
        return RunEcho(static_cast<std::uint16_t>(port));
    }
    if (mode == "sink") {
        return RunSink(static_cast<std::uint16_t>(port));
    }
    return 2;
}
