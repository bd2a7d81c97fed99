// Outside input that is wrong, hostile or slow: the host keeps serving
// everybody else, and nothing it holds grows without bound.
#include "dplay/machines/session_drops.h"
#include "dplay/machines/wire_guid.h"
#include "net/wire.h"
#include "net_test_support.h"
#include "raw_socket.h"

#include <atomic>
#include <random>
#include <thread>

namespace nettest {
namespace {

namespace wire = platform::net::wire;
using platform::dplay::to_wire;
using AbuseTest = LayerTest;

std::vector<std::byte> Bytes(const wire::Frame& frame) { return {frame.view().begin(), frame.view().end()}; }

std::vector<std::byte> Query(std::uint64_t nonce, const GUID& application = TestApplication)
{
    std::vector<std::byte> out(wire::enum_query_size);
    wire::encode(wire::EnumQuery{nonce, to_wire(application)}, out);
    return out;
}

std::vector<std::byte> JoinRequest()
{
    return Bytes(wire::make_frame(wire::ConnectRequest{to_wire(TestApplication), wire::Guid{}}));
}

const std::size_t accept_size = wire::frame_header_size + wire::body_sizes(wire::FrameType::connect_accept).max;

// Joins by hand, as a client of the layer would, and returns the answer.
std::vector<std::byte> JoinRaw(RawTcp& raw)
{
    raw.Send(JoinRequest());
    return raw.Receive(accept_size);
}

TEST_F(AbuseTest, GarbageDatagramsAreDroppedAndTheHostStillAnswers)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    RawUdp raw;
    const sockaddr_in to = Loopback(TestPortBase());
    std::mt19937 random(1234);
    for (int i = 0; i < 500; ++i) {
        std::vector<std::byte> junk(random() % 1500);
        for (auto& b : junk) {
            b = std::byte(random());
        }
        raw.SendTo(junk, to);
    }
    auto wrong_version = Query(1);
    wrong_version[4] = std::byte{2};
    raw.SendTo(wrong_version, to);
    raw.SendTo(Query(2, GUID{9, 9, 9, {9}}), to);
    auto short_query = Query(3);
    short_query.pop_back();
    raw.SendTo(short_query, to);
    // None of it is answered, nor shown to the handler.
    EXPECT_TRUE(raw.Receive(300ms).bytes.empty());
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_ENUM_HOSTS_QUERY), 0u);

    Client client;
    EXPECT_EQ(client.JoinLocal(), S_OK);
}

TEST_F(AbuseTest, AnswersNeverOutgrowTheirQueryAndStayWithinTheRateLimit)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    RawUdp raw;
    const sockaddr_in to = Loopback(TestPortBase());
    const auto start = std::chrono::steady_clock::now();
    constexpr int sent = 400;
    for (int i = 0; i < sent; ++i) {
        raw.SendTo(Query(static_cast<std::uint64_t>(i)), to);
    }
    int answers = 0;
    for (;;) {
        const auto r = raw.Receive(500ms);
        if (r.bytes.empty()) {
            break;
        }
        ++answers;
        EXPECT_LE(r.bytes.size(), wire::enum_query_size);
        EXPECT_EQ(wire::decode_datagram(r.bytes).check, wire::Check::ok);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One source: a burst of 32, then 16 a second.
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 32 + static_cast<int>(16 * seconds) + 1);
}

