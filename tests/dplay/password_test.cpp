// A session that requires a password admits only a client that gives the
// same one, and says so with the platform's invalid-password result; a
// client given a password joins only a session that requires one, so that
// nobody can strip the requirement from an answer and be joined without it.
#include "wire/wire.h"
#include "net_test_support.h"
#include "raw_socket.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace nettest {
namespace {

using PasswordTest = LayerTest;

// A host whose session requires `password` (none: no password at all).
class PasswordHost {
public:
    // Only EXPECT can be used here, since ASSERT returns from its function and a constructor
    // cannot hold it. The result of Host is kept in `hosted`, and each test asserts it before
    // going on.
    explicit PasswordHost(const char16_t* password)
    {
        server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
        EXPECT_EQ(server->Initialize(&recorder, Recorder::Handler, 0), S_OK);
        device = MakeAddress();
        DPN_APPLICATION_DESC desc = AppDesc(TestApplication, name_.data());
        desc.dwFlags = DPNSESSION_CLIENT_SERVER;
        if (password != nullptr) {
            // The description takes a writable pointer, so the text is copied into a member, which
            // also keeps it alive for as long as the host. Flag and password are set together,
            // because Host refuses either one alone.
            password_ = password;
            desc.dwFlags |= DPNSESSION_REQUIREPASSWORD;
            desc.pwszPassword = password_.data();
        }
        hosted = server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0);
    }
    // The recorder is the context of the handler, and as a member it is destroyed only after this
    // body has run, so a handler call made during Close still finds it.
    ~PasswordHost()
    {
        server->Close(0);
        server->Release();
        device->Release();
    }

    Recorder recorder;
    IDirectPlay8Server* server = nullptr;
    IDirectPlay8Address* device = nullptr;
    // Starts as a failure, so that only a Host call that succeeded can make it S_OK.
    HRESULT hosted = E_FAIL;

private:
    std::u16string name_ = u"locked";
    std::u16string password_;
};

// Joins the first host the client has found, so the caller must have enumerated and checked that
// the list is not empty. The call is synchronous, so the value returned is the outcome of the join
// itself.
HRESULT JoinWith(Client& client, const char16_t* password)
{
    std::u16string text = password != nullptr ? password : u"";
    DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
    // No password is passed as a null pointer, not as an empty string. `text` lives to the end of
    // the function, past the synchronous call that reads it.
    desc.pwszPassword = password != nullptr ? text.data() : nullptr;
    return client.client->Connect(&desc, client.recorder.Hosts().front(), client.device, nullptr, nullptr, nullptr, 0,
                                  nullptr, nullptr, DPNCONNECT_SYNC);
}

