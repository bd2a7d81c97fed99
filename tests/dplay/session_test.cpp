// A host and its clients in one process over loopback: discovery, joining,
// messages both ways, and the end of the session.
#include "net_test_support.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <memory>
#include <thread>

namespace nettest {
namespace {

using SessionTest = LayerTest;

// Keepalives and their housekeeping in tens of milliseconds, and a silence
// forty keepalives long: only a session without them ends, not one whose
// machine is busy.
platform::testing::SessionTimingOverride QuickLiveness()
{
    platform::testing::SessionTimingOverride quick;
    quick.keepalive_interval = 50ms;
    quick.silence_timeout = 2000ms;
    quick.housekeeping_period = 25ms;
    return quick;
}
constexpr auto past_the_silence = 2500ms;

// Holds the handler call of the first word `recorder` sees until released.
// Made before the objects whose handler it is, so that it outlives their
// last call.
class FirstWordHeld {
public:
    void On(Recorder& recorder)
    {
        recorder.Also([this](DWORD id, void*) {
            if (id == DPN_MSGID_RECEIVE && first_.exchange(false)) {
                std::lock_guard wait(held_);
            }
        });
    }
    void Release() { hold_.unlock(); }
    ~FirstWordHeld()
    {
        if (hold_.owns_lock()) {
            hold_.unlock();
        }
    }

private:
    std::mutex held_;
    std::unique_lock<std::mutex> hold_{held_};
    std::atomic<bool> first_{true};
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
    EXPECT_EQ(answers.front().current_players, 1u);
    EXPECT_NE(answers.front().sender_url.find("hostname=127.0.0.1;port=" + std::to_string(TestPortBase())),
              std::string::npos)
        << answers.front().sender_url;

    ASSERT_EQ(client.Join(client.recorder.Hosts().front()), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_CREATE_PLAYER, 2));
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_INDICATE_CONNECT), 1u);

    ASSERT_EQ(client.Send("hello host"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    const Message heard = host.recorder.Of(DPN_MSGID_RECEIVE).front();
    EXPECT_EQ(Text(heard), "hello host");
    EXPECT_EQ(heard.player, host.recorder.Of(DPN_MSGID_CREATE_PLAYER).back().player);

    ASSERT_EQ(host.Broadcast("hello all"), S_OK);
    ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    EXPECT_EQ(Text(client.recorder.Of(DPN_MSGID_RECEIVE).front()), "hello all");

    ASSERT_EQ(host.server->Close(0), S_OK);
    ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_TERMINATE_SESSION, 1));
    EXPECT_EQ(client.recorder.Of(DPN_MSGID_TERMINATE_SESSION).front().code, DPNERR_HOSTTERMINATEDSESSION);
    EXPECT_EQ(client.Send("anyone?"), DPNERR_NOCONNECTION);
    // The host never hears its own broadcast.
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_RECEIVE), 1u);
    EXPECT_EQ(client.client->Close(0), S_OK);
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_TERMINATE_SESSION), 1u);
}


TEST_F(SessionTest, WordsArriveWholeOnceAndInOrderBothWays)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client client;
    ASSERT_EQ(client.JoinLocal(), S_OK);
    constexpr int count = 300;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        // Sizes from one byte to the largest message, so frames split across reads.
        const std::size_t size = 1 + (static_cast<std::size_t>(i) * 7919) % (64 * 1024);
        std::string text(size, static_cast<char>('a' + i % 26));
        text.replace(0, std::min(size, std::to_string(i).size()), std::to_string(i).substr(0, size));
        sent.push_back(text);
        ASSERT_EQ(client.Send(text), S_OK);
        ASSERT_EQ(host.Broadcast(text), S_OK);
        // At most two words unread each way, 128 KiB at the most: a side
        // that sent faster than the other's handler takes them would fill
        // its backlog, and the layer ends such a connection. Slow handlers
        // (the thread sanitizer's) made that happen 7 times in 20.
        if (i >= 2) {
            ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, static_cast<std::size_t>(i - 1)));
            ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, static_cast<std::size_t>(i - 1)));
        }
    }
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, count));
    ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, count));
    const auto at_host = host.recorder.Of(DPN_MSGID_RECEIVE);
    const auto at_client = client.recorder.Of(DPN_MSGID_RECEIVE);
    ASSERT_EQ(at_host.size(), sent.size());
    ASSERT_EQ(at_client.size(), sent.size());
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(Text(at_host[i]), sent[i]) << i;
        EXPECT_EQ(Text(at_client[i]), sent[i]) << i;
    }
}

