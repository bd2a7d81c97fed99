// A host and its clients in one process over loopback: discovery, joining,
// messages both ways, and the end of the session.
#include "net_test_support.h"

#include <atomic>
#include <memory>
#include <thread>

namespace nettest {
namespace {

// The hosting half of a session: the constructor goes all the way to hosting, and the destructor
// closes it again. The server is given the address of `recorder`, so a Host has to stay where it
// was built for as long as the server may call the handler.
class Host {
public:
    explicit Host(const GUID& application = TestApplication, const char16_t* name = u"chat", DWORD max_players = 0)
    {
        server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
        EXPECT_EQ(server->Initialize(&recorder, Recorder::Handler, 0), S_OK);
        device = MakeAddress();
        // The description gets a pointer to writable characters, which a literal is not, so it
        // points into this copy held by the object.
        name_ = name;
        DPN_APPLICATION_DESC desc = AppDesc(application, name_.data());
        desc.dwFlags = DPNSESSION_CLIENT_SERVER;
        desc.dwMaxPlayers = max_players;
        // Kept rather than asserted, since gtest's ASSERT macros cannot be used in a constructor;
        // a test checks `hosted` before going on.
        hosted = server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0);
    }
    ~Host()
    {
        // Closed in the body, while `recorder` still exists: members are destroyed only after it.
        // The result is ignored because a test may have closed the server already.
        server->Close(0);
        server->Release();
        device->Release();
    }

    HRESULT Broadcast(const std::string& text, DWORD flags = DPNSEND_SYNC | DPNSEND_NOLOOPBACK)
    {
        // The descriptor wants a mutable pointer, hence the casts. The size counts the characters
        // alone, with no terminator.
        DPN_BUFFER_DESC buffer{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
        return server->SendTo(DPNID_ALL_PLAYERS_GROUP, &buffer, 1, 0, nullptr, nullptr, flags);
    }

    Recorder recorder;
    IDirectPlay8Server* server = nullptr;
    IDirectPlay8Address* device = nullptr;
    HRESULT hosted = E_FAIL;

private:
    std::u16string name_;
};

// The joining half. Connecting is left to the test, which enumerates first and then passes an
// address from `recorder` to Join, or has JoinLocal do both.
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
        IDirectPlay8Address* address = MakeAddress(host, port);
        DPN_APPLICATION_DESC desc = AppDesc(application);
        // Held in a variable so that the address is released whether or not the enumeration
        // succeeded.
        const HRESULT hr =
            client->EnumHosts(&desc, address, device, nullptr, 0, 4, 0, 0, nullptr, nullptr, DPNENUMHOSTS_SYNC);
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
        // An enumeration can succeed with no host recorded, which counts as a failure here.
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

std::string Text(const Message& m) { return std::string(m.data.begin(), m.data.end()); }

class SessionTest : public ::testing::Test {
protected:
    // Fixture members outlive the locals of a test body, so each Host and Client releases its
    // interfaces before these two go.
    Apartment apartment;
    platform::testing::ScopedHostPortRange ports{TestPortBase(), 16};
};

TEST_F(SessionTest, ClientDiscoversJoinsChatsBothWaysAndSeesTheEnd)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client client;
    ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
    const auto answers = client.recorder.Of(DPN_MSGID_ENUM_HOSTS_RESPONSE);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().session_name, u"chat");
    // The host counts as a player itself, before any client has joined.
    EXPECT_EQ(answers.front().current_players, 1u);
    EXPECT_NE(answers.front().sender_url.find("hostname=127.0.0.1;port=" + std::to_string(TestPortBase())),
              std::string::npos)
        << answers.front().sender_url;

    ASSERT_EQ(client.Join(client.recorder.Hosts().front()), S_OK);
    // Two players: the host's own, then the client's.
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_CREATE_PLAYER, 2));
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_INDICATE_CONNECT), 1u);

    ASSERT_EQ(client.Send("hello host"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    const Message heard = host.recorder.Of(DPN_MSGID_RECEIVE).front();
    EXPECT_EQ(Text(heard), "hello host");
    // The client's player is the last one created, so the sender must match `back()`, not
    // `front()`.
    EXPECT_EQ(heard.player, host.recorder.Of(DPN_MSGID_CREATE_PLAYER).back().player);

    ASSERT_EQ(host.Broadcast("hello all"), S_OK);
    ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    EXPECT_EQ(Text(client.recorder.Of(DPN_MSGID_RECEIVE).front()), "hello all");

    // The host goes first, while the client is still connected, so that the client is told of the
    // end.
    ASSERT_EQ(host.server->Close(0), S_OK);
    ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_TERMINATE_SESSION, 1));
    EXPECT_EQ(client.recorder.Of(DPN_MSGID_TERMINATE_SESSION).front().code, DPNERR_HOSTTERMINATEDSESSION);
    EXPECT_EQ(client.Send("anyone?"), DPNERR_NOCONNECTION);
    // The host never hears its own broadcast.
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_RECEIVE), 1u);
    EXPECT_EQ(client.client->Close(0), S_OK);
    // Still one: the client's own Close adds no second report of the end.
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_TERMINATE_SESSION), 1u);
}

}  // namespace
}  // namespace nettest
