// Outside input that is wrong, hostile or slow: the host keeps serving
// everybody else, and nothing it holds grows without bound.
#include "dplay/machines/session_drops.h"
#include "dplay/machines/wire_guid.h"
#include "wire/drop_counters.h"
#include "wire/wire.h"
#include "net_test_support.h"
#include "raw_socket.h"
#include "recorded_handler.h"
#include "sealed_peer.h"
#include "sealed_test_join.h"

#include <atomic>
#include <functional>
#include <optional>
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

const std::size_t refusal_size = wire::frame_header_size + wire::body_sizes(wire::FrameType::connect_reject).max;

// The code of the refusal `raw` receives; S_OK when none comes whole.
HRESULT Refusal(RawTcp& raw)
{
    const auto frame = raw.Receive(refusal_size);
    wire::FrameHeader header;
    wire::ConnectReject reject;
    if (frame.size() != refusal_size || wire::check_frame_header(frame, header) != wire::Check::ok ||
        header.type != wire::FrameType::connect_reject ||
        wire::decode(std::span(frame).subspan(wire::frame_header_size), reject) != wire::Check::ok) {
        return S_OK;
    }
    return reject.result;
}

// A data frame as wire.h makes it: plain, for a joiner to seal or to send
// as it is.
wire::Frame Word(const std::string& text)
{
    const std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(text.data()), text.size());
    return wire::make_data_frame(std::span(&piece, 1));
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
    wrong_version[4] = std::byte{wire::protocol_version - 1};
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
        // The first answer comes once the host's own player is created, a
        // while on a busy machine; those behind it at the host's rate.
        const auto r = raw.Receive(answers == 0 ? 20s : 500ms);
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
    using platform::dplay::SessionDrop;
    const SessionDrop reasons[] = {SessionDrop::answer_unknown_nonce, SessionDrop::answer_other_application, SessionDrop::answer_unknown_source,
                            SessionDrop::answer_port_mismatch};
    std::vector<std::uint64_t> before;
    for (SessionDrop d : reasons) {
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
    const wire::EnumResponse answer = HostAnswer();

    auto with_header = [](std::uint8_t type, std::uint32_t size) {
        std::vector<std::byte> out(wire::frame_header_size);
        const std::uint8_t head[] = {'D', '8', wire::protocol_version, type,
                                     static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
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
             auto b = JoinerFor(answer).request_bytes();
             b[4] = std::byte{31};
             b.resize(wire::frame_header_size + 31);
             return b;
         }()},
        {"a second join request", true, JoinerFor(answer).request_bytes()},
        {"an oversized data frame after joining", true,
         with_header(4, wire::body_sizes(wire::FrameType::data).max + 1)},
        {"random bytes after joining", true, noise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawTcp raw(static_cast<std::uint16_t>(TestPortBase()));
        ASSERT_TRUE(raw.Connected());
        if (c.join_first) {
            sealed::Joiner joiner = JoinerFor(answer);
            ASSERT_TRUE(JoinRaw(raw, joiner));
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
    sealed::Joiner joiner = JoinerFor(HostAnswer());
    ASSERT_TRUE(JoinRaw(stuck, joiner));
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
    const wire::Guid instance{9, 9, 9, {9}};
    const sealed::Hoster hoster(instance);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in at = Loopback(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    // Connect asks the address it goes to for the host's key first.
    RawUdp discovery(port);
    ASSERT_TRUE(discovery.Bound());
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        while (!stop) {
            const auto q = discovery.Receive(50ms);
            const auto query = wire::decode_datagram(q.bytes);
            if (q.bytes.empty() || query.check != wire::Check::ok || query.type != wire::DatagramType::enum_query) {
                continue;
            }
            wire::EnumResponse r{query.query.nonce, instance, query.query.application, 1, 0, 1, port, u"brief"};
            r.host_key = hoster.key();
            std::vector<std::byte> out(wire::enum_query_size);
            out.resize(wire::encode(r, out));
            discovery.SendTo(out, q.from);
        }
    });
    const auto accept = wire::make_frame(wire::ConnectAccept{2, 1, instance});
    const auto goodbye = wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION});
    const std::size_t request_size = wire::frame_header_size + wire::body_sizes(wire::FrameType::connect_request).max;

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
        int sessions = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            // A Connect that gave up before connecting (its question for the
            // host's key unanswered on a loaded machine) never comes.
            std::atomic<bool> given_up{false};
            std::thread host([&] {
                // Bounded: a client that never comes leaves the test, not a hang.
                pollfd p{listener, POLLIN, 0};
                for (int waited = 0; ::poll(&p, 1, 100) <= 0; waited += 100) {
                    if (given_up) {
                        return;
                    }
                    if (waited >= 60000) {
                        ADD_FAILURE() << "nobody joined";
                        return;
                    }
                }
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                std::vector<std::byte> request(request_size);
                std::size_t got = 0;
                while (got < request.size()) {
                    const ssize_t n = ::recv(fd, request.data() + got, request.size() - got, 0);
                    if (n <= 0) {
                        break;
                    }
                    got += static_cast<std::size_t>(n);
                }
                wire::ConnectRequest asked;
                std::optional<sealed::Hoster::Answer> answered;
                if (got == request.size() &&
                    wire::decode(std::span(request).subspan(wire::frame_header_size), asked) == wire::Check::ok) {
                    answered = hoster.answer(asked);
                }
                EXPECT_TRUE(answered.has_value()) << "the client's first message did not open";
                std::optional<sealed::Ends> ends;
                if (answered) {
                    ::send(fd, answered->reply.data(), answered->reply.size(), MSG_NOSIGNAL);
                    std::vector<std::byte> confirmation(sealed::confirm_frame_size);
                    if (::recv(fd, confirmation.data(), confirmation.size(), MSG_WAITALL) ==
                            static_cast<ssize_t>(confirmation.size()) &&
                        answered->ends.open(confirmation)) {
                        ends = std::move(answered->ends);
                    }
                }
                EXPECT_TRUE(ends.has_value()) << "the client did not confirm";
                if (ends) {
                    std::vector<std::byte> answer = ends->seal(accept);
                    if (e.goodbye) {
                        const auto sealed_goodbye = ends->seal(goodbye);
                        answer.insert(answer.end(), sealed_goodbye.begin(), sealed_goodbye.end());
                    }
                    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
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
            given_up = joined != S_OK;
            host.join();
            if (joined == S_OK) {
                ++sessions;
                EXPECT_TRUE(client.recorder.WaitFor(DPN_MSGID_TERMINATE_SESSION, 1)) << e.what << " " << attempt;
                EXPECT_NE(client.Send("late"), S_OK) << e.what;
                std::this_thread::sleep_for(20ms);
                const auto ends = client.recorder.Of(DPN_MSGID_TERMINATE_SESSION);
                ASSERT_EQ(ends.size(), 1u) << e.what << " " << attempt;
                EXPECT_EQ(ends.front().code, e.reason) << e.what;
            }
        }
        EXPECT_GT(sessions, 0) << e.what;
    }
    stop = true;
    answering.join();
    ::close(listener);
}

