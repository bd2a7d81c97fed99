// The host's session over a fake transport and clock: the rules that hang on
// time (a handshake's deadline, a quiet player's keepalive) and on what the
// session sends to whom, with no socket opened and no real time waited for.
#include "dplay/machines/session_bounds.h"
#include "dplay/machines/session_timing.h"
#include "dplay/session/server_session.h"
#include "fake_transport.h"
#include "recorded_handler.h"
#include "sealed_peer.h"
#include "session_machine_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <vector>

namespace platform::dplay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::vector<wire::FrameType> types_of(const std::vector<wire::Frame>& frames)
{
    std::vector<wire::FrameType> out;
    for (const auto& f : frames) {
        out.push_back(type_of(f));
    }
    return out;
}

std::size_t count_of(const std::vector<wire::Frame>& frames, wire::FrameType type)
{
    const auto types = types_of(frames);
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

net::Endpoint client(std::uint16_t port) { return net::Endpoint::v4({198, 18, 0, 2}, port); }

std::vector<std::byte> query_bytes(std::uint64_t nonce)
{
    std::vector<std::byte> out(wire::enum_query_size);
    wire::encode(wire::EnumQuery{nonce, to_wire(app)}, out);
    return out;
}

class HostingRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        session_ = ServerSession::create(&Handler::handle, &handler_, transport_);
        HostRequest request;
        request.session.application = app;
        request.session.max_players = 8;
        request.session.name = u"rules";
        ASSERT_EQ(session_->host(request), S_OK);
        // Serving starts once the host's own player is created.
        ASSERT_TRUE(handler_.wait_count(DPN_MSGID_CREATE_PLAYER, 1));
        ASSERT_TRUE(eventually([&] { return transport_.serving(); }));
        // What a client learns first: the host's key, from its answer.
        const auto query = query_bytes(1);
        transport_.query(query, client(1));
        ASSERT_TRUE(handler_.wait_count(DPN_MSGID_ENUM_HOSTS_QUERY, 1));
        ASSERT_TRUE(eventually([&] { return !transport_.answers().empty(); }));
        answer_ = wire::decode_datagram(transport_.answers().front().bytes).response;
    }

    void TearDown() override
    {
        if (session_) {
            session_->close();
        }
    }

    // A connection that asks to join with `request` at once and is
    // replied to.
    std::shared_ptr<FakeConnection> ask(std::uint16_t port, const wire::ConnectRequest& request)
    {
        auto c = transport_.connect(client(port));
        EXPECT_NE(c, nullptr);
        c->receive(wire::make_frame(request), transport_.now());
        EXPECT_TRUE(eventually([&] { return count_of(c->sent(), wire::FrameType::connect_reply) == 1; }));
        // Its confirmation, and all after the reply, sealed with the keys
        // the reply gave.
        EXPECT_TRUE(c->keyed());
        return c;
    }

    // A client that asks to join at once, confirms, and is admitted.
    std::shared_ptr<FakeConnection> join(std::uint16_t port)
    {
        const std::size_t created = created_count() + 1;
        auto joiner = sealed::Joiner::make(answer_, to_wire(app));
        EXPECT_TRUE(joiner.has_value());
        auto c = ask(port, joiner->request());
        // The fake passes frames as the connection would hand them on, opened.
        c->receive(wire::make_confirm_frame(), transport_.now());
        EXPECT_TRUE(handler_.wait_count(DPN_MSGID_CREATE_PLAYER, created));
        EXPECT_TRUE(eventually([&] { return count_of(c->sent(), wire::FrameType::connect_accept) == 1; }));
        return c;
    }

    std::size_t created_count() { return handler_.of(DPN_MSGID_CREATE_PLAYER).size(); }

    FakeTransport transport_;
    Handler handler_;
    std::shared_ptr<ServerSession> session_;
    wire::EnumResponse answer_;
    const SessionTiming timing_ = session_timing();
};

TEST_F(HostingRules, AJoinIsIndicatedCreatedAndDestroyedInThatOrder)
{
    auto c = join(40000);
    // As a client leaves: its goodbye, then its end of the stream.
    c->receive(wire::make_frame(wire::Disconnect{S_OK}), transport_.now());
    c->peer_ends(net::CloseCause::peer_closed);
    ASSERT_TRUE(handler_.wait_count(DPN_MSGID_DESTROY_PLAYER, 1));

    std::lock_guard lock(handler_.mutex);
    std::vector<DWORD> ids;
    for (const Call& call : handler_.calls) {
        ids.push_back(call.id);
    }
    // The host's own player, the query that gave the client its key, then
    // the join.
    EXPECT_EQ(ids, (std::vector<DWORD>{DPN_MSGID_CREATE_PLAYER, DPN_MSGID_ENUM_HOSTS_QUERY, DPN_MSGID_INDICATE_CONNECT,
                                       DPN_MSGID_CREATE_PLAYER, DPN_MSGID_DESTROY_PLAYER}));
    EXPECT_EQ(handler_.calls[4].player, handler_.calls[3].player);
    EXPECT_EQ(handler_.calls[4].reason, static_cast<DWORD>(DPNDESTROYPLAYERREASON_NORMAL));
    EXPECT_EQ(types_of(c->sent()), (std::vector{wire::FrameType::connect_reply, wire::FrameType::connect_accept}));
}

