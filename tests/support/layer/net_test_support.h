// Shared by the networking layer's tests: a message recorder to use as a
// handler, address helpers, and a port range of the test's own.
#pragma once

#include <dplay8.h>
#include <dplay_testing.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace nettest {

using namespace std::chrono_literals;

// Records what DirectPlay tells a server or client so that a test can wait for it and check it
// afterwards. Host and Client each register their own Recorder as the handler's context; the
// static handler turns each incoming message into a Message, stores it under a mutex and wakes
// waiters. Enumeration responses also leave a duplicated address behind, which Client::JoinLocal
// takes up to connect. The free functions build the addresses and descriptions both sides pass in,
// and LayerTest holds COM and the port range around a test's body.
struct Message {
    DWORD id = 0;
    // The sender of a received message, or the player created or destroyed; it stays 0 for other
    // messages.
    DPNID player = 0;
    std::vector<BYTE> data;  // received bytes
    HRESULT code = S_OK;     // terminate reason
    DWORD reason = 0;        // destroy-player reason
    // This and the three fields below are filled only from an enumeration response.
    GUID instance{};
    std::u16string session_name;
    std::string sender_url;
    DWORD current_players = 0;
};

// Records every message; answers queries and connections with `answer`.
class Recorder {
public:
    static HRESULT Handler(void* context, DWORD id, void* message);

    // Returns a copy, so the test can walk it while handler threads go on recording.
    std::vector<Message> Snapshot()
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t Count(DWORD id)
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& m : messages_) {
            n += m.id == id;
        }
        return n;
    }
    // Waits (bounded) until `count` messages of `id` have come.
    bool WaitFor(DWORD id, std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        // The count covers everything recorded since construction, so messages that came before
        // the call satisfy it at once. To wait for one more, pass the earlier count plus one.
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& m : messages_) {
                n += m.id == id;
            }
            return n >= count;
        });
    }
    std::vector<Message> Of(DWORD id)
    {
        std::lock_guard lock(mutex_);
        std::vector<Message> out;
        for (const auto& m : messages_) {
            if (m.id == id) {
                out.push_back(m);
            }
        }
        return out;
    }

    // Duplicates of the answering hosts' addresses, in order of answer.
    std::vector<IDirectPlay8Address*> Hosts()
    {
        std::lock_guard lock(mutex_);
        // The pointers are copied without a new reference: the recorder still owns them, so a
        // caller must not release them or use them after the recorder is gone.
        return hosts_;
    }

    ~Recorder()
    {
        for (auto* address : hosts_) {
            address->Release();
        }
    }

    // What the handler answers queries and connections with.
    void Answer(HRESULT hr)
    {
        std::lock_guard lock(mutex_);
        answer_ = hr;
    }
    // Called inside the handler after recording.
    void Also(std::function<void(DWORD id, void* message)> also)
    {
        std::lock_guard lock(mutex_);
        // The handler copies this function before calling it, so a call already under way may
        // still run the previous one.
        also_ = std::move(also);
    }

private:
    // Guards all the fields below; the handler may run on other threads than the test's.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::vector<IDirectPlay8Address*> hosts_;
    HRESULT answer_ = S_OK;
    std::function<void(DWORD id, void* message)> also_;
};

// Gives an empty string for a null address and also when GetURLA fails, for instance because the
// URL does not fit the buffer.
inline std::string UrlOf(IDirectPlay8Address* address)
{
    if (address == nullptr) {
        return {};
    }
    char url[512];
    DWORD size = sizeof url;
    return SUCCEEDED(address->GetURLA(url, &size)) ? std::string(url) : std::string();
}