// Waits (bounded) until `count` has grown past `from`.
bool Grows(std::uint64_t (*count)(), std::uint64_t from)
{
    return platform::dplay::testing::eventually([&] { return count() > from; });
}

// A peer that breaks the sealing, or joins without a session it could
// read: only its own connection ends, for its own counted reason, and
// nothing it forged is delivered.
TEST_F(AbuseTest, SealingAttacksEndOnlyTheirOwnConnectionEachForItsReason)
{
    using NetDrop = platform::net::Drop;
    using platform::dplay::SessionDrop;
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    Client good;
    ASSERT_EQ(good.JoinLocal(), S_OK);
    const wire::EnumResponse answer = HostAnswer();
    // Another host's answer: a key the joining side kept from before.
    wire::EnumResponse stale = answer;
    stale.host_key = sealed::Hoster(answer.instance).key();

    using Seal = sealed::Joiner;
    struct Case {
        const char* what;
        bool join_first;
        // What goes after the join, if any; else instead of it.
        std::function<std::vector<std::byte>(Seal&)> sent;
        std::uint64_t (*counted)();
        std::size_t heard;  // of the words sent, those the host takes
        HRESULT refused = S_OK;  // the code of the refusal it gets, if any
    };
    auto join = [](auto&&... sealed) {
        std::vector<std::byte> out;
        (out.insert(out.end(), sealed.begin(), sealed.end()), ...);
        return out;
    };
    const auto unsealed = [] { return platform::net::drops(NetDrop::frame_unsealed); };
    const Case cases[] = {
        {"a sealed word with a byte changed", true,
         [](Seal& j) {
             auto w = j.seal(Word("a word to change here"));
             w[wire::frame_header_size + 2] ^= std::byte{0x40};
             return w;
         },
         unsealed, 0},
        {"a sealed word sent twice", true,
         [&](Seal& j) {
             const auto w = j.seal(Word("a word to send twice"));
             return join(w, w);
         },
         unsealed, 1},
        {"two sealed words swapped", true,
         [&](Seal& j) {
             const auto first = j.seal(Word("the first of two words"));
             const auto second = j.seal(Word("the second of two words"));
             return join(second, first);
         },
         unsealed, 0},
        {"a sealed word cut by a byte, its header saying so", true,
         [](Seal& j) {
             auto w = j.seal(Word("a word to cut short"));
             w.pop_back();
             const std::uint32_t size = static_cast<std::uint32_t>(w.size() - wire::frame_header_size);
             wire::write_frame_header({wire::FrameType::data, size},
                                      std::span<std::byte, wire::frame_header_size>(w.data(), wire::frame_header_size));
             return w;
         },
         unsealed, 0},
        {"a data frame never sealed", true, [](Seal&) { return Bytes(Word("a word in the clear")); }, unsealed, 0},
        {"a join request whose ephemeral is all zero", false,
         [&](Seal&) { return Bytes(wire::make_frame(wire::ConnectRequest{to_wire(TestApplication), wire::Guid{}, {}})); },
         [] { return platform::dplay::drops(SessionDrop::handshake_unopened); }, 0, DPNERR_NOTHOST},
        {"a join request made for another host's key", false,
         [&](Seal&) { return JoinerFor(stale).request_bytes(); },
         [] { return platform::dplay::drops(SessionDrop::handshake_unopened); }, 0, DPNERR_NOTHOST},
        // Made for this host, then confirmed under keys of its own making.
        {"a confirmation under keys the reply did not give", false,
         [&](Seal& j) {
             auto bytes = j.request_bytes();
             platform::net::SessionKeys own;
             own.send.bytes().fill(std::byte{0x42});
             sealed::Ends forged(own);
             const auto confirmation = forged.seal(wire::make_confirm_frame());
             bytes.insert(bytes.end(), confirmation.begin(), confirmation.end());
             return bytes;
         },
         unsealed, 0},
        {"a join request of the protocol before", false,
         [](Seal& j) {
             auto b = j.request_bytes();
             b[2] = std::byte{wire::protocol_version - 1};
             return b;
         },
         [] { return platform::net::drops(NetDrop::frame_malformed); }, 0},
    };
    std::size_t broadcasts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = c.counted();
        const std::size_t heard = host.recorder.Count(DPN_MSGID_RECEIVE);
        RawTcp raw(static_cast<std::uint16_t>(TestPortBase()));
        ASSERT_TRUE(raw.Connected());
        Seal joiner = JoinerFor(answer);
        if (c.join_first) {
            ASSERT_TRUE(JoinRaw(raw, joiner));
        }
        raw.Send(c.sent(joiner));
        // The stream ends behind what was sent: the host must have judged
        // every byte of it by then.
        raw.EndSending();
        if (FAILED(c.refused)) {
            EXPECT_EQ(Refusal(raw), c.refused);
        }
        EXPECT_TRUE(raw.WaitClosed());
        EXPECT_TRUE(Grows(c.counted, before));
        EXPECT_EQ(c.counted(), before + 1);
        EXPECT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, heard + c.heard));
        EXPECT_EQ(host.recorder.Count(DPN_MSGID_RECEIVE), heard + c.heard);

        // The honest client beside it never noticed.
        ASSERT_EQ(host.Broadcast(std::string("after ") + c.what), S_OK);
        ASSERT_TRUE(good.recorder.WaitFor(DPN_MSGID_RECEIVE, ++broadcasts));
        EXPECT_EQ(Text(good.recorder.Of(DPN_MSGID_RECEIVE).back()), std::string("after ") + c.what);
    }
    EXPECT_EQ(good.recorder.Count(DPN_MSGID_TERMINATE_SESSION), 0u);
    const std::size_t heard = host.recorder.Count(DPN_MSGID_RECEIVE);
    ASSERT_EQ(good.Send("still here"), S_OK);
    EXPECT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, heard + 1));
    // And the host still takes joins.
    Client late;
    EXPECT_EQ(late.JoinLocal(), S_OK);
}

