// Abuse at a scale or in a mix that one misbehaving peer does not reach:
// queries from thousands of sources, answers forged in every way a client
// can be lied to, thousands of stalled joins, and many bad connections at
// once while real clients chat.
#include "dplay/machines/session_bounds.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/session_timing.h"
#include "dplay/machines/wire_guid.h"
#include "net/descriptors.h"
#include "wire/drop_counters.h"
#include "wire/wire.h"
#include "net_test_support.h"
#include "raw_socket.h"
#include "recorded_handler.h"
#include "sealed_peer.h"
#include "sealed_test_join.h"

#include <chat_test_support/child_process.h>
#include <chat_test_support/sanitizers.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace nettest {
namespace {

namespace wire = platform::net::wire;
using platform::dplay::to_wire;
using FaultAbuseTest = LayerTest;

// A UDP socket bound to 127.x.y.z: loopback answers every address of 127/8,
// so one machine can play thousands of sources.
class UdpSource {
public:
    explicit UdpSource(std::uint32_t address, std::uint16_t port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~UdpSource() { ::close(fd_); }
    UdpSource(const UdpSource&) = delete;
    UdpSource& operator=(const UdpSource&) = delete;

    bool Bound() const { return bound_; }
    int Fd() const { return fd_; }
    void SendTo(std::span<const std::byte> bytes, const sockaddr_in& to)
    {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// What the sources of a flood got back: answers and retries, each checked
// to be no larger than a query; collected until a second passes with none.
struct Replies {
    int answers = 0;
    int retries = 0;
    int most_to_one_source = 0;
};

Replies Collect(const std::vector<std::unique_ptr<UdpSource>>& sources)
{
    std::vector<pollfd> polls;
    for (const auto& s : sources) {
        polls.push_back({s->Fd(), POLLIN, 0});
    }
    Replies replies;
    std::vector<int> perSource(sources.size(), 0);
    while (::poll(polls.data(), polls.size(), 1000) > 0) {
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if ((polls[i].revents & POLLIN) == 0) {
                continue;
            }
            std::byte buffer[2048];
            ssize_t got;
            while ((got = ::recv(polls[i].fd, buffer, sizeof buffer, 0)) > 0) {
                EXPECT_LE(static_cast<std::size_t>(got), wire::enum_query_size);
                const auto d = wire::decode_datagram(std::span(buffer, static_cast<std::size_t>(got)));
                EXPECT_EQ(d.check, wire::Check::ok);
                replies.answers += d.type == wire::DatagramType::enum_response;
                replies.retries += d.type == wire::DatagramType::enum_retry;
                replies.most_to_one_source = std::max(replies.most_to_one_source, ++perSource[i]);
            }
        }
    }
    return replies;
}

TEST_F(FaultAbuseTest, AClientAskingAtAHumanRateIsAnsweredThroughAFloodFromThousandsOfForgedSources)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    // Sources that never bring a cookie back, as forged ones cannot, at
    // 20000 queries a second: ten times what the host answers.
    constexpr int sources = 6000;
    constexpr int per_second = 20000;
    std::vector<std::unique_ptr<UdpSource>> flood;
    for (int i = 0; i < sources; ++i) {
        flood.push_back(std::make_unique<UdpSource>(0x7F020000u + static_cast<std::uint32_t>(i) + 1));
        ASSERT_TRUE(flood.back()->Bound());
    }
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    std::thread flooder([&] {
        std::vector<std::byte> query(wire::enum_query_size);
        const sockaddr_in to = Loopback(TestPortBase());
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; flooding && n < 2'000'000 && std::chrono::steady_clock::now() < start + 30s; ++n) {
            wire::encode(wire::EnumQuery{static_cast<std::uint64_t>(n), to_wire(TestApplication)}, query);
            flood[static_cast<std::size_t>(n % sources)]->SendTo(query, to);
            ++sent;
            // Paced in bursts of a hundred.
            if (n % 100 == 99) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000L * (n + 1) / per_second));
            }
        }
    });
    // The flood spends the answers' total before the client asks.
    while (sent < 2 * per_second) {
        std::this_thread::sleep_for(10ms);
    }
    int found = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Client client;
        ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
        found += !client.recorder.Hosts().empty();
    }
    flooding = false;
    flooder.join();
    EXPECT_EQ(found, 3) << sent << " queries flooded";
    const Replies replies = Collect(flood);
    EXPECT_GT(replies.retries, 0) << "the host was busy";
    std::printf("[ figure ] %ld forged queries: %d answers, %d retries; the client found the host %d of 3 times\n",
                sent.load(), replies.answers, replies.retries, found);

}