TEST_F(AbuseTest, AnswersThatAreSpoofedStaleOrForAnotherApplicationAreIgnored)
{
    // A fake host on one of the range's ports sees the client's real query
    // and answers it in every wrong way, and once rightly.
    RawUdp fake(static_cast<std::uint16_t>(TestPortBase() + 3));
    RawUdp elsewhere(static_cast<std::uint16_t>(TestPortBase() + 20));
    ASSERT_TRUE(fake.Bound());
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        while (!stop) {
            const auto q = fake.Receive(100ms);
            if (q.bytes.empty()) {
                continue;
            }
            const auto query = wire::decode_datagram(q.bytes);
            if (query.check != wire::Check::ok) {
                continue;
            }
            auto answer = [&](std::uint64_t nonce, const GUID& application, std::u16string name,
                              std::uint16_t port = static_cast<std::uint16_t>(TestPortBase() + 3)) {
                wire::EnumResponse r{nonce, wire::Guid{static_cast<std::uint32_t>(name.size()), 0, 0, {}},
                                     to_wire(application), 1, 0, 1, port, std::move(name)};
                std::vector<std::byte> out(wire::enum_query_size);
                out.resize(wire::encode(r, out));
                return out;
            };
            fake.SendTo(answer(query.query.nonce + 1, TestApplication, u"stale"), q.from);
            fake.SendTo(answer(query.query.nonce, GUID{7, 7, 7, {7}}, u"other app"), q.from);
            elsewhere.SendTo(answer(query.query.nonce, TestApplication, u"spoofed port"), q.from);
            // From the right place, but pointing the client at another port.
            fake.SendTo(answer(query.query.nonce, TestApplication, u"other session port", 22), q.from);
            fake.SendTo(answer(query.query.nonce, TestApplication, u"genuine"), q.from);
        }
    });
    using platform::dplay::Drop;
    const Drop reasons[] = {Drop::answer_unknown_nonce, Drop::answer_other_application, Drop::answer_unknown_source,
                            Drop::answer_port_mismatch};
    std::vector<std::uint64_t> before;
    for (Drop d : reasons) {
        before.push_back(platform::dplay::drops(d));
    }
    Client client;
    EXPECT_EQ(client.Enumerate("127.0.0.1"), S_OK);
    stop = true;
    answering.join();
    const auto answers = client.recorder.Of(DPN_MSGID_ENUM_HOSTS_RESPONSE);
    ASSERT_FALSE(answers.empty());
    for (const auto& a : answers) {
        EXPECT_EQ(a.session_name, u"genuine");
        EXPECT_NE(a.sender_url.find(std::to_string(TestPortBase() + 3)), std::string::npos) << a.sender_url;
    }
    // Each lie was refused for its own reason.
    for (std::size_t i = 0; i < std::size(reasons); ++i) {
        EXPECT_GT(platform::dplay::drops(reasons[i]), before[i]) << "reason " << static_cast<int>(reasons[i]);
    }
}

TEST_F(AbuseTest, BadFramesEndOnlyTheirOwnConnection)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client good;
    ASSERT_EQ(good.JoinLocal(), S_OK);

    auto with_header = [](std::uint8_t type, std::uint32_t size) {
        std::vector<std::byte> out(wire::frame_header_size);
        const std::uint8_t head[] = {'D', '8', 1, type, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                     static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
        std::memcpy(out.data(), head, sizeof head);
        return out;
    };
    std::mt19937 random(99);
    std::vector<std::byte> noise(3000);
    for (auto& b : noise) {
        b = std::byte(random());
    }
    struct Case {
        const char* what;
        bool join_first;
        std::vector<std::byte> bytes;
    };
    const Case cases[] = {
        {"random bytes", false, noise},
        {"data before joining", false, Bytes(wire::make_data_frame({}))},
        {"a header claiming a huge body", false, with_header(4, 0x7FFFFFFF)},
        {"a join request cut short", false, [&] {
             auto b = JoinRequest();
             b[4] = std::byte{31};
             b.resize(wire::frame_header_size + 31);
             return b;
         }()},
        {"a second join request", true, JoinRequest()},
        {"an oversized data frame after joining", true, with_header(4, wire::max_data_size + 1)},
        {"random bytes after joining", true, noise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawTcp raw(static_cast<std::uint16_t>(TestPortBase()));
        ASSERT_TRUE(raw.Connected());
        if (c.join_first) {
            ASSERT_EQ(JoinRaw(raw).size(), accept_size);
        }
        raw.Send(c.bytes);
        EXPECT_TRUE(raw.WaitClosed());
    }
    // The good client never noticed.
    ASSERT_EQ(good.Send("still fine"), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    ASSERT_EQ(host.Broadcast("you too"), S_OK);
    ASSERT_TRUE(good.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
    EXPECT_EQ(good.recorder.Count(DPN_MSGID_TERMINATE_SESSION), 0u);
}

TEST_F(AbuseTest, AClientThatStopsReadingIsCutOffWithoutHoldingUpTheOthers)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    RawTcp stuck(static_cast<std::uint16_t>(TestPortBase()), 4096);
    ASSERT_EQ(JoinRaw(stuck).size(), accept_size);
    Client reader;
    ASSERT_EQ(reader.JoinLocal(), S_OK);
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_CREATE_PLAYER, 3));

    // Far more than a reader that has stopped can take in (its small receive
    // buffer, the kernel's send buffer and the backlog bound), well within
    // what a reader that keeps reading takes in its stride.
    const std::string word(16 * 1024, 'w');
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(host.Broadcast(word), S_OK);
    }
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_DESTROY_PLAYER, 1));
    EXPECT_EQ(host.recorder.Of(DPN_MSGID_DESTROY_PLAYER).front().reason, DWORD{DPNDESTROYPLAYERREASON_CONNECTIONLOST});
    ASSERT_TRUE(reader.recorder.WaitFor(DPN_MSGID_RECEIVE, count, 30s))
        << reader.recorder.Count(DPN_MSGID_RECEIVE) << " received, terminated "
        << reader.recorder.Count(DPN_MSGID_TERMINATE_SESSION) << ", destroyed "
        << host.recorder.Count(DPN_MSGID_DESTROY_PLAYER);
    EXPECT_EQ(reader.recorder.Count(DPN_MSGID_TERMINATE_SESSION), 0u);
    // The stuck one is told: its connection ends rather than going quiet.
    EXPECT_TRUE(stuck.WaitClosed());
}

