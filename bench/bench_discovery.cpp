// Discovery, measured two ways. Meant to run inside a network namespace of
// its own (bench/run-discovery makes one), so that no other host on the
// machine's ports 2302-2317 answers.
//
//   bench_discovery [--joins 20] [--trials 50] [--loss 0,0.1,0.3,0.5]
//                   [--out DIR]
//
// 1. The real programs: `server` hosts, then `client` is started again and
//    again; each time, from typing the host's address to "建立連線成功."
// 2. Enumeration through a relay that drops queries and answers at random,
//    each with the given probability: the share of EnumHosts calls (the
//    defaults: 4 rounds, 150 ms apart, 400 ms after the last) that find the
//    host, beside what independent losses predict. The host listens at
//    127.0.0.1 and the relay at 127.0.0.2 on the same port, so its answers
//    come from the port they name, as a client requires.
#include "bench_support.h"

#include <chat/application.h>
#include <chat_test_support/child_process.h>
#include <client_texts.h>
#include <dplay8.h>
#include <objbase.h>
#include <server_texts.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

// A text as a terminal shows it: each LF written as CR LF.
std::string OnTerminal(const char* text)
{
    std::string shown;
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '\n') {
            shown += '\r';
        }
        shown += *p;
    }
    return shown;
}

// The programs' console output is buffered on a pipe, as a console
// program's is, so they run under a pseudo-terminal.
void TimeRealClient(int joins, const std::string& out)
{
    using chat_test::ChildProcess;
    using chat_test::Console;
    ChildProcess server(std::vector<std::string>{SERVER_PATH}, Console::Terminal);
    if (!server.WaitForOutput(OnTerminal(ServerText::sessionNamePrompt), 10s)) {
        std::fprintf(stderr, "server did not ask for a session name\n");
        return;
    }
    server.Type("bench\n");
    if (!server.WaitForOutput(OnTerminal(ServerText::menu), 10s)) {
        std::fprintf(stderr, "server did not start hosting\n");
        return;
    }
    std::vector<double> times;
    std::FILE* f = std::fopen((out + "/discovery-join.csv").c_str(), "w");
    std::fprintf(f, "join,ms\n");
    for (int i = 0; i < joins; ++i) {
        ChildProcess client(std::vector<std::string>{CLIENT_PATH}, Console::Terminal);
        if (!client.WaitForOutput(OnTerminal(ClientText::hostAddressPrompt), 10s)) {
            std::fprintf(stderr, "client did not ask for the host\n");
            break;
        }
        const std::int64_t typed = bench::NowNs();
        client.Type("127.0.0.1\n");
        if (!client.WaitForOutput(OnTerminal(ClientText::connected), 20s)) {
            std::fprintf(stderr, "client %d did not connect\n", i);
            continue;
        }
        const double ms = static_cast<double>(bench::NowNs() - typed) / 1e6;
        times.push_back(ms);
        std::fprintf(f, "%d,%.1f\n", i, ms);
        client.Type("1\n");
        client.WaitForExit(10s);
    }
    std::fclose(f);
    server.Type("1\n");
    server.WaitForExit(10s);
    std::printf("real client, typing the address to connected: p50 %.0f ms, p99 %.0f ms, min %.0f ms (%zu joins)\n",
                bench::Percentile(times, 50), bench::Percentile(times, 99), times.empty() ? 0.0 : times.front(),
                times.size());
}

// One client at a time: queries from it go on to the host, answers back to
// it, each dropped with probability `loss`.
class LossyRelay {
public:
    explicit LossyRelay(std::uint16_t port) : host_(Address(port, INADDR_LOOPBACK))
    {
        front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        back_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in at = Address(port, relay_address);
        bound_ = bind(front_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~LossyRelay()
    {
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }
    bool Bound() const { return bound_; }
    void SetLoss(double loss) { loss_ = loss; }

private:
    static constexpr in_addr_t relay_address = INADDR_LOOPBACK + 1;  // 127.0.0.2

    static sockaddr_in Address(std::uint16_t port, in_addr_t address)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        return a;
    }
    void Run()
    {
        std::mt19937_64 random(20240601);
        std::uniform_real_distribution<double> coin(0, 1);
        sockaddr_in client{};
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) {
                continue;
            }
            unsigned char buffer[2048];
            if (p[0].revents & POLLIN) {
                socklen_t length = sizeof client;
                const ssize_t got =
                    recvfrom(front_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
                if (got > 0 && coin(random) >= loss_) {
                    sendto(back_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&host_),
                           sizeof host_);
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t got = recv(back_, buffer, sizeof buffer, 0);
                if (got > 0 && coin(random) >= loss_) {
                    sendto(front_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&client),
                           sizeof client);
                }
            }
        }
    }

    sockaddr_in host_;
    int front_ = -1;
    int back_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<double> loss_{0};
    std::thread thread_;
};