TEST_F(FaultAbuseTest, QueriesFromThousandsOfSourcesStayWithinTheTotalLimitAndTheHostIsStillFound)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    // More sources than the per-source table holds (4096), two queries each.
    constexpr int sources = 4500;
    std::vector<std::unique_ptr<UdpSource>> flood;
    for (int i = 0; i < sources; ++i) {
        flood.push_back(std::make_unique<UdpSource>(0x7F010000u + static_cast<std::uint32_t>(i) + 1));
        ASSERT_TRUE(flood.back()->Bound());
    }
    std::vector<std::byte> query(wire::enum_query_size);
    const sockaddr_in to = Loopback(TestPortBase());
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < sources; ++i) {
            const auto nonce = static_cast<std::uint64_t>(round * sources + i);
            wire::encode(wire::EnumQuery{nonce, to_wire(TestApplication)}, query);
            flood[static_cast<std::size_t>(i)]->SendTo(query, to);
        }
    }
    const Replies replies = Collect(flood);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(replies.answers, 1);
    // All sources together: a burst of 2048, then 1024 a second; past it,
    // retries of 32 bytes, a burst of 4096 and 4096 a second.
    EXPECT_LE(replies.answers, 2048 + static_cast<int>(1024 * seconds) + 1);
    EXPECT_LE(replies.retries, 4096 + static_cast<int>(4096 * seconds) + 1);
    EXPECT_LE(replies.most_to_one_source, 32 + static_cast<int>(16 * seconds) + 1);
    flood.clear();

    // Once the flood stops the limits fill again and a real client finds
    // the host (a few tries, in case a try falls in an empty bucket).
    bool found = false;
    for (int attempt = 0; attempt < 10 && !found; ++attempt) {
        Client client;
        ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
        found = !client.recorder.Hosts().empty();
        if (!found) {
            std::this_thread::sleep_for(500ms);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(FaultAbuseTest, ForgedAnswersAreIgnoredAndAFloodOfGenuineOnesIsCapped)
{
    // The fake host sits on one of the range's ports; a liar on another
    // address of the machine uses the same port.
    const auto port = static_cast<std::uint16_t>(TestPortBase() + 5);
    UdpSource fake(INADDR_LOOPBACK, port);
    UdpSource liar(0x7F000002u, port);
    ASSERT_TRUE(fake.Bound());
    ASSERT_TRUE(liar.Bound());

    // Where an answer's fields sit.
    constexpr std::size_t port_at = wire::datagram_header_size + 8 + 16 + 16 + 4 + 4 + 4;
    constexpr std::size_t name_count_at = wire::enum_response_fixed_size - 2;
    constexpr std::size_t name_at = wire::enum_response_fixed_size;
    auto answer = [port](std::uint64_t nonce, std::u16string name, std::uint32_t tag = 0) {
        wire::EnumResponse r{
            nonce, wire::Guid{tag, 1, 2, {3}}, to_wire(TestApplication), 1, 0, 1, port, std::move(name)};
        std::vector<std::byte> out(wire::enum_query_size);
        out.resize(wire::encode(r, out));
        return out;
    };
    struct Forgery {
        const char* what;
        std::function<std::vector<std::byte>(std::uint64_t nonce)> make;
    };
    const Forgery forgeries[] = {
        {"name count larger than the datagram", [&](std::uint64_t n) {
             auto b = answer(n, u"count");
             b[name_count_at] = std::byte{200};
             return b;
         }},
        {"name count smaller than the datagram", [&](std::uint64_t n) {
             auto b = answer(n, u"count");
             b[name_count_at] = std::byte{2};
             return b;
         }},
        {"a zero unit in the name", [&](std::uint64_t n) {
             auto b = answer(n, u"zero");
             b[name_at + 2] = std::byte{0};
             b[name_at + 3] = std::byte{0};
             return b;
         }},
        {"cut inside the fixed part", [&](std::uint64_t n) {
             auto b = answer(n, u"cut");
             b.resize(40);
             return b;
         }},
        {"longer than any answer", [&](std::uint64_t n) {
             auto b = answer(n, u"long");
             b.resize(1400, std::byte{'x'});
             return b;
         }},
        {"a session port other than the one it came from", [&](std::uint64_t n) {
             auto b = answer(n, u"port");
             b[port_at] = std::byte{22};
             b[port_at + 1] = std::byte{0};
             return b;
         }},
        {"a query instead of an answer", [&](std::uint64_t n) {
             std::vector<std::byte> b(wire::enum_query_size);
             wire::encode(wire::EnumQuery{n, to_wire(TestApplication)}, b);
             return b;
         }},
    };

    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::vector<std::uint64_t> oldNonces;
    std::vector<sockaddr_in> oldSources;
    std::mutex nonceLock;
    bool replaying = false;
    std::thread answering([&] {
        while (!stop) {
            pollfd p{fake.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            std::byte buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fake.Fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) {
                continue;
            }
            const auto q = wire::decode_datagram(std::span(buffer, static_cast<std::size_t>(got)));
            if (q.check != wire::Check::ok || q.type != wire::DatagramType::enum_query) {
                continue;
            }
            ++queries;
            std::lock_guard lock(nonceLock);
            if (replaying) {
                // Genuine answers, but to the queries of an enumeration that
                // has ended: to the new asker, and to the old one.
                for (std::uint64_t old : oldNonces) {
                    fake.SendTo(answer(old, u"replayed"), from);
                    for (const auto& source : oldSources) {
                        fake.SendTo(answer(old, u"late"), source);
                    }
                }
                continue;
            }
            oldNonces.push_back(q.query.nonce);
            oldSources.push_back(from);
            for (const auto& f : forgeries) {
                fake.SendTo(f.make(q.query.nonce), from);
            }
            liar.SendTo(answer(q.query.nonce, u"other address"), from);
            // More genuine answers than an enumeration hands out.
            for (std::uint32_t i = 0; i < 100; ++i) {
                fake.SendTo(answer(q.query.nonce, u"genuine", i + 1), from);
            }
        }
    });

    Client client;
    ASSERT_EQ(client.Enumerate("127.0.0.1"), S_OK);
    const auto answers = client.recorder.Of(DPN_MSGID_ENUM_HOSTS_RESPONSE);
    EXPECT_GT(answers.size(), 0u);
    EXPECT_LE(answers.size(), 256u);
    for (const auto& a : answers) {
        EXPECT_EQ(a.session_name, u"genuine");
    }
    {
        std::lock_guard lock(nonceLock);
        replaying = true;
    }
    Client second;
    ASSERT_EQ(second.Enumerate("127.0.0.1"), S_OK);
    stop = true;
    answering.join();
    EXPECT_GT(queries, 4);
    EXPECT_EQ(second.recorder.Count(DPN_MSGID_ENUM_HOSTS_RESPONSE), 0u);
    // Nothing reaches the first client after its EnumHosts returned.
    EXPECT_EQ(client.recorder.Count(DPN_MSGID_ENUM_HOSTS_RESPONSE), answers.size());
}

// Joins that stall anywhere before their request is whole, more of them
// than the host keeps waiting at once, one way at a time and all mixed:
// every one is dropped, none becomes a player, and a real client still gets
// in, flood after flood.
TEST_F(FaultAbuseTest, JoinsThatStallAreDroppedAndDoNotKeepARealClientOut)
{
    platform::testing::SessionTimingOverride quick;
    quick.handshake_timeout = 1000ms;
    quick.housekeeping_period = 100ms;
    platform::testing::ScopedSessionTiming timing(quick);
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_CREATE_PLAYER, 1)) << "the host's own player";

    const auto request = JoinerFor(HostAnswer()).request_bytes();
    struct Case {
        const char* what;
        int connections;
        std::vector<std::size_t> sent;  // connection i sends sent[i % size] bytes of its request
    };
    const Case cases[] = {
        {"nothing sent", 1100, {0}},
        {"a header", 1100, {wire::frame_header_size}},
        {"all but the last byte", 1100, {request.size() - 1}},
        // Answered, and never confirmed: a recorded request sent again.
        {"the whole request, never confirmed", 1100, {request.size()}},
        {"thousands, a third of each", 3000, {0, wire::frame_header_size, request.size() - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t players = host.recorder.Count(DPN_MSGID_CREATE_PLAYER);
        const std::size_t words = host.recorder.Count(DPN_MSGID_RECEIVE);
        std::vector<std::unique_ptr<RawTcp>> stalled;
        for (int i = 0; i < c.connections; ++i) {
            stalled.push_back(std::make_unique<RawTcp>(TestPortBase()));
            const std::size_t bytes = c.sent[static_cast<std::size_t>(i) % c.sent.size()];
            if (bytes > 0) {
                stalled.back()->Send(std::span(request).first(bytes));
            }
        }
        Client client;
        EXPECT_EQ(client.JoinLocal(), S_OK);
        int closed = 0;
        for (auto& raw : stalled) {
            closed += raw->WaitClosed(10s);
        }
        EXPECT_EQ(closed, c.connections);
        EXPECT_EQ(client.Send("in"), S_OK);
        ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, words + 1));
        EXPECT_EQ(host.recorder.Count(DPN_MSGID_CREATE_PLAYER), players + 1);
    }
}