// A recorded request sent again: each connection gets a reply, none is
// confirmed, and each is ended at the handshake's deadline as one that
// never asked, with nothing of it heard by the handler.
TEST_F(HostingRules, ARequestNeverConfirmedEndsAtTheHandshakesDeadline)
{
    const auto recorded = sealed::Joiner::make(answer_, to_wire(app))->request();
    auto first = ask(40010, recorded);
    auto again = ask(40011, recorded);
    transport_.advance(timing_.handshake_timeout - 1ms);
    transport_.tick();
    transport_.settle();
    EXPECT_EQ(first->ended(), Ended::no);
    transport_.advance(2ms);
    transport_.tick();
    transport_.settle();
    for (const auto& c : {first, again}) {
        EXPECT_EQ(c->ended(), Ended::aborted);
        EXPECT_EQ(c->abort_cause(), net::CloseCause::timed_out);
        EXPECT_EQ(types_of(c->sent()), std::vector{wire::FrameType::connect_reply});
    }
    EXPECT_TRUE(handler_.of(DPN_MSGID_INDICATE_CONNECT).empty());
}

TEST_F(HostingRules, AHandshakeThatNeverAsksEndsAtItsDeadlineAndNoSooner)
{
    auto silent = transport_.connect(client(40001));
    ASSERT_NE(silent, nullptr);

    transport_.advance(timing_.handshake_timeout - 1ms);
    transport_.tick();
    transport_.settle();
    EXPECT_EQ(silent->ended(), Ended::no);
    // A join that asks in time is not held to the deadline.
    auto player = join(40002);

    transport_.advance(2ms);
    transport_.tick();
    transport_.settle();
    EXPECT_EQ(silent->ended(), Ended::aborted);
    EXPECT_EQ(silent->abort_cause(), net::CloseCause::timed_out);
    EXPECT_TRUE(silent->sent().empty());
    EXPECT_EQ(player->ended(), Ended::no);
    // Only the join that asked reached the handler.
    EXPECT_EQ(handler_.of(DPN_MSGID_INDICATE_CONNECT).size(), 1u);
}

TEST_F(HostingRules, AKeepaliveGoesOnlyToPlayersNothingReachedForTheInterval)
{
    auto c = join(40003);
    const auto keepalives = [&] { return count_of(c->sent(), wire::FrameType::keepalive); };

    transport_.advance(timing_.keepalive_interval);
    transport_.tick();
    EXPECT_EQ(keepalives(), 1u);

    // A word to everybody is as good as a keepalive for the next interval.
    const std::byte word[]{std::byte{'h'}, std::byte{'i'}};
    const std::span<const std::byte> pieces[]{word};
    ASSERT_EQ(session_->send_to(DPNID_ALL_PLAYERS_GROUP, wire::make_data_frame(pieces), false), S_OK);
    transport_.advance(timing_.keepalive_interval - 1ms);
    transport_.tick();
    EXPECT_EQ(keepalives(), 1u);

    transport_.advance(1ms);
    transport_.tick();
    EXPECT_EQ(keepalives(), 2u);
    EXPECT_EQ(count_of(c->sent(), wire::FrameType::data), 1u);
}

TEST_F(HostingRules, ClosingSaysGoodbyeToEachPlayerAndEndsEveryPlayerWithTheHostsOwn)
{
    auto a = join(40004);
    auto b = join(40005);
    session_->close();
    session_.reset();

    for (const auto& c : {a, b}) {
        EXPECT_EQ(types_of(c->sent()).back(), wire::FrameType::disconnect);
        EXPECT_EQ(c->ended(), Ended::gracefully);
    }
    // Close returns once every handler call has run: each player created
    // is destroyed, the host's own (created first) among them.
    std::lock_guard lock(handler_.mutex);
    std::multiset<DPNID> created;
    std::multiset<DPNID> destroyed;
    for (const Call& call : handler_.calls) {
        if (call.id == DPN_MSGID_CREATE_PLAYER) {
            created.insert(call.player);
        } else if (call.id == DPN_MSGID_DESTROY_PLAYER) {
            EXPECT_EQ(call.reason, static_cast<DWORD>(DPNDESTROYPLAYERREASON_SESSIONTERMINATED));
            destroyed.insert(call.player);
        }
    }
    EXPECT_EQ(created.size(), 3u);
    EXPECT_EQ(destroyed, created);
}

