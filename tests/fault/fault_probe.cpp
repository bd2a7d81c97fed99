// A client of the networking layer in a process of its own, so that a test
// can stop it with SIGSTOP: it joins the host at 127.0.0.1:<port> directly
// and otherwise only counts what it receives.
//
//   fault_probe <port>     prints "joined" or "failed 0x...", then, when the
//                          session ends, "ended 0x<code> after <n>"
// It leaves when its standard input ends.
#include <dplay8.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// nettest::TestApplication, which the tests' hosts serve.
constexpr GUID ProbeApplication = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

std::atomic<long> received{0};

IDirectPlay8Address* TcpIpAddress(bool loopback, DWORD port)
{
    IDirectPlay8Address* address = nullptr;
    CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                     reinterpret_cast<void**>(&address));
    address->SetSP(&CLSID_DP8SP_TCPIP);
    if (loopback) {
        const std::u16string name = u"127.0.0.1";
        address->AddComponent(DPNA_KEY_HOSTNAME, name.c_str(), static_cast<DWORD>(2 * name.size() + 2),
                              DPNA_DATATYPE_STRING);
        address->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD);
    }
    return address;
}

HRESULT OnProbeMessage(void*, DWORD id, void* message)
{
    if (id == DPN_MSGID_RECEIVE) {
        ++received;
    } else if (id == DPN_MSGID_TERMINATE_SESSION) {
        std::printf("ended 0x%08X after %ld\n",
                    static_cast<unsigned>(static_cast<DPNMSG_TERMINATE_SESSION*>(message)->hResultCode),
                    received.load());
        std::fflush(stdout);
    }
    return S_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fault_probe <port>\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDirectPlay8Client* client = nullptr;
    CoCreateInstance(CLSID_DirectPlay8Client, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Client,
                     reinterpret_cast<void**>(&client));
    client->Initialize(nullptr, OnProbeMessage, 0);
    IDirectPlay8Address* host = TcpIpAddress(true, static_cast<DWORD>(std::atoi(argv[1])));
    IDirectPlay8Address* device = TcpIpAddress(false, 0);
    DPN_APPLICATION_DESC desc{};
    desc.dwSize = sizeof desc;
    desc.guidApplication = ProbeApplication;
    const HRESULT hr =
        client->Connect(&desc, host, device, nullptr, nullptr, nullptr, 0, nullptr, nullptr, DPNCONNECT_SYNC);
    if (FAILED(hr)) {
        std::printf("failed 0x%08X\n", static_cast<unsigned>(hr));
    } else {
        std::printf("joined\n");
    }
    std::fflush(stdout);
    std::string line;
    while (SUCCEEDED(hr) && std::getline(std::cin, line)) {
    }
    client->Close(0);
    client->Release();
    host->Release();
    device->Release();
    CoUninitialize();
    return 0;
}