// Waits (bounded) until the count of `reason` (the transport's or the
// session's) has grown by `by`.
template <class Reason>
bool DropsGrow(Reason reason, std::uint64_t from, std::uint64_t by)
{
    return platform::dplay::testing::eventually([&] { return drops(reason) >= from + by; });
}

TEST_F(FaultAbuseTest, OneAddressFillsOnlyItsShareOfTheWaitingHandshakes)
{
    using platform::dplay::SessionDrop;
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    const auto budget = platform::net::raise_descriptor_limit();
    const std::size_t share = platform::dplay::connection_caps(budget.limit, budget.in_use).per_source;
    ASSERT_GE(share, 8u);

    const std::uint64_t before = platform::dplay::drops(SessionDrop::handshake_source_share);
    const std::size_t flooding = share + 40;
    std::vector<std::unique_ptr<RawTcp>> flood;
    for (std::size_t i = 0; i < flooding; ++i) {
        flood.push_back(std::make_unique<RawTcp>(TestPortBase(), 0, 0x7F000001u));
    }
    ASSERT_TRUE(DropsGrow(SessionDrop::handshake_source_share, before, flooding - share));
    // Others, from another address, and waiting as long: none is pushed out.
    std::vector<std::unique_ptr<RawTcp>> neighbours;
    for (int i = 0; i < 10; ++i) {
        neighbours.push_back(std::make_unique<RawTcp>(TestPortBase(), 0, 0x7F000002u));
    }
    // The flooder keeps its share and no more; which of them stay depends on
    // the order its kernel handed them over in.
    std::size_t open = flooding;
    platform::dplay::testing::eventually([&] {
        open = static_cast<std::size_t>(
            std::count_if(flood.begin(), flood.end(), [](const auto& f) { return f->StillOpen(); }));
        return open <= share;
    });
    EXPECT_EQ(open, share);

    // A real client from the flooder's own address still joins.
    Client client;
    IDirectPlay8Address* address = MakeAddress("127.0.0.1", TestPortBase());
    EXPECT_EQ(client.Join(address), S_OK);
    address->Release();
    for (auto& n : neighbours) {
        EXPECT_TRUE(n->StillOpen());
    }
    EXPECT_EQ(platform::dplay::drops(SessionDrop::handshake_source_share), before + flooding - share + 1);
}