TEST_F(SessionTest, EveryHostOnOneMachineIsDiscoveredAtItsAddress)
{
    Host first(TestApplication, u"one");
    Host second(TestApplication, u"two");
    Host third(TestApplication, u"three");
    ASSERT_EQ(first.hosted, S_OK);
    ASSERT_EQ(second.hosted, S_OK);
    ASSERT_EQ(third.hosted, S_OK);
    Host other_application(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, u"other");
    Client client;
    std::set<std::u16string> names;
    std::set<std::string> instances;
    // A host a busy machine holds up past one enumeration is found by the
    // next.
    for (int i = 0; i < 10 && names.size() < 3; ++i) {
        ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
        for (const auto& answer : client.recorder.Of(DPN_MSGID_ENUM_HOSTS_RESPONSE)) {
            names.insert(answer.session_name);
            instances.insert(std::string(reinterpret_cast<const char*>(&answer.instance), sizeof(GUID)));
        }
    }
    EXPECT_EQ(names, (std::set<std::u16string>{u"one", u"two", u"three"}));
    EXPECT_EQ(instances.size(), 3u);
}

// A host alone on its machine says so, and the enumeration asked only there
// ends after its first round, though its next is seconds away; with another
// host beside it, every round goes out, so answers lost or late are still
// waited for, for as long as the time-out, seconds here, says.
TEST_F(SessionTest, EnumerationEndsOnceEveryAddressAskedHasSaidAllItCan)
{
    struct Case {
        int hosts;
        DWORD interval_ms;
        DWORD timeout_ms;
        std::size_t answers;
        std::size_t queries;  // at each host
    };
    for (const Case& c : {Case{1, 5000, 5000, 1, 1}, Case{2, 0, 2000, 8, 4}}) {
        SCOPED_TRACE(c.hosts);
        std::vector<std::unique_ptr<Host>> running;
        for (int i = 0; i < c.hosts; ++i) {
            running.push_back(std::make_unique<Host>());
            ASSERT_EQ(running.back()->hosted, S_OK);
        }
        Client client;
        ASSERT_EQ(client.EnumerateOn("127.0.0.1", 4, c.interval_ms, c.timeout_ms), S_OK);
        EXPECT_EQ(client.recorder.Of(DPN_MSGID_ENUM_HOSTS_RESPONSE).size(), c.answers);
        EXPECT_EQ(running.front()->recorder.Of(DPN_MSGID_ENUM_HOSTS_QUERY).size(), c.queries);
    }
}

TEST_F(SessionTest, IPv6HostsAreFoundAndJoined)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client client;
    ASSERT_EQ(client.Enumerate("::1"), S_OK);
    const auto hosts = client.recorder.Hosts();
    ASSERT_FALSE(hosts.empty());
    EXPECT_NE(UrlOf(hosts.front()).find("hostname=::1;"), std::string::npos) << UrlOf(hosts.front());
    ASSERT_EQ(client.Join(hosts.front()), S_OK);
    ASSERT_EQ(client.Send("over six"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
}

TEST_F(SessionTest, BroadcastReachesEveryClientAndNotTheHost)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    // With nobody joined, a broadcast is not an error.
    EXPECT_EQ(host.Broadcast("nobody"), S_OK);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(clients.back()->JoinLocal(), S_OK);
    }
    ASSERT_EQ(host.Broadcast("to all"), S_OK);
    for (auto& c : clients) {
        ASSERT_TRUE(c->recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
        EXPECT_EQ(Text(c->recorder.Of(DPN_MSGID_RECEIVE).front()), "to all");
    }
    // Without DPNSEND_NOLOOPBACK the host's own handler hears it as well.
    ASSERT_EQ(host.Broadcast("and me", DPNSEND_SYNC), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    EXPECT_EQ(Text(host.recorder.Of(DPN_MSGID_RECEIVE).front()), "and me");

    // A client that leaves is a player destroyed normally; the rest go with the session.
    clients.back()->client->Close(0);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_DESTROY_PLAYER, 1));
    EXPECT_EQ(host.recorder.Of(DPN_MSGID_DESTROY_PLAYER).front().reason, DWORD{DPNDESTROYPLAYERREASON_NORMAL});
    ASSERT_EQ(host.server->Close(0), S_OK);
    const auto destroyed = host.recorder.Of(DPN_MSGID_DESTROY_PLAYER);
    ASSERT_EQ(destroyed.size(), 4u);  // three clients and the host's own player
    for (std::size_t i = 1; i < destroyed.size(); ++i) {
        EXPECT_EQ(destroyed[i].reason, DWORD{DPNDESTROYPLAYERREASON_SESSIONTERMINATED});
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(clients[i]->recorder.WaitFor(DPN_MSGID_TERMINATE_SESSION, 1));
    }
}

