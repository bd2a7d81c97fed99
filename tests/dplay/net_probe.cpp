// A host or a client of the networking layer in a process of its own, for
// tests that kill it, cut its network or put it in another namespace. It
// reads commands from standard input and reports events on standard output,
// a line each.
//
//   net_probe host [first-port count]     prints "hosting <port>"
//   net_probe mute-host                   the same, but its handler never
//                                         decides a join: no answer comes
//   net_probe join <address> [first-port count]
//                                         prints "answer <address>" for each
//                                         answer, then "joined" or "failed 0x..."
//   net_probe connect <address> <port>    joins there without asking first:
//                                         "joined" or "failed 0x..."
// Commands: "say <word>" (broadcast or send), "quit".
// Events:   "heard <word>", "player <id>", "gone <id> <reason>",
//           "ended 0x<code>", "said" or "say failed 0x<code>".
#include <dplay8.h>
#include <dplay_testing.h>
#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

// Runs one session host or client from the command line: main creates the DirectPlay objects
// through COM, hosts or joins, then turns "say" lines into sends until "quit" or the end of input.
// Handler, given to Initialize, turns the session's messages into output lines. Both write through
// Report. In a join, Handler also leaves the first answering host's address in firstHost, which
// main reads once the synchronous EnumHosts has returned. COM has to be up before the first
// address is made, and the interfaces are released before it goes down.
constexpr GUID ProbeApplication = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

std::mutex output;

// Called from main and from the handler's threads. One lock covers the text, its newline and the
// flush, so two events never mix within a line. The flush matters because a piped stdout is block
// buffered: without it, a test waiting for a line would not see it in time.
void Report(const std::string& line)
{
    std::lock_guard lock(output);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// HRESULT is signed, hence the cast for %X. The longest text is "0x", eight digits and the
// terminator, 11 of the 16 chars.
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// The caller owns the address returned and must release it. An empty host leaves the hostname out,
// as main does for the local device.
IDirectPlay8Address* TcpIpAddress(const std::string& host)
{
    IDirectPlay8Address* address = nullptr;
    CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                     reinterpret_cast<void**>(&address));
    address->SetSP(&CLSID_DP8SP_TCPIP);
    if (!host.empty()) {
        std::u16string units(host.begin(), host.end());
        address->AddComponent(DPNA_KEY_HOSTNAME, units.c_str(), static_cast<DWORD>(2 * units.size() + 2),
                              DPNA_DATATYPE_STRING);
    }
    return address;
}

// A duplicate owned by this process, released at the end of main; null until a host answers.
IDirectPlay8Address* firstHost = nullptr;
// Set before any session object exists and not changed afterwards, so the handler can read it
// without a lock.
bool mute = false;

HRESULT Handler(void*, DWORD id, void* message)
{
    switch (id) {
    case DPN_MSGID_INDICATE_CONNECT:
        // Held until the process is ended: the join is never answered.
        while (mute) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
        break;
    case DPN_MSGID_RECEIVE: {
        auto* r = static_cast<DPNMSG_RECEIVE*>(message);
        // The payload has no terminator, so its length comes from the message. The text is copied
        // here, before S_OK hands the buffer back to the layer.
        Report("heard " + std::string(reinterpret_cast<char*>(r->pReceiveData), r->dwReceiveDataSize));
        break;
    }
    case DPN_MSGID_CREATE_PLAYER:
        Report("player " + std::to_string(static_cast<DPNMSG_CREATE_PLAYER*>(message)->dpnidPlayer));
        break;
    case DPN_MSGID_DESTROY_PLAYER: {
        auto* d = static_cast<DPNMSG_DESTROY_PLAYER*>(message);
        Report("gone " + std::to_string(d->dpnidPlayer) + " " + std::to_string(d->dwReason));
        break;
    }
    case DPN_MSGID_TERMINATE_SESSION:
        Report("ended " + Hex(static_cast<DPNMSG_TERMINATE_SESSION*>(message)->hResultCode));
        break;
    case DPN_MSGID_ENUM_HOSTS_RESPONSE: {
        IDirectPlay8Address* sender = static_cast<DPNMSG_ENUM_HOSTS_RESPONSE*>(message)->pAddressSender;
        WCHAR name[64] = {};
        // In bytes, not units: 128 for 64 units. If the lookup fails, text stays empty and the
        // line is a bare "answer ".
        DWORD size = sizeof name;
        DWORD type = 0;
        std::string text;
        if (SUCCEEDED(sender->GetComponentByName(DPNA_KEY_HOSTNAME, name, &size, &type))) {
            for (const WCHAR* unit = name; *unit != 0; ++unit) {
                text += static_cast<char>(*unit);
            }
        }
        Report("answer " + text);
        // Only the first answer is kept for Connect; later ones are just reported. A copy is taken
        // because the sender's address belongs to the message.
        if (firstHost == nullptr) {
            sender->Duplicate(&firstHost);
        }
        break;
    }
    default:
        break;
    }
    // For a connect indication S_OK also means the join is accepted, so a host that is not mute
    // admits whoever asks.
    return S_OK;
}

// Points into the word's own storage, so the word must outlive the send. No terminator is
// included: "lan" goes out as 3 bytes.
DPN_BUFFER_DESC Buffer(std::string& word)
{
    return DPN_BUFFER_DESC{static_cast<DWORD>(word.size()), reinterpret_cast<BYTE*>(word.data())};
}

}  // namespace

