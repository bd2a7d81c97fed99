// Joining fails with a code that says why, and every operation refuses what
// it does not offer with a clear code.
#include "net_test_support.h"

#include <atomic>

namespace nettest {
namespace {

using ConnectTest = LayerTest;

// Stands for a GUID that matches nothing: the tests below pass it as an application, as an
// instance and as a service provider, each time expecting a refusal.
constexpr GUID OtherApplication = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// Every case first finds a live host, then spoils one thing between discovery and Connect. The
// refusal must carry its own code, leave the client without a connection, and not keep the same
// client object from joining afterwards if a host is still there.
TEST_F(ConnectTest, JoiningFailsWithTheReason)
{
    // The expected code doubles as the selector of the setup in the loop, while the text only
    // labels the trace. A new row needs its own branch there, or it falls into the last one, which
    // removes the host.
    struct Case {
        const char* what;
        HRESULT expected;
    };
    const Case cases[] = {
        {"wrong application", DPNERR_INVALIDAPPLICATION},
        {"wrong instance", DPNERR_INVALIDINSTANCE},
        {"host refuses", DPNERR_HOSTREJECTEDCONNECTION},
        {"host gone since discovery", DPNERR_NORESPONSE},
        // Another session took the port since: the join was made for the
        // key of the one that answered.
        {"another host there since discovery", DPNERR_NOTHOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by pointer so that a case can destroy or replace the host between the enumeration
        // and the join.
        auto host = std::make_unique<Host>();
        ASSERT_EQ(host->hosted, S_OK);
        Client client;
        ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
        ASSERT_FALSE(client.recorder.Hosts().empty());
        DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
        if (c.expected == DPNERR_INVALIDAPPLICATION) {
            desc.guidApplication = OtherApplication;
        } else if (c.expected == DPNERR_INVALIDINSTANCE) {
            desc.guidInstance = OtherApplication;
        } else if (c.expected == DPNERR_HOSTREJECTEDCONNECTION) {
            host->recorder.Answer(DPNERR_GENERIC);
        } else if (c.expected == DPNERR_NOTHOST) {
            // The old host has to be gone before the new one is built. Assigning alone would
            // construct the second while the first still held its port, and the address found
            // earlier would still lead to the first.
            host.reset();
            host = std::make_unique<Host>();
            ASSERT_EQ(host->hosted, S_OK);
        } else {
            // Leaves the pointer null, which also skips the second attempt at the end of the loop.
            host.reset();
        }
        // The synchronous flag makes Connect return the outcome of the join itself, so the reason
        // can be compared directly.
        EXPECT_EQ(client.client->Connect(&desc, client.recorder.Hosts().front(), client.device, nullptr, nullptr,
                                         nullptr, 0, nullptr, nullptr, DPNCONNECT_SYNC),
                  c.expected);
        EXPECT_EQ(client.Send("x"), DPNERR_NOCONNECTION);
        if (host) {
            // The same object may try again and get in, once it knows the
            // host that is there.
            host->recorder.Answer(S_OK);
            ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
            EXPECT_EQ(client.Join(client.recorder.Hosts().front()), S_OK);
        }
    }
}

// A limit of 2 leaves room for one client, since the host's own player takes the other place: the
// first join succeeds and the second is refused.
TEST_F(ConnectTest, AFullSessionTurnsTheNextClientAway)
{
    Host host(TestApplication, u"small", 2);
    ASSERT_EQ(host.hosted, S_OK);
    Client first;
    ASSERT_EQ(first.JoinLocal(), S_OK);
    Client second;
    EXPECT_EQ(second.JoinLocal(), DPNERR_SESSIONFULL);
}

// No host is made in this test. The top-level name "invalid" is reserved and never resolves, so
// the first half does not depend on what the local network knows.
TEST_F(ConnectTest, NamesThatDoNotResolveAndPlacesWithNobodyThere)
{
    Client client;
    EXPECT_EQ(client.Enumerate("no-such-host.invalid"), DPNERR_INVALIDHOSTADDRESS);
    IDirectPlay8Address* nowhere = MakeAddress("no-such-host.invalid", 2302);
    // Joining straight from an address, with no enumeration before it, has to report the failed
    // lookup by the same code.
    EXPECT_EQ(client.Join(nowhere), DPNERR_INVALIDHOSTADDRESS);
    nowhere->Release();

    // Nothing listens there: enumeration finds nothing, joining gets no answer.
    EXPECT_EQ(client.Enumerate("127.0.0.1"), S_OK);
    // S_OK above only says that the enumeration ran its course; the count of responses shows that
    // nobody answered.
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_ENUM_HOSTS_RESPONSE), 0u);
    IDirectPlay8Address* empty = MakeAddress("127.0.0.1", TestPortBase());
    EXPECT_EQ(client.Join(empty), DPNERR_NORESPONSE);
    empty->Release();
}

TEST_F(ConnectTest, HostingNeedsAFreePort)
{
    // Narrows hosting to two ports for the rest of the test. It has to come before the hosts, and
    // the first two must stay alive, or the third would find a port.
    platform::testing::ScopedHostPortRange two_ports(TestPortBase(), 2);
    Host first;
    Host second;
    ASSERT_EQ(first.hosted, S_OK);
    ASSERT_EQ(second.hosted, S_OK);
    Host third;
    EXPECT_EQ(third.hosted, DPNERR_NOFREEPORT);

    // A port named on the device must be that port.
    IDirectPlay8Server* server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
    Recorder recorder;
    ASSERT_EQ(server->Initialize(&recorder, Recorder::Handler, 0), S_OK);
    // Both ports of the range are held by now, so the base port is taken whichever host got it.
    IDirectPlay8Address* taken = MakeAddress(nullptr, TestPortBase());
    DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
    desc.dwFlags = DPNSESSION_CLIENT_SERVER;
    // A named port is not searched past, so the fault lies with the device address and the code
    // differs from the third host's.
    EXPECT_EQ(server->Host(&desc, &taken, 1, nullptr, nullptr, nullptr, 0), DPNERR_INVALIDDEVICEADDRESS);
    taken->Release();
    server->Close(0);
    server->Release();
}

// The order of the checks matters: the server goes from uninitialized to initialized, to hosting,
// to closed, and each expected code belongs to the state reached at that point.
TEST_F(ConnectTest, ServerRefusesWhatItDoesNotOffer)
{
    Recorder recorder;
    IDirectPlay8Server* server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
    IDirectPlay8Address* device = MakeAddress();
    DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
    desc.dwFlags = DPNSESSION_CLIENT_SERVER;
    BYTE byte = 'x';
    // A valid one-byte payload, so that a refused send is due to the argument its row varies.
    DPN_BUFFER_DESC one{1, &byte};

    EXPECT_EQ(server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0), DPNERR_UNINITIALIZED);
    EXPECT_EQ(server->Close(0), DPNERR_UNINITIALIZED);
    // A refused Initialize must leave the object uninitialized, since the next call with a handler
    // has to succeed.
    EXPECT_EQ(server->Initialize(nullptr, nullptr, 0), DPNERR_INVALIDPARAM);
    ASSERT_EQ(server->Initialize(&recorder, Recorder::Handler, 0), S_OK);
    EXPECT_EQ(server->Initialize(&recorder, Recorder::Handler, 0), DPNERR_ALREADYINITIALIZED);
    EXPECT_EQ(server->SendTo(0, &one, 1, 0, nullptr, nullptr, DPNSEND_SYNC), DPNERR_NOCONNECTION);