// Decodes the message into a local first and takes the lock only to store it. Ids without a case
// are still recorded, with just their id set.
inline HRESULT Recorder::Handler(void* context, DWORD id, void* message)
{
    auto* self = static_cast<Recorder*>(context);
    Message m;
    m.id = id;
    switch (id) {
    case DPN_MSGID_RECEIVE: {
        auto* r = static_cast<DPNMSG_RECEIVE*>(message);
        m.player = r->dpnidSender;
        // The bytes are copied because the receive buffer is only lent to the handler for the
        // duration of the call.
        m.data.assign(r->pReceiveData, r->pReceiveData + r->dwReceiveDataSize);
        break;
    }
    case DPN_MSGID_TERMINATE_SESSION:
        m.code = static_cast<DPNMSG_TERMINATE_SESSION*>(message)->hResultCode;
        break;
    case DPN_MSGID_CREATE_PLAYER:
        m.player = static_cast<DPNMSG_CREATE_PLAYER*>(message)->dpnidPlayer;
        break;
    case DPN_MSGID_DESTROY_PLAYER: {
        auto* d = static_cast<DPNMSG_DESTROY_PLAYER*>(message);
        m.player = d->dpnidPlayer;
        m.reason = d->dwReason;
        break;
    }
    case DPN_MSGID_ENUM_HOSTS_RESPONSE: {
        auto* r = static_cast<DPNMSG_ENUM_HOSTS_RESPONSE*>(message);
        m.instance = r->pApplicationDescription->guidInstance;
        m.session_name = r->pApplicationDescription->pwszSessionName;
        m.current_players = r->pApplicationDescription->dwCurrentPlayers;
        m.sender_url = UrlOf(r->pAddressSender);
        IDirectPlay8Address* copy = nullptr;
        // The sender's address belongs to the message, so a duplicate is kept for use after the
        // handler returns. It is stored before the message itself is recorded, so a test that has
        // waited for the response finds its address in Hosts().
        if (SUCCEEDED(r->pAddressSender->Duplicate(&copy))) {
            std::lock_guard lock(self->mutex_);
            self->hosts_.push_back(copy);
        }
        break;
    }
    default:
        break;
    }
    std::function<void(DWORD, void*)> also;
    HRESULT answer = S_OK;
    {
        std::lock_guard lock(self->mutex_);
        self->messages_.push_back(std::move(m));
        // Both are copied out under the lock so that the function can run without it; it may then
        // call the recorder's own methods, which would otherwise deadlock on this non-recursive
        // mutex.
        also = self->also_;
        answer = self->answer_;
    }
    // Waiters wake before the extra function runs, so a satisfied WaitFor does not mean that
    // function has finished.
    self->changed_.notify_all();
    if (also) {
        also(id, message);
    }
    // Only these two messages are answered with the chosen result, so a refusal set with Answer
    // does not leak into other messages.
    return (id == DPN_MSGID_ENUM_HOSTS_QUERY || id == DPN_MSGID_INDICATE_CONNECT) ? answer : S_OK;
}

// Joins the apartment for the test's lifetime.
struct Apartment {
    Apartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~Apartment() { CoUninitialize(); }
};

// Whether nothing on this machine holds `port`, TCP or UDP.
inline bool PortFree(std::uint16_t port)
{
    // TCP and UDP have separate port spaces, so each needs its own trial bind. The address stays
    // zero, meaning every local interface, so a holder on loopback alone also makes the bind fail.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        // A socket that could not be created counts as a port that is not free.
        if (!bound) {
            return false;
        }
    }
    return true;
}

// A port range of sixteen that no other test process uses at the same time:
// below the kernel's ephemeral ports (from 32768), where no client socket
// can land, and free when first asked for, so that a test process that
// happens to share our slot is stepped over.
inline std::uint16_t TestPortBase()
{
    // Computed once per process and then kept, so the range does not move when the tests' own
    // sockets later occupy it.
    static const std::uint16_t base = [] {
        constexpr int slots = 760;  // 20000 + 760 * 16 stays below 32768
        const int first = getpid() % slots;
        for (int i = 0; i < slots; ++i) {
            // With process id 12345 the first slot is 12345 % 760 = 185, giving ports 22960 to
            // 22975. The modulo wraps the search from slot 759 back to slot 0, so each slot is
            // tried once.
            const auto candidate = static_cast<std::uint16_t>(20000 + ((first + i) % slots) * 16);
            bool free = true;
            for (std::uint16_t p = 0; p < 16 && free; ++p) {
                free = PortFree(static_cast<std::uint16_t>(candidate + p));
            }
            if (free) {
                return candidate;
            }
        }
        // With no slot entirely free, the process's own first slot is used all the same.
        return static_cast<std::uint16_t>(20000 + first * 16);
    }();
    return base;
}

// The caller owns the returned reference. A failure is reported to the test by EXPECT_EQ, which
// does not stop it.
template <class T>
T* Create(REFCLSID clsid, REFIID iid)
{
    T* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object)), S_OK);
    return object;
}

// The caller must release the result. A null host or a zero port leaves that component out of the
// address.
inline IDirectPlay8Address* MakeAddress(const char* host = nullptr, DWORD port = 0)
{
    auto* address = Create<IDirectPlay8Address>(CLSID_DirectPlay8Address, IID_IDirectPlay8Address);
    EXPECT_EQ(address->SetSP(&CLSID_DP8SP_TCPIP), S_OK);
    if (host != nullptr) {
        std::u16string units;
        for (const char* p = host; *p != 0; ++p) {
            // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9
            // becomes 0x00E9, not 0xFFE9.
            units += static_cast<char16_t>(static_cast<unsigned char>(*p));
        }
        EXPECT_EQ(address->AddComponent(DPNA_KEY_HOSTNAME, units.c_str(),
                                        static_cast<DWORD>(2 * units.size() + 2), DPNA_DATATYPE_STRING),
                  S_OK);
    }
    if (port != 0) {
        EXPECT_EQ(address->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD), S_OK);
    }
    return address;
}

// Stores the name pointer without copying the text, so the name must outlive the description's
// use.
inline DPN_APPLICATION_DESC AppDesc(const GUID& application, WCHAR* name = nullptr)
{
    DPN_APPLICATION_DESC desc{};
    desc.dwSize = sizeof desc;
    desc.guidApplication = application;
    desc.pwszSessionName = name;
    return desc;
}

inline constexpr GUID TestApplication = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