TEST_F(PasswordTest, OnlyTheSamePasswordJoinsASessionThatRequiresOne)
{
    // The second row differs from the host's password only in the case of its last letter, so a
    // comparison that ignored case would fail here. In the last row the host has no password, and
    // the client is still refused for giving one.
    struct Case {
        const char* name;
        const char16_t* host;
        const char16_t* client;
        HRESULT expected;
    } cases[] = {
        {"the same password", u"open sesame", u"open sesame", S_OK},
        {"another password", u"open sesame", u"open sesamE", DPNERR_INVALIDPASSWORD},
        {"none given", u"open sesame", nullptr, DPNERR_INVALIDPASSWORD},
        {"given where none is required", nullptr, u"anything", DPNERR_INVALIDPASSWORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordHost host(c.host);
        ASSERT_EQ(host.hosted, S_OK);
        Client client;
        ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
        ASSERT_FALSE(client.recorder.Hosts().empty());
        EXPECT_EQ(JoinWith(client, c.client), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(client.Send("hello"), S_OK);
        } else {
            // A refused join must leave no connection behind, and the same client object must be
            // able to join afterwards. In the last row c.host is null, so that second join gives
            // no password.
            EXPECT_EQ(client.Send("hello"), DPNERR_NOCONNECTION);
            // A refused client may try again with the right one, or none.
            EXPECT_EQ(JoinWith(client, c.host), S_OK);
        }
    }
}

// A relay between the client and a password host clears the flag in the
// answer (and would answer the join itself): the client, given the
// password, fails at once and never connects to it.
TEST_F(PasswordTest, AnAnswerStrippedOfThePasswordFlagFailsAJoinGivenAPassword)
{
    PasswordHost host(u"open sesame");
    ASSERT_EQ(host.hosted, S_OK);
    const auto relay_port = static_cast<std::uint16_t>(TestPortBase() + 8);
    RawUdp relay(relay_port);
    ASSERT_TRUE(relay.Bound());
    // A TCP listener on the relay's own port number, where a join that believed the altered answer
    // would arrive. It does not block, so the accept at the end returns at once when nobody has
    // come.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in at = Loopback(relay_port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::atomic<bool> stop{false};
    std::thread relaying([&] {
        // A second socket talks to the host, so the host's answers never mix with the client's
        // queries on the relay port.
        RawUdp upstream;
        std::optional<sockaddr_in> asker;
        while (!stop) {
            // Both waits are short, so the loop comes round to look at `stop` even when nothing
            // arrives.
            if (const auto q = relay.Receive(20ms); !q.bytes.empty()) {
                asker = q.from;
                upstream.SendTo(q.bytes, Loopback(TestPortBase()));
            }
            auto a = upstream.Receive(20ms);
            auto answer = platform::net::wire::decode_datagram(a.bytes);
            // Nothing is passed on until a client has asked, and only an answer that decodes is
            // altered and sent.
            if (!asker || a.bytes.empty() || answer.check != platform::net::wire::Check::ok) {
                continue;
            }
            answer.response.session_flags &= ~DWORD{DPNSESSION_REQUIREPASSWORD};
            // The answer now names the relay's port, so following it would lead to the listener
            // and not to the host.
            answer.response.session_port = relay_port;
            std::vector<std::byte> out(platform::net::wire::enum_query_size);
            // The buffer is cut to the length encode returns, so no unused bytes are sent.
            out.resize(platform::net::wire::encode(answer.response, out));
            relay.SendTo(out, *asker);
        }
    });
    Client client;
    ASSERT_EQ(client.Enumerate("127.0.0.1", TestApplication, relay_port), S_OK);
    stop = true;
    relaying.join();
    ASSERT_FALSE(client.recorder.Hosts().empty()) << "the relay's answer";
    EXPECT_EQ(JoinWith(client, u"open sesame"), DPNERR_INVALIDPASSWORD);
    EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1) << "nothing came to the relay";
    ::close(listener);
    // The refusal comes from the client alone: the real host was never asked to admit anyone.
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_INDICATE_CONNECT), 0u);
}

TEST_F(PasswordTest, HostRefusesAPasswordWithoutTheFlagAndTheFlagWithoutAPassword)
{
    IDirectPlay8Server* server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
    Recorder recorder;
    ASSERT_EQ(server->Initialize(&recorder, Recorder::Handler, 0), S_OK);
    IDirectPlay8Address* device = MakeAddress();
    // The table holds bare pointers into these two strings, so they must outlive it.
    std::u16string password = u"secret";
    std::u16string empty;
    struct Case {
        DWORD flags;
        WCHAR* password;
    } cases[] = {
        {DPNSESSION_CLIENT_SERVER, password.data()},
        {DPNSESSION_CLIENT_SERVER | DPNSESSION_REQUIREPASSWORD, nullptr},
        {DPNSESSION_CLIENT_SERVER | DPNSESSION_REQUIREPASSWORD, empty.data()},
    };
    // One server takes all three calls in turn. The last row passes a valid pointer to an empty
    // string, which must be refused just like the null pointer before it.
    for (const Case& c : cases) {
        DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
        desc.dwFlags = c.flags;
        desc.pwszPassword = c.password;
        EXPECT_EQ(server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0), DPNERR_INVALIDPARAM);
    }
    server->Close(0);
    server->Release();
    device->Release();
}

}  // namespace
}  // namespace nettest