// Close returns only once every word taken from a player has reached the
// handler: the one the handler holds, and those queued behind it.
TEST_F(HostingRules, CloseHandsOutEveryWordTakenBeforeItReturns)
{
    auto c = join(40007);
    handler_.set_hold_words(true);
    for (int i = 0; i < 3; ++i) {
        const std::byte word[]{std::byte(i)};
        const std::span<const std::byte> pieces[]{word};
        c->receive(wire::make_data_frame(pieces), transport_.now());
    }
    ASSERT_TRUE(handler_.wait_count(DPN_MSGID_RECEIVE, 1));
    auto closed = std::async(std::launch::async, [this] { session_->close(); });
    EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout) << "Close returned with a handler call running";
    handler_.set_hold_words(false);
    closed.get();
    session_.reset();
    std::vector<std::byte> order;
    for (const Call& call : handler_.of(DPN_MSGID_RECEIVE)) {
        order.push_back(call.first);
    }
    EXPECT_EQ(order, (std::vector{std::byte{0}, std::byte{1}, std::byte{2}}));
}

TEST_F(HostingRules, WordsPastALanesMarkWaitInTheirConnectionAndAllComeOnceInOrder)
{
    auto c = join(40006);
    handler_.set_hold_words(true);
    constexpr int words = 10;
    const std::size_t lane_mark_in_words = inbound_high_water / wire::max_data_size;
    for (int i = 0; i < words; ++i) {
        const std::vector<std::byte> word(wire::max_data_size, std::byte(i));
        const std::span<const std::byte> pieces[]{word};
        c->receive(wire::make_data_frame(pieces), transport_.now());
    }
    // The first word is in the handler, the lane holds up to its mark, and
    // the rest wait unread in the connection.
    EXPECT_TRUE(c->paused());
    EXPECT_TRUE(c->bytes_waiting());
    EXPECT_TRUE(handler_.wait_count(DPN_MSGID_RECEIVE, 1));
    EXPECT_LE(handler_.of(DPN_MSGID_RECEIVE).size(), 1 + lane_mark_in_words);

    handler_.set_hold_words(false);
    ASSERT_TRUE(handler_.wait_count(DPN_MSGID_RECEIVE, words));
    transport_.settle();
    EXPECT_FALSE(c->paused());
    std::vector<std::byte> order;
    for (const Call& call : handler_.of(DPN_MSGID_RECEIVE)) {
        order.push_back(call.first);
    }
    std::vector<std::byte> expected;
    for (int i = 0; i < words; ++i) {
        expected.push_back(std::byte(i));
    }
    EXPECT_EQ(order, expected);
}


// What a query is answered with: whether at all (the handler decides), the
// players counted with the host's own, and whether the host says it is
// alone in the port range (no other port of it held on the machine).
TEST(HostingRulesDiscovery, AQueryIsAnsweredAsTheHandlerAndTheMachineSay)
{
    const PortRange range = host_port_range();
    struct Case {
        const char* name;
        HRESULT handler_answer;
        bool other_port_held;
        bool answered;
        bool alone;
    } cases[] = {
        {"answered, alone", S_OK, false, true, true},
        {"answered, another host on the machine", S_OK, true, true, false},
        {"the handler declines", DPNERR_GENERIC, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport transport;
        Handler handler;
        handler.query_answer = c.handler_answer;
        if (c.other_port_held) {
            transport.hold_port(static_cast<std::uint16_t>(range.first + 3));
        }
        auto session = ServerSession::create(&Handler::handle, &handler, transport);
        HostRequest request;
        request.session.application = app;
        request.session.max_players = 8;
        ASSERT_EQ(session->host(request), S_OK);
        ASSERT_TRUE(handler.wait_count(DPN_MSGID_CREATE_PLAYER, 1));

        ASSERT_TRUE(eventually([&] { return transport.serving(); }));

        const auto query = query_bytes(77);
        transport.query(query, client(5000));
        ASSERT_TRUE(handler.wait_count(DPN_MSGID_ENUM_HOSTS_QUERY, 1));
        // The answer goes out after the handler returns, unless the session
        // is closing by then; close returns once the handler's task is done.
        if (c.answered) {
            EXPECT_TRUE(eventually([&] { return !transport.answers().empty(); }));
        }
        session->close();

        const auto answers = transport.answers();
        ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(answers[0].to, client(5000));
            EXPECT_LE(answers[0].bytes.size(), query.size());
            const wire::DecodedDatagram d = wire::decode_datagram(answers[0].bytes);
            ASSERT_EQ(d.type, wire::DatagramType::enum_response);
            EXPECT_EQ(d.response.nonce, 77u);
            EXPECT_EQ(d.response.current_players, 1u);
            EXPECT_EQ(d.response.session_port, range.first);
            EXPECT_EQ(d.response.alone_here, c.alone);
        }
    }
}

}  // namespace
}  // namespace platform::dplay
