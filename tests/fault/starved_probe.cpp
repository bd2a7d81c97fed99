// One step of the API run with no descriptor free, then again once they are
// back, in a process of its own so that "fresh" finds the layer's pools not
// yet started. What runs out must come back as a result code, never end the
// process.
//
//   starved_probe fresh|started host|enum|connect|connect_after_enum <port>
//
// host: hosts at <port>; enum, connect: ask 127.0.0.1:<port>. Connect first
// asks the host for its key, so it runs out at that question's socket;
// connect_after_enum has the key from an EnumHosts on the same object, made
// before the descriptors go, so it runs out at the connection itself.
// "started" starts the layer's pools first. Prints "starved 0x<result>",
// then "fed 0x<result>", and exits 0.
#include <dplay8.h>
#include <dplay_testing.h>
#include <objbase.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// The fault tests' own application.
constexpr GUID ProbeApplication = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

IDirectPlay8Address* TcpIpAddress(const char16_t* host, DWORD port)
{
    IDirectPlay8Address* address = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                                reinterpret_cast<void**>(&address)))) {
        return nullptr;
    }
    address->SetSP(&CLSID_DP8SP_TCPIP);
    if (host != nullptr) {
        address->AddComponent(DPNA_KEY_HOSTNAME, host, static_cast<DWORD>(2 * std::char_traits<char16_t>::length(host) + 2),
                              DPNA_DATATYPE_STRING);
        address->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD);
    }
    return address;
}

std::atomic<bool> answered{false};

HRESULT Heard(void*, DWORD type, void*)
{
    if (type == DPN_MSGID_ENUM_HOSTS_RESPONSE) {
        answered = true;
    }
    return S_OK;
}

DPN_APPLICATION_DESC Application()
{
    DPN_APPLICATION_DESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DPNSESSION_CLIENT_SERVER;
    desc.guidApplication = ProbeApplication;
    return desc;
}

// Takes every descriptor the process could still open; gives them back as it goes.
class Starved {
public:
    Starved()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        std::size_t open = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++open;
        }
        rlimit none = saved_;
        none.rlim_cur = open;
        ::setrlimit(RLIMIT_NOFILE, &none);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken_.push_back(fd);
        }
    }
    ~Starved()
    {
        for (int fd : taken_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    Starved(const Starved&) = delete;
    Starved& operator=(const Starved&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// Called where the step is to find no descriptor free; the descriptors
// come back once the step has returned.
using Starve = std::function<void()>;

template <class Object>
HRESULT WithObject(const CLSID& clsid, const IID& iid, const std::function<HRESULT(Object*, IDirectPlay8Address*)>& step)
{
    Object* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) {
        return hr;
    }
    IDirectPlay8Address* device = TcpIpAddress(nullptr, 0);
    hr = device == nullptr ? E_OUTOFMEMORY : object->Initialize(nullptr, Heard, 0);
    if (SUCCEEDED(hr)) {
        hr = step(object, device);
        object->Close(0);
    }
    if (device != nullptr) {
        device->Release();
    }
    object->Release();
    return hr;
}

HRESULT Host(DWORD port, const Starve& starve)
{
    starve();
    return WithObject<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server,
                                          [port](IDirectPlay8Server* server, IDirectPlay8Address* device) {
                                              device->AddComponent(DPNA_KEY_PORT, &port, sizeof port,
                                                                   DPNA_DATATYPE_DWORD);
                                              DPN_APPLICATION_DESC desc = Application();
                                              return server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0);
                                          });
}

enum class Call { enum_hosts, connect, connect_after_enum };

HRESULT Ask(DWORD port, Call call, const Starve& starve)
{
    if (call != Call::connect_after_enum) {
        starve();
    }
    return WithObject<IDirectPlay8Client>(
        CLSID_DirectPlay8Client, IID_IDirectPlay8Client,
        [port, call, &starve](IDirectPlay8Client* client, IDirectPlay8Address* device) {
            IDirectPlay8Address* host = TcpIpAddress(u"127.0.0.1", port);
            if (host == nullptr) {
                return E_OUTOFMEMORY;
            }
            DPN_APPLICATION_DESC desc = Application();
            const auto enum_hosts = [&] {
                return client->EnumHosts(&desc, host, device, nullptr, 0, 1, 0, 200, nullptr, nullptr,
                                         DPNENUMHOSTS_SYNC);
            };
            HRESULT hr = S_OK;
            if (call == Call::enum_hosts) {
                hr = enum_hosts();
            } else {
                if (call == Call::connect_after_enum) {
                    answered = false;
                    hr = enum_hosts();
                    if (SUCCEEDED(hr) && !answered) {
                        hr = E_FAIL;  // no key to connect with: the step would not be the one meant
                    }
                    if (SUCCEEDED(hr)) {
                        starve();
                    }
                }
                if (SUCCEEDED(hr)) {
                    hr = client->Connect(&desc, host, device, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                         DPNCONNECT_SYNC);
                }
            }
            host->Release();
            return hr;
        });
}

void Report(const char* what, HRESULT hr)
{
    std::printf("%s 0x%08X\n", what, static_cast<unsigned>(hr));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: starved_probe fresh|started host|enum|connect|connect_after_enum <port>\n");
        return 2;
    }
    const std::string when = argv[1];
    const std::string what = argv[2];
    const auto port = static_cast<DWORD>(std::atoi(argv[3]));
    const Call call = what == "enum"                 ? Call::enum_hosts
                      : what == "connect_after_enum" ? Call::connect_after_enum
                                                     : Call::connect;
    const std::function<HRESULT(const Starve&)> step = [&](const Starve& starve) {
        return what == "host" ? Host(port, starve) : Ask(port, call, starve);
    };
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const Starve fed = [] {};
    if (when == "started") {
        // Every pool the step will use, started and left idle.
        Ask(port, Call::connect, fed);
        Ask(port, Call::enum_hosts, fed);
    }
    std::optional<Starved> none;
    const HRESULT starved = step([&none] { none.emplace(); });
    none.reset();
    Report("starved", starved);
    Report("fed", step(fed));
    CoUninitialize();
    return 0;
}