// Only the host sends keepalives: a client with nothing to say sends
// nothing, and neither side takes the other for gone.
TEST_F(SessionTest, AQuietClientStaysJoinedOnTheHostsKeepalivesAlone)
{
    platform::testing::ScopedSessionTiming timing(QuickLiveness());
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client client;
    ASSERT_EQ(client.JoinLocal(), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_CREATE_PLAYER, 2));

    // Longer than the silence timeout with nothing said either way.
    std::this_thread::sleep_for(past_the_silence);
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_DESTROY_PLAYER), 0u);
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_TERMINATE_SESSION), 0u);
    ASSERT_EQ(client.Send("still here"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    ASSERT_EQ(host.Broadcast("so am I"), S_OK);
    EXPECT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
}

// A client whose handler is held (its console not read) reads nothing more
// from the host meanwhile, and must not take the host for silent for it.
TEST_F(SessionTest, AClientWhoseHandlerIsHeldPastTheSilenceTimeoutStaysJoined)
{
    platform::testing::ScopedSessionTiming timing(QuickLiveness());
    FirstWordHeld held;
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client client;
    held.On(client.recorder);
    ASSERT_EQ(client.JoinLocal(), S_OK);
    ASSERT_EQ(host.Broadcast("held"), S_OK);
    ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));

    std::this_thread::sleep_for(past_the_silence);
    held.Release();
    ASSERT_EQ(host.Broadcast("still here"), S_OK);
    EXPECT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, 2));
    // Past the housekeeping that would have ended it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_TERMINATE_SESSION), 0u);
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_DESTROY_PLAYER), 0u);
}

TEST_F(SessionTest, CloseReturnsOnlyAfterTheLastHandlerCall)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    std::atomic<int> in_handler{0};
    std::atomic<bool> called_after_close{false};
    std::atomic<bool> closed{false};
    host.recorder.Also([&](DWORD id, void*) {
        if (closed) {
            called_after_close = true;
        }
        if (id == DPN_MSGID_RECEIVE) {
            ++in_handler;
            std::this_thread::sleep_for(100ms);
            --in_handler;
        }
    });
    Client client;
    ASSERT_EQ(client.JoinLocal(), S_OK);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(client.Send("slow"), S_OK);
    }
    // Close comes while the last word's handler runs: words still in the
    // kernel when Close ends the connection would not be received at all,
    // and how soon the host reads them is the machine's to say. Words queued
    // behind a running one: HostingRules.CloseHandsOutEveryWordTakenBeforeItReturns.
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 5));
    ASSERT_EQ(host.server->Close(0), S_OK);
    closed = true;
    EXPECT_EQ(in_handler.load(), 0);
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_RECEIVE), 5u);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(called_after_close);
}

TEST_F(SessionTest, NoEnumerationAnswerReachesTheHandlerAfterEnumHostsReturns)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client client;
    std::atomic<bool> returned{false};
    std::atomic<bool> late{false};
    client.recorder.Also([&](DWORD id, void*) {
        if (id == DPN_MSGID_ENUM_HOSTS_RESPONSE) {
            // Slow handlers make answers pile up behind the last query.
            std::this_thread::sleep_for(50ms);
            if (returned) {
                late = true;
            }
        }
    });
    ASSERT_EQ(client.Enumerate("localhost"), S_OK);
    returned = true;
    const std::size_t answered = client.recorder.Count(DPN_MSGID_ENUM_HOSTS_RESPONSE);
    EXPECT_GE(answered, 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(late);
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_ENUM_HOSTS_RESPONSE), answered);
}

TEST_F(SessionTest, HostAnswersOnlyWhenItsHandlerSaysSo)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    host.recorder.Answer(DPNERR_GENERIC);
    Client client;
    ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
    EXPECT_GE(host.recorder.Count(DPN_MSGID_ENUM_HOSTS_QUERY), 1u);
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_ENUM_HOSTS_RESPONSE), 0u);
}