TEST_F(FaultAbuseTest, OutOfDescriptorsTheListenerShedsConnectionsInsteadOfStalling)
{
    if (chat_test::addressSanitized) {
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check pointers";
    }
    using platform::net::Drop;
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::uint64_t before = platform::net::drops(Drop::shed_no_descriptors);
    {
        // Room for the hostile peer's pipes and a couple of connections, no
        // more: the host runs out while it keeps coming.
        const auto budget = platform::net::raise_descriptor_limit();
        rlimit tight = saved;
        tight.rlim_cur = budget.in_use + 10;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        chat_test::ChildProcess silent({HOSTILE_PEER_PATH, "silent", std::to_string(TestPortBase()), "40"},
                                       chat_test::Console::Pipes);
        EXPECT_TRUE(silent.Started()) << silent.StartError();
        EXPECT_TRUE(silent.WaitForOutput("open 40"));
        EXPECT_TRUE(DropsGrow(Drop::shed_no_descriptors, before, 1));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(silent.EndInput());
        silent.WaitForExit();
    }
    // Nothing was left stuck: the next client joins and is heard.
    Client client;
    IDirectPlay8Address* address = MakeAddress("127.0.0.1", TestPortBase());
    EXPECT_EQ(client.Join(address), S_OK);
    address->Release();
    EXPECT_EQ(client.Send("after"), S_OK);
    EXPECT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
}