std::atomic<int> answers{0};

HRESULT OnMessage(void*, DWORD id, void*)
{
    if (id == DPN_MSGID_ENUM_HOSTS_RESPONSE) {
        ++answers;
    }
    return S_OK;
}

IDirectPlay8Address* TcpIpAddress(DWORD port, const char16_t* hostname)
{
    auto* a = bench::Create<IDirectPlay8Address>(CLSID_DirectPlay8Address, IID_IDirectPlay8Address);
    a->SetSP(&CLSID_DP8SP_TCPIP);
    if (hostname != nullptr) {
        const std::u16string host = hostname;
        a->AddComponent(DPNA_KEY_HOSTNAME, host.c_str(), static_cast<DWORD>(2 * host.size() + 2),
                        DPNA_DATATYPE_STRING);
    }
    if (port != 0) {
        a->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD);
    }
    return a;
}

void MeasureLoss(int trials, const std::vector<double>& losses, const std::string& out)
{
    constexpr DWORD port = 47300;
    auto* server = bench::Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
    server->Initialize(nullptr, OnMessage, 0);
    IDirectPlay8Address* hostDevice = TcpIpAddress(port, u"127.0.0.1");
    WCHAR name[] = u"bench";
    DPN_APPLICATION_DESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DPNSESSION_CLIENT_SERVER;
    desc.guidApplication = ChatApplicationGuid;
    desc.pwszSessionName = name;
    if (FAILED(server->Host(&desc, &hostDevice, 1, nullptr, nullptr, nullptr, 0))) {
        std::fprintf(stderr, "could not host on %u\n", static_cast<unsigned>(port));
        return;
    }
    LossyRelay relay(static_cast<std::uint16_t>(port));
    if (!relay.Bound()) {
        std::fprintf(stderr, "relay port taken\n");
        return;
    }
    auto* client = bench::Create<IDirectPlay8Client>(CLSID_DirectPlay8Client, IID_IDirectPlay8Client);
    client->Initialize(nullptr, OnMessage, 0);
    IDirectPlay8Address* target = TcpIpAddress(port, u"127.0.0.2");
    IDirectPlay8Address* device = TcpIpAddress(0, nullptr);
    DPN_APPLICATION_DESC wanted{};
    wanted.dwSize = sizeof wanted;
    wanted.guidApplication = ChatApplicationGuid;

    std::FILE* f = std::fopen((out + "/discovery-loss.csv").c_str(), "w");
    std::fprintf(f, "loss,trials,found,rate,predicted\n");
    for (double loss : losses) {
        relay.SetLoss(loss);
        int found = 0;
        for (int i = 0; i < trials; ++i) {
            answers = 0;
            // Trials that end at their first answer would otherwise come so
            // fast that the host's rate limit (16 queries a second from one
            // address, all of them the relay's) refuses queries, which would
            // count as losses.
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            client->EnumHosts(&wanted, target, device, nullptr, 0, 0, 0, 0, nullptr, nullptr, DPNENUMHOSTS_SYNC);
            found += answers > 0;
            std::this_thread::sleep_until(next);
        }
        // Four rounds, each a query and its answer lost independently.
        const double predicted = 1 - std::pow(1 - (1 - loss) * (1 - loss), 4);
        std::fprintf(f, "%.2f,%d,%d,%.3f,%.3f\n", loss, trials, found, static_cast<double>(found) / trials, predicted);
        std::printf("loss %.0f%% each way: found %d of %d (%.1f%%), independent losses predict %.1f%%\n", loss * 100,
                    found, trials, 100.0 * found / trials, predicted * 100);
        std::fflush(stdout);
    }
    std::fclose(f);
    client->Close(0);
    client->Release();
    server->Close(0);
    server->Release();
    target->Release();
    device->Release();
    hostDevice->Release();
}

}  // namespace

int main(int argc, char** argv)
{
    int joins = 20;
    int trials = 50;
    std::vector<double> losses = {0, 0.1, 0.3, 0.5};
    std::string out = "bench/results";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--joins") {
            joins = std::stoi(value);
        } else if (key == "--trials") {
            trials = std::stoi(value);
        } else if (key == "--loss") {
            losses.clear();
            std::istringstream list(value);
            for (std::string item; std::getline(list, item, ',');) {
                losses.push_back(std::stod(item));
            }
        } else if (key == "--out") {
            out = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    std::filesystem::create_directories(out);
    TimeRealClient(joins, out);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MeasureLoss(trials, losses, out);
    CoUninitialize();
    return 0;
}