TEST_F(SessionTest, AHandlerThatBlocksHoldsUpNothingElse)
{
    // The first word blocks its handler until the test lets go.
    FirstWordHeld held;
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    held.On(host.recorder);
    Client stuck;
    ASSERT_EQ(stuck.JoinLocal(), S_OK);
    ASSERT_EQ(stuck.Send("blocks"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));

    // Others still join, talk and hear the host meanwhile.
    Client other;
    ASSERT_EQ(other.JoinLocal(), S_OK);
    ASSERT_EQ(other.Send("still here"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 2));
    ASSERT_EQ(host.Broadcast("hello"), S_OK);
    ASSERT_TRUE(other.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    ASSERT_TRUE(stuck.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    held.Release();
}

TEST_F(SessionTest, HandlersBlockedOnEveryThreadOfThePoolHoldUpNothingElse)
{
    // More blocked handlers than the pool has threads to begin with: the
    // pool grows, and the network goes on.
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    std::mutex held;
    std::unique_lock hold(held);
    host.recorder.Also([&](DWORD id, void* message) {
        auto* r = static_cast<DPNMSG_RECEIVE*>(message);
        if (id == DPN_MSGID_RECEIVE && r->dwReceiveDataSize == 5) {
            std::lock_guard wait(held);
        }
    });
    Client finder;
    ASSERT_EQ(finder.Enumerate("127.0.0.1"), S_OK);
    ASSERT_FALSE(finder.recorder.Hosts().empty());
    IDirectPlay8Address* at = finder.recorder.Hosts().front();
    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < 6; ++i) {
        stuck.push_back(std::make_unique<Client>());
        ASSERT_EQ(stuck.back()->Join(at), S_OK);
        ASSERT_EQ(stuck.back()->Send("block"), S_OK);
    }
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 6));

    Client other;
    ASSERT_EQ(other.Join(at), S_OK);
    ASSERT_EQ(other.Send("not blocked"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 7));
    ASSERT_EQ(host.Broadcast("hello"), S_OK);
    ASSERT_TRUE(other.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    hold.unlock();
}

TEST_F(SessionTest, AClientMainThreadHoldingItsLockAcrossConnectStillConnects)
{
    // The joining program holds its host-list lock across Connect while its
    // handler may wait on that lock: Connect must not need the handler.
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    ASSERT_EQ(host.Broadcast("early"), S_OK);
    Client client;
    std::recursive_mutex list_lock;
    client.recorder.Also([&](DWORD, void*) { std::lock_guard wait(list_lock); });
    ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
    {
        std::lock_guard held(list_lock);
        ASSERT_EQ(client.Join(client.recorder.Hosts().front()), S_OK);
        ASSERT_EQ(host.Broadcast("while held"), S_OK);
        ASSERT_EQ(client.Send("also while held"), S_OK);
        ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    }
    ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
}

// A host whose handler is the test's own, closed by the test to look at
// what the handler saw, or at the end.
struct HostWithOwnHandler {
    HostWithOwnHandler(void* context, PFNDPNMESSAGEHANDLER handler, void* playerContext = nullptr)
    {
        server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
        EXPECT_EQ(server->Initialize(context, handler, 0), S_OK);
        device = MakeAddress();
        DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
        desc.dwFlags = DPNSESSION_CLIENT_SERVER;
        hosted = server->Host(&desc, &device, 1, nullptr, nullptr, playerContext, 0);
    }
    ~HostWithOwnHandler() { Close(); }
    void Close()
    {
        if (server != nullptr) {
            server->Close(0);
            server->Release();
            device->Release();
            server = nullptr;
        }
    }

    IDirectPlay8Server* server = nullptr;
    IDirectPlay8Address* device = nullptr;
    HRESULT hosted = E_FAIL;
};