// What follows a valid request and the host's reply: the confirmation and
// a few sealed data frames, then broken in one way.
std::vector<std::byte> BrokenStream(std::mt19937& random, sealed::Joiner& joiner, std::vector<std::byte> confirmation,
                                    bool& mustEnd)
{
    std::vector<std::byte> bytes = std::move(confirmation);
    const std::size_t joinSize = bytes.size();
    for (int i = 0; i < 3; ++i) {
        const std::string text(1 + random() % 40, 'd');
        const std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(text.data()), text.size());
        const auto frame = joiner.seal(wire::make_data_frame(std::span(&piece, 1)));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    mustEnd = true;
    switch (random() % 5) {
    case 0:  // cut anywhere, then the end of the stream
        bytes.resize(random() % bytes.size());
        mustEnd = false;  // the host waits for the rest until the stream ends
        break;
    case 1: {  // a byte of a header after the join turned into noise
        const std::size_t at = joinSize + random() % 4;
        bytes[at] = std::byte(static_cast<unsigned char>(bytes[at]) ^ (1 + random() % 255));
        break;
    }
    case 2: {  // a data frame claiming more than a message may hold
        const std::uint32_t size =
            wire::body_sizes(wire::FrameType::data).max + 1 + static_cast<std::uint32_t>(random() % 1'000'000);
        std::memcpy(bytes.data() + joinSize + 4, &size, sizeof size);
        break;
    }
    case 3:  // random bytes after the join
        bytes.resize(joinSize);
        for (int i = 0; i < 64; ++i) {
            bytes.push_back(std::byte(random()));
        }
        // Random bytes that happen to start a valid frame are not refused
        // at once; they are cut with the stream.
        mustEnd = false;
        break;
    default:  // a header with a type that does not exist
        bytes.push_back(std::byte{'D'});
        bytes.push_back(std::byte{'8'});
        bytes.push_back(std::byte{wire::protocol_version});
        bytes.push_back(std::byte{static_cast<unsigned char>(9 + random() % 200)});
        break;
    }
    return bytes;
}

TEST_F(FaultAbuseTest, ManyBadConnectionsAtOnceEndOnlyThemselves)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    std::vector<std::unique_ptr<Client>> good;
    IDirectPlay8Address* address = MakeAddress("127.0.0.1", TestPortBase());
    for (int i = 0; i < 3; ++i) {
        good.push_back(std::make_unique<Client>());
        ASSERT_EQ(good.back()->Join(address), S_OK);
    }
    address->Release();
    const wire::EnumResponse answer = HostAnswer();

    std::atomic<bool> chatting{true};
    std::atomic<int> spoken{0};
    std::thread chat([&] {
        while (chatting) {
            for (auto& c : good) {
                spoken += SUCCEEDED(c->Send("good"));
            }
            EXPECT_EQ(host.Broadcast("to all"), S_OK);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::atomic<int> unended{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; ++t) {
        attackers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(7 + t));
            for (int i = 0; i < 100; ++i) {
                bool mustEnd = false;
                sealed::Joiner joiner = JoinerFor(answer);
                RawTcp raw(TestPortBase());
                raw.Send(joiner.request_bytes());
                auto confirmation = joiner.confirm(raw.Receive(sealed::reply_frame_size));
                if (!confirmation) {
                    ++unended;  // no reply that opens: counted as a failure
                    continue;
                }
                raw.Send(BrokenStream(random, joiner, std::move(*confirmation), mustEnd));
                // What the host can tell is broken it ends itself; the rest
                // ends with our stream.
                if (mustEnd && !raw.WaitClosed(10s)) {
                    ++unended;
                }
            }
        });
    }
    for (auto& a : attackers) {
        a.join();
    }
    chatting = false;
    chat.join();
    EXPECT_EQ(unended, 0);

    // The good clients never noticed, and every word of theirs arrived.
    for (int i = 0; i < 200 && host.recorder.Count(DPN_MSGID_RECEIVE) < static_cast<std::size_t>(spoken.load()); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    std::size_t goodWords = 0;
    for (const auto& m : host.recorder.Of(DPN_MSGID_RECEIVE)) {
        goodWords += Text(m) == "good";
    }
    EXPECT_EQ(goodWords, static_cast<std::size_t>(spoken.load()));
    for (auto& c : good) {
        EXPECT_EQ(c->recorder.Count(DPN_MSGID_TERMINATE_SESSION), 0u);
        EXPECT_GT(c->recorder.Count(DPN_MSGID_RECEIVE), 0u);
    }
    // Every bad player the host made is gone again; the good ones remain.
    const auto created = host.recorder.Count(DPN_MSGID_CREATE_PLAYER);
    for (int i = 0; i < 200 && host.recorder.Count(DPN_MSGID_DESTROY_PLAYER) + 4 < created; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_DESTROY_PLAYER) + 4, created);
}

}  // namespace
}  // namespace nettest