// Starts hosting in its constructor and keeps the result in `hosted` instead of checking it, so a
// test has to look at it, and can also expect a refusal.
class Host {
public:
    // With `password`, the session requires it.
    explicit Host(const GUID& application = TestApplication, const char16_t* name = u"chat", DWORD max_players = 0,
                  const char16_t* password = nullptr)
    {
        server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
        EXPECT_EQ(server->Initialize(&recorder, Recorder::Handler, 0), S_OK);
        device = MakeAddress();
        name_ = name;
        DPN_APPLICATION_DESC desc = AppDesc(application, name_.data());
        desc.dwFlags = DPNSESSION_CLIENT_SERVER;
        desc.dwMaxPlayers = max_players;
        if (password != nullptr) {
            password_ = password;
            desc.dwFlags |= DPNSESSION_REQUIREPASSWORD;
            desc.pwszPassword = password_.data();
        }
        hosted = server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0);
    }
    // Closing happens in the body, before the members are destroyed, so the recorder still exists
    // for messages that arrive during Close.
    ~Host()
    {
        server->Close(0);
        server->Release();
        device->Release();
    }

    // Sends the text's bytes without a terminator; the no-loopback flag keeps the message out of
    // the host's own recorder.
    HRESULT Broadcast(const std::string& text, DWORD flags = DPNSEND_SYNC | DPNSEND_NOLOOPBACK)
    {
        DPN_BUFFER_DESC buffer{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
        return server->SendTo(DPNID_ALL_PLAYERS_GROUP, &buffer, 1, 0, nullptr, nullptr, flags);
    }

    Recorder recorder;
    IDirectPlay8Server* server = nullptr;
    IDirectPlay8Address* device = nullptr;
    HRESULT hosted = E_FAIL;

private:
    std::u16string name_;
    std::u16string password_;
};

// The constructor only initializes the client; reaching a session takes Join with a host's
// address, or JoinLocal, which finds one first.
class Client {
public:
    Client()
    {
        client = Create<IDirectPlay8Client>(CLSID_DirectPlay8Client, IID_IDirectPlay8Client);
        EXPECT_EQ(client->Initialize(&recorder, Recorder::Handler, 0), S_OK);
        device = MakeAddress();
    }
    ~Client()
    {
        client->Close(0);
        client->Release();
        device->Release();
    }

    HRESULT Enumerate(const char* host, const GUID& application = TestApplication, DWORD port = 0)
    {
        // Four rounds; the zeros leave interval and time-out to the layer.
        return EnumerateOn(host, 4, 0, 0, application, port);
    }

    // With the timetable given (0: the layer's): a long time-out is a bound
    // for a busy machine's answers, not a wait, where the host is alone at
    // its address and so ends the enumeration with its answer.
    HRESULT EnumerateOn(const char* host, DWORD rounds, DWORD interval_ms, DWORD timeout_ms,
                        const GUID& application = TestApplication, DWORD port = 0)
    {
        IDirectPlay8Address* address = MakeAddress(host, port);
        DPN_APPLICATION_DESC desc = AppDesc(application);
        // The synchronous flag holds the call until the enumeration ends, so the address can be
        // released right after it and the answers are already in the recorder.
        const HRESULT hr = client->EnumHosts(&desc, address, device, nullptr, 0, rounds, interval_ms, timeout_ms,
                                             nullptr, nullptr, DPNENUMHOSTS_SYNC);
        address->Release();
        return hr;
    }

    HRESULT Join(IDirectPlay8Address* host, const GUID& application = TestApplication)
    {
        DPN_APPLICATION_DESC desc = AppDesc(application);
        return client->Connect(&desc, host, device, nullptr, nullptr, nullptr, 0, nullptr, nullptr, DPNCONNECT_SYNC);
    }

    // Discovers the host at 127.0.0.1 and joins the first that answered.
    HRESULT JoinLocal()
    {
        const HRESULT hr = Enumerate("127.0.0.1");
        if (FAILED(hr)) {
            return hr;
        }
        const auto hosts = recorder.Hosts();
        // Addresses pile up over the client's life, so after earlier enumerations the front one is
        // the oldest answer. A successful enumeration that left no address gives E_FAIL.
        return hosts.empty() ? E_FAIL : Join(hosts.front());
    }

    HRESULT Send(const std::string& text)
    {
        DPN_BUFFER_DESC buffer{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
        return client->Send(&buffer, 1, 0, nullptr, nullptr, DPNSEND_SYNC | DPNSEND_NOLOOPBACK);
    }

    Recorder recorder;
    IDirectPlay8Client* client = nullptr;
    IDirectPlay8Address* device = nullptr;
};

// Built from the byte range, so zero bytes inside the data are kept.
inline std::string Text(const Message& m) { return std::string(m.data.begin(), m.data.end()); }

class LayerTest : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last; objects local to a test body are gone before
    // COM is uninitialized.
    Apartment apartment;
    // The 16 must match the slot size used in TestPortBase, or neighbouring processes' ranges
    // would overlap.
    platform::testing::ScopedHostPortRange ports{TestPortBase(), 16};
};

}  // namespace nettest