    DPN_APPLICATION_DESC peer = desc;
    peer.dwFlags = 0;
    EXPECT_EQ(server->Host(&peer, &device, 1, nullptr, nullptr, nullptr, 0), DPNERR_UNSUPPORTED);
    // Only the size differs from desc, which hosts successfully further down, so the size alone
    // causes the refusal.
    DPN_APPLICATION_DESC sized = desc;
    sized.dwSize = 72;
    EXPECT_EQ(server->Host(&sized, &device, 1, nullptr, nullptr, nullptr, 0), DPNERR_INVALIDPARAM);
    // A newly created address has no components, so it names no service provider to host on.
    IDirectPlay8Address* no_provider = Create<IDirectPlay8Address>(CLSID_DirectPlay8Address, IID_IDirectPlay8Address);
    EXPECT_EQ(server->Host(&desc, &no_provider, 1, nullptr, nullptr, nullptr, 0), DPNERR_INVALIDDEVICEADDRESS);
    no_provider->Release();

    // The refused calls above must not have left the server half hosting, or this one would fail.
    ASSERT_EQ(server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0), DPNERR_HOSTING);

    // 65537 bytes, one more than 64 KiB.
    std::vector<BYTE> huge(64 * 1024 + 1);
    DPN_BUFFER_DESC too_large{static_cast<DWORD>(huge.size()), huge.data()};
    DPN_BUFFER_DESC empty{0, nullptr};
    DPNHANDLE handle = 0;
    // One row per SendTo call. The first two are accepted and serve as the baseline; the others
    // depart from them in a flag, the time-out, the handle, the buffers or the target. No client
    // has joined, and sending to target 0 still succeeds.
    struct Case {
        DPNID to;
        const DPN_BUFFER_DESC* buffers;
        DWORD count;
        DWORD timeout;
        DPNHANDLE* handle;
        DWORD flags;
        HRESULT expected;
    };
    const Case cases[] = {
        {0, &one, 1, 0, nullptr, DPNSEND_SYNC | DPNSEND_NOLOOPBACK, S_OK},
        {0, &one, 1, 0, nullptr, DPNSEND_SYNC | DPNSEND_GUARANTEED, S_OK},
        {0, &one, 1, 0, nullptr, DPNSEND_NOLOOPBACK, DPNERR_UNSUPPORTED},
        {0, &one, 1, 100, nullptr, DPNSEND_SYNC, DPNERR_UNSUPPORTED},
        {0, &one, 1, 0, nullptr, DPNSEND_SYNC | 0x100, DPNERR_INVALIDFLAGS},
        {0, &one, 1, 0, &handle, DPNSEND_SYNC, DPNERR_INVALIDPARAM},
        {0, &one, 0, 0, nullptr, DPNSEND_SYNC, DPNERR_INVALIDPARAM},
        {0, nullptr, 1, 0, nullptr, DPNSEND_SYNC, DPNERR_INVALIDPOINTER},
        {0, &empty, 1, 0, nullptr, DPNSEND_SYNC, DPNERR_INVALIDPARAM},
        {0, &too_large, 1, 0, nullptr, DPNSEND_SYNC, DPNERR_SENDTOOLARGE},
        {0x12345, &one, 1, 0, nullptr, DPNSEND_SYNC, DPNERR_INVALIDPLAYER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server->SendTo(c.to, c.buffers, c.count, c.timeout, nullptr, c.handle, c.flags), c.expected)
            << "flags " << std::hex << c.flags;
    }
    // The refused flag must leave the session open, because the plain Close after it has to return
    // S_OK.
    EXPECT_EQ(server->Close(DPNSEND_SYNC), DPNERR_INVALIDFLAGS);
    EXPECT_EQ(server->Close(0), S_OK);
    // Closing returns the object to the state before Initialize, so a second Close gets the same
    // code as the very first.
    EXPECT_EQ(server->Close(0), DPNERR_UNINITIALIZED);
    server->Release();
    device->Release();
}