// What an eavesdropper holds of a real join (its request, its confirmation
// and a word) sent again on new connections, paced as a live peer would
// (the rest only once the host has replied) and all at once: every reply
// has the host's fresh ephemeral, so the recorded confirmation never opens
// again, and no replay reaches the handler, holds a player or is heard.
TEST_F(AbuseTest, ARecordedJoinReplayedIsEndedAtItsConfirmationWithOrWithoutAPassword)
{
    constexpr int replays = 20;
    for (const char16_t* password : {static_cast<const char16_t*>(nullptr), u"open sesame"}) {
        SCOPED_TRACE(password != nullptr ? "with a password" : "without a password");
        Host host(TestApplication, u"chat", 0, password);
        ASSERT_EQ(host.hosted, S_OK);
        const wire::EnumResponse answer = HostAnswer();
        const platform::dplay::PasswordKey key =
            password != nullptr ? platform::dplay::password_key(password, answer.instance) : nullptr;
        std::vector<std::byte> recorded;
        std::vector<std::byte> first_reply;
        {
            RawTcp real(static_cast<std::uint16_t>(TestPortBase()));
            auto joiner = sealed::Joiner::make(answer, to_wire(TestApplication), {}, key);
            ASSERT_TRUE(joiner.has_value());
            ASSERT_TRUE(JoinRaw(real, *joiner, &recorded));
            const auto word = joiner->seal(Word("a recorded word"));
            real.Send(word);
            recorded.insert(recorded.end(), word.begin(), word.end());
            ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1));
        }
        const std::size_t request_size = wire::frame_header_size + wire::body_sizes(wire::FrameType::connect_request).max;
        const std::span<const std::byte> request(recorded.data(), request_size);
        const std::span<const std::byte> rest = std::span<const std::byte>(recorded).subspan(request_size);
        const auto unsealed_before = platform::net::drops(platform::net::Drop::frame_unsealed);
        std::vector<std::vector<std::byte>> replies;
        for (int i = 0; i < 2 * replays; ++i) {
            const bool paced = i < replays;
            RawTcp replay(static_cast<std::uint16_t>(TestPortBase()));
            ASSERT_TRUE(replay.Connected());
            if (paced) {
                replay.Send(request);
                replies.push_back(replay.Receive(sealed::reply_frame_size));
                replay.Send(rest);
            } else {
                replay.Send(recorded);
            }
            EXPECT_TRUE(replay.WaitClosed()) << i;
        }
        // The recorded confirmation fails under each reply's keys, and only it.
        EXPECT_TRUE(Grows([] { return platform::net::drops(platform::net::Drop::frame_unsealed); },
                          unsealed_before + 2 * replays - 1));
        EXPECT_EQ(platform::net::drops(platform::net::Drop::frame_unsealed), unsealed_before + 2 * replays);
        for (std::size_t i = 1; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].size(), sealed::reply_frame_size);
            EXPECT_NE(replies[i], replies[i - 1]) << "a reply again";
        }
        // The one real join and its word, and nothing of the replays.
        EXPECT_EQ(host.recorder.Count(DPN_MSGID_INDICATE_CONNECT), 1u);
        EXPECT_EQ(host.recorder.Count(DPN_MSGID_CREATE_PLAYER), 2u) << "the host's and the real one's";
        EXPECT_EQ(host.recorder.Count(DPN_MSGID_RECEIVE), 1u);
        // And the host still takes joins.
        Client late;
        ASSERT_EQ(late.Enumerate("127.0.0.1"), S_OK);
        std::u16string text = password != nullptr ? password : u"";
        DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
        desc.pwszPassword = password != nullptr ? text.data() : nullptr;
        ASSERT_FALSE(late.recorder.Hosts().empty());
        EXPECT_EQ(late.client->Connect(&desc, late.recorder.Hosts().front(), late.device, nullptr, nullptr, nullptr, 0,
                                       nullptr, nullptr, DPNCONNECT_SYNC),
                  S_OK);
    }
}

}  // namespace
}  // namespace nettest