// A host that admits a client and is gone at once, before or after the
// client's Connect has woken: every session Connect reports as joined ends
// with exactly one TERMINATE_SESSION.
TEST_F(AbuseTest, AJoinThatEndsRightAfterAdmissionEndsTheSessionExactlyOnce)
{
    const auto port = static_cast<std::uint16_t>(TestPortBase() + 9);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in at = Loopback(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    const auto accept = wire::make_frame(wire::ConnectAccept{2, 1, wire::Guid{9, 9, 9, {9}}});
    const auto goodbye = wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION});

    struct Ending {
        const char* what;
        bool reset;     // the connection is reset instead of ended
        bool goodbye;   // a leaving frame right behind the acceptance
        HRESULT reason;
    };
    const Ending endings[] = {
        {"ended", false, false, DPNERR_CONNECTIONLOST},
        {"reset", true, false, DPNERR_CONNECTIONLOST},
        {"left", false, true, DPNERR_HOSTTERMINATEDSESSION},
    };
    for (const Ending& e : endings) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::thread host([&] {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                std::vector<std::byte> request(JoinRequest().size());
                std::size_t got = 0;
                while (got < request.size()) {
                    const ssize_t n = ::recv(fd, request.data() + got, request.size() - got, 0);
                    if (n <= 0) {
                        break;
                    }
                    got += static_cast<std::size_t>(n);
                }
                std::vector<std::byte> answer(accept.view().begin(), accept.view().end());
                if (e.goodbye) {
                    answer.insert(answer.end(), goodbye.view().begin(), goodbye.view().end());
                }
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                if (e.reset) {
                    const linger abort{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                ::close(fd);
            });
            Client client;
            IDirectPlay8Address* address = MakeAddress("127.0.0.1", port);
            const HRESULT joined = client.Join(address);
            address->Release();
            host.join();
            if (joined == S_OK) {
                EXPECT_TRUE(client.recorder.WaitFor(DPN_MSGID_TERMINATE_SESSION, 1, 5s)) << e.what << " " << attempt;
                EXPECT_NE(client.Send("late"), S_OK) << e.what;
                std::this_thread::sleep_for(20ms);
                const auto ends = client.recorder.Of(DPN_MSGID_TERMINATE_SESSION);
                ASSERT_EQ(ends.size(), 1u) << e.what << " " << attempt;
                EXPECT_EQ(ends.front().code, e.reason) << e.what;
            }
        }
    }
    ::close(listener);
}

}  // namespace
}  // namespace nettest