TEST_F(ConnectTest, ClientRefusesWhatItDoesNotOffer)
{
    Client client;
    IDirectPlay8Address* host = MakeAddress("127.0.0.1");
    // Usable as a device address, but without a host name there is nobody to ask.
    IDirectPlay8Address* no_name = MakeAddress();
    DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
    BYTE data = 1;
    IDirectPlay8Client* c = client.client;
    EXPECT_EQ(c->EnumHosts(&desc, host, client.device, nullptr, 0, 1, 0, 0, nullptr, nullptr, 0), DPNERR_UNSUPPORTED);
    // One byte of user data is enough to be refused, even though the call is synchronous.
    EXPECT_EQ(c->EnumHosts(&desc, host, client.device, &data, 1, 1, 0, 0, nullptr, nullptr, DPNENUMHOSTS_SYNC),
              DPNERR_UNSUPPORTED);
    EXPECT_EQ(c->EnumHosts(&desc, no_name, client.device, nullptr, 0, 1, 0, 0, nullptr, nullptr, DPNENUMHOSTS_SYNC),
              DPNERR_INVALIDHOSTADDRESS);
    // A host name carries one typed byte per unit: a wider unit names none.
    IDirectPlay8Address* wide_name = MakeAddress();
    const char16_t wide[] = u"host\u4E2D";
    // The size is in bytes and includes the terminator: five units and a zero make 12.
    ASSERT_EQ(wide_name->AddComponent(DPNA_KEY_HOSTNAME, wide, sizeof wide, DPNA_DATATYPE_STRING), S_OK);
    EXPECT_EQ(c->EnumHosts(&desc, wide_name, client.device, nullptr, 0, 1, 0, 0, nullptr, nullptr, DPNENUMHOSTS_SYNC),
              DPNERR_INVALIDHOSTADDRESS);
    wide_name->Release();
    EXPECT_EQ(c->EnumHosts(&desc, host, client.device, nullptr, 0, 1, 0, 0, nullptr, nullptr, 0x4 | DPNENUMHOSTS_SYNC),
              DPNERR_INVALIDFLAGS);
    EXPECT_EQ(c->Connect(&desc, host, client.device, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0),
              DPNERR_UNSUPPORTED);
    EXPECT_EQ(client.Send("x"), DPNERR_NOCONNECTION);

    // With a size of 0 and no buffer, the known provider fails but reports the bytes it needs; the
    // second call passes a buffer of that size. An unknown provider is reported as such rather
    // than as a short buffer.
    DWORD size = 0;
    DWORD count = 0;
    EXPECT_EQ(c->EnumServiceProviders(&OtherApplication, nullptr, nullptr, &size, &count, 0), DPNERR_DOESNOTEXIST);
    EXPECT_EQ(c->EnumServiceProviders(&CLSID_DP8SP_TCPIP, nullptr, nullptr, &size, &count, 0), DPNERR_BUFFERTOOSMALL);
    std::vector<BYTE> buffer(size);
    auto* info = reinterpret_cast<DPN_SERVICE_PROVIDER_INFO*>(buffer.data());
    EXPECT_EQ(c->EnumServiceProviders(&CLSID_DP8SP_TCPIP, nullptr, info, &size, &count, 0), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(info->guid == CLSID_DP8SP_TCPIP);
    EXPECT_EQ(std::u16string(info->pwszName), u"DirectPlay8 TCP/IP Service Provider");
    host->Release();
    no_name->Release();
}

TEST_F(ConnectTest, CloseFromInsideAHandlerIsRefused)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    // Atomic because the handler may run on another thread. It starts as S_OK, so the last check
    // also fails if the handler never stored a result.
    std::atomic<HRESULT> from_handler{S_OK};
    host.recorder.Also([&](DWORD id, void*) {
        if (id == DPN_MSGID_RECEIVE) {
            from_handler = host.server->Close(0);
        }
    });
    Client client;
    ASSERT_EQ(client.JoinLocal(), S_OK);
    ASSERT_EQ(client.Send("close yourself"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    // Closing from the test's own thread is allowed. It also ends the session while from_handler
    // exists: declared after host, that variable is destroyed before it, and the recorder's
    // callback refers to it.
    host.server->Close(0);
    EXPECT_EQ(from_handler.load(), DPNERR_NOTALLOWED);
}

}  // namespace
}  // namespace nettest