// However long the host's own CREATE_PLAYER takes, a client that asks and
// joins at once is heard of only after it: on a loaded machine the client's
// messages once came first.
TEST_F(SessionTest, NoClientIsHeardOfBeforeTheHostsOwnPlayerIsCreated)
{
    struct Order {
        std::mutex mutex;
        std::vector<DWORD> seen;  // message ids, CREATE_PLAYER of the host as it returns
        bool hostCreated = false;
        static HRESULT Handler(void* self, DWORD id, void* message)
        {
            auto* o = static_cast<Order*>(self);
            bool first = false;
            {
                std::lock_guard lock(o->mutex);
                first = id == DPN_MSGID_CREATE_PLAYER && !o->hostCreated;
                o->hostCreated = o->hostCreated || first;
            }
            if (first) {
                std::this_thread::sleep_for(300ms);
            }
            if (id == DPN_MSGID_INDICATE_CONNECT || id == DPN_MSGID_CREATE_PLAYER || id == DPN_MSGID_RECEIVE ||
                id == DPN_MSGID_ENUM_HOSTS_QUERY) {
                std::lock_guard lock(o->mutex);
                o->seen.push_back(first ? DWORD{0} : id);
            }
            (void)message;
            return S_OK;
        }
    } order;

    HostWithOwnHandler host(&order, Order::Handler);
    ASSERT_EQ(host.hosted, S_OK);
    {
        Client client;
        ASSERT_EQ(client.JoinLocal(), S_OK);
        ASSERT_EQ(client.Send("early"), S_OK);
    }
    host.Close();

    std::lock_guard lock(order.mutex);
    ASSERT_FALSE(order.seen.empty());
    EXPECT_EQ(order.seen.front(), DWORD{0}) << "a client's message came before the host's own player was created";
    EXPECT_EQ(std::count(order.seen.begin(), order.seen.end(), DWORD{0}), 1);
    EXPECT_EQ(std::count(order.seen.begin(), order.seen.end(), DWORD{DPN_MSGID_RECEIVE}), 1);
}

// A message carries the player context its handler last set: a player's
// CREATE_PLAYER takes a while to set one, and the words that arrive
// meanwhile, and the player's end, still carry it.
TEST_F(SessionTest, MessagesCarryThePlayerContextTheHandlerLastSet)
{
    static int hostTag = 0;
    static int clientTag = 0;
    static int hostStart = 0;
    struct Contexts {
        std::mutex mutex;
        std::vector<std::pair<DWORD, void*>> seen;  // message id, the context it carried
        static HRESULT Handler(void* self, DWORD id, void* message)
        {
            auto* c = static_cast<Contexts*>(self);
            void* context = nullptr;
            switch (id) {
            case DPN_MSGID_CREATE_PLAYER: {
                auto* m = static_cast<DPNMSG_CREATE_PLAYER*>(message);
                std::this_thread::sleep_for(300ms);
                m->pvPlayerContext = m->pvPlayerContext == &hostStart ? &hostTag : &clientTag;
                return S_OK;
            }
            case DPN_MSGID_RECEIVE:
                context = static_cast<DPNMSG_RECEIVE*>(message)->pvPlayerContext;
                break;
            case DPN_MSGID_DESTROY_PLAYER:
                context = static_cast<DPNMSG_DESTROY_PLAYER*>(message)->pvPlayerContext;
                break;
            default:
                return S_OK;
            }
            std::lock_guard lock(c->mutex);
            c->seen.emplace_back(id, context);
            return S_OK;
        }
    } contexts;

    HostWithOwnHandler host(&contexts, Contexts::Handler, &hostStart);
    ASSERT_EQ(host.hosted, S_OK);
    // To the host's own player, while its CREATE_PLAYER still runs.
    std::string word = "self";
    DPN_BUFFER_DESC buffer{static_cast<DWORD>(word.size()), reinterpret_cast<BYTE*>(word.data())};
    EXPECT_EQ(host.server->SendTo(DPNID_ALL_PLAYERS_GROUP, &buffer, 1, 0, nullptr, nullptr, DPNSEND_SYNC), S_OK);
    {
        // Found first, so that the join needs no answer of the host in time:
        // it answers once its own CREATE_PLAYER has returned, later still on
        // a busy machine.
        Client client;
        ASSERT_EQ(client.EnumerateOn("127.0.0.1", 1, 0, 20000), S_OK);
        ASSERT_FALSE(client.recorder.Hosts().empty());
        ASSERT_EQ(client.Join(client.recorder.Hosts().front()), S_OK);
        EXPECT_EQ(client.Send("early"), S_OK);
    }
    host.Close();

    std::lock_guard lock(contexts.mutex);
    ASSERT_EQ(contexts.seen.size(), 4u);  // two words, two ends
    for (const auto& [id, context] : contexts.seen) {
        EXPECT_TRUE(context == &hostTag || context == &clientTag) << id;
    }
    EXPECT_EQ(std::count(contexts.seen.begin(), contexts.seen.end(), std::pair<DWORD, void*>{DPN_MSGID_RECEIVE, &hostTag}), 1);
    EXPECT_EQ(std::count(contexts.seen.begin(), contexts.seen.end(), std::pair<DWORD, void*>{DPN_MSGID_RECEIVE, &clientTag}), 1);
}

}  // namespace
}  // namespace nettest