// The exit status is 2 for arguments it cannot use, 1 when hosting or joining fails, and 0 after
// an orderly close.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: net_probe host|join ...\n");
        return 2;
    }
    std::string role = argv[1];
    if (role == "mute-host") {
        mute = true;
        role = "host";
    }
    // Where the optional port pair starts: after the role for a host, after the address for a
    // join. For connect it is argc, so the test below can't hold and no range is set.
    const int ports_at = role == "host" ? 2 : role == "connect" ? argc : 3;
    // Declared at this level so that the range, once set, lasts until main returns. It needs both
    // numbers: "host 2400 4" has argc 4, and 4 > 2 + 1.
    std::optional<platform::testing::ScopedHostPortRange> ports;
    if (argc > ports_at + 1) {
        ports.emplace(static_cast<std::uint16_t>(std::atoi(argv[ports_at])),
                      static_cast<std::uint16_t>(std::atoi(argv[ports_at + 1])));
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDirectPlay8Address* device = TcpIpAddress("");
    IDirectPlay8Server* server = nullptr;
    IDirectPlay8Client* client = nullptr;

    if (role == "host") {
        CoCreateInstance(CLSID_DirectPlay8Server, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Server,
                         reinterpret_cast<void**>(&server));
        server->Initialize(nullptr, Handler, 0);
        DPN_APPLICATION_DESC desc{};
        desc.dwSize = sizeof desc;
        desc.dwFlags = DPNSESSION_CLIENT_SERVER;
        // Joining probes name this same id, so they look for this application's sessions.
        desc.guidApplication = ProbeApplication;
        const HRESULT hr = server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0);
        if (FAILED(hr)) {
            Report("failed " + Hex(hr));
            return 1;
        }
        // Worked out from the arguments, not asked of the server: "host 2400 4" prints 2400, a
        // plain "host" 2302. The line comes only after Host has succeeded, so a test may start its
        // client on seeing it.
        const unsigned port = argc > ports_at ? static_cast<unsigned>(std::atoi(argv[ports_at])) : 2302;
        Report("hosting " + std::to_string(port));
    } else if (role == "join" && argc > 2) {
        CoCreateInstance(CLSID_DirectPlay8Client, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Client,
                         reinterpret_cast<void**>(&client));
        client->Initialize(nullptr, Handler, 0);
        IDirectPlay8Address* host = TcpIpAddress(argv[2]);
        DPN_APPLICATION_DESC desc{};
        desc.dwSize = sizeof desc;
        desc.guidApplication = ProbeApplication;
        // Four rounds of asking, with interval and time-out left at 0 for the layer's defaults.
        // Being synchronous, it returns when the enumeration is over, with the answers already
        // handled.
        HRESULT hr = client->EnumHosts(&desc, host, device, nullptr, 0, 4, 0, 0, nullptr, nullptr, DPNENUMHOSTS_SYNC);
        host->Release();
        if (SUCCEEDED(hr)) {
            // An enumeration can succeed with nobody answering, which is reported as a failure
            // here. Connect goes to the address that answered, not the one typed, so a broadcast
            // address works for joining too.
            hr = firstHost == nullptr ? DPNERR_NORESPONSE
                                      : client->Connect(&desc, firstHost, device, nullptr, nullptr, nullptr, 0, nullptr,
                                                        nullptr, DPNCONNECT_SYNC);
        }
        if (FAILED(hr)) {
            Report("failed " + Hex(hr));
            return 1;
        }
        Report("joined");
    } else if (role == "connect" && argc > 3) {
        CoCreateInstance(CLSID_DirectPlay8Client, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Client,
                         reinterpret_cast<void**>(&client));
        client->Initialize(nullptr, Handler, 0);
        IDirectPlay8Address* host = TcpIpAddress(argv[2]);
        const DWORD port = static_cast<DWORD>(std::atoi(argv[3]));
        // The port component is a DWORD passed by address, unlike the hostname's string. It has to
        // be given because no enumeration runs to learn it.
        host->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD);
        DPN_APPLICATION_DESC desc{};
        desc.dwSize = sizeof desc;
        desc.guidApplication = ProbeApplication;
        const HRESULT hr =
            client->Connect(&desc, host, device, nullptr, nullptr, nullptr, 0, nullptr, nullptr, DPNCONNECT_SYNC);
        host->Release();
        if (FAILED(hr)) {
            Report("failed " + Hex(hr));
            return 1;
        }
        Report("joined");
    } else {
        return 2;
    }

    std::string line;
    // End of input counts as "quit", so closing the pipe also leads to an orderly close.
    while (std::getline(std::cin, line) && line != "quit") {
        // Matches only at the start of the line: "say lan" leaves "lan", and lines with another
        // start are skipped without a report.
        if (line.rfind("say ", 0) != 0) {
            continue;
        }
        std::string word = line.substr(4);
        DPN_BUFFER_DESC buffer = Buffer(word);
        // The synchronous flag keeps word in use no longer than this pass of the loop. Without the
        // no-loopback flag, a host sending to all players would report its own word as heard.
        const HRESULT hr =
            server != nullptr
                ? server->SendTo(DPNID_ALL_PLAYERS_GROUP, &buffer, 1, 0, nullptr, nullptr,
                                 DPNSEND_SYNC | DPNSEND_NOLOOPBACK)
                : client->Send(&buffer, 1, 0, nullptr, nullptr, DPNSEND_SYNC | DPNSEND_NOLOOPBACK);
        Report(SUCCEEDED(hr) ? "said" : "say failed " + Hex(hr));
    }
    if (server != nullptr) {
        server->Close(0);
        server->Release();
    }
    if (client != nullptr) {
        client->Close(0);
        client->Release();
    }
    if (firstHost != nullptr) {
        firstHost->Release();
    }
    device->Release();
    CoUninitialize();
    // Printed last, so a test that sees it knows the session and COM are already shut down.
    Report("closed");
    return 0;
}
