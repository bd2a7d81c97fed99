// The joining side's session over a fake transport and clock: Connect's
// answers, the host's words and goodbye, and the silence after which a
// client takes its host for gone, with no socket and no real time waited for.
#include "dplay/machines/enum_schedule.h"
#include "dplay/machines/session_keys.h"
#include "dplay/machines/session_timing.h"
#include "dplay/session/client_session.h"
#include "fake_transport.h"
#include "recorded_handler.h"
#include "session_machine_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace platform::dplay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr DPNID host_player = 0x00200001;

wire::Frame word_frame(std::byte first)
{
    const std::byte bytes[]{first, std::byte{'!'}};
    const std::span<const std::byte> pieces[]{bytes};
    return wire::make_data_frame(pieces);
}

class JoiningRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host answers Connect's question for its key; the fake
        // connection passes frames in the clear.
        transport_.answer_queries(host_answer());
        session_ = ClientSession::create(&Handler::handle, &handler_, transport_);
    }

    void TearDown() override
    {
        if (session_) {
            session_->close();
        }
    }

    wire::EnumResponse host_answer() const
    {
        wire::EnumResponse answer;
        answer.instance = to_wire(instance);
        answer.application = to_wire(app);
        answer.host_key = host_keys_->public_key;
        return answer;
    }

    // Connect on a thread of its own, as the application's would block;
    // the test plays the host meanwhile.
    std::future<HRESULT> start_connect()
    {
        return std::async(std::launch::async, [this] {
            JoinRequest request;
            request.application = app;
            request.where.hostname = "198.18.0.1";
            return session_->connect(request);
        });
    }

    // The host's reply to the request `host` has been sent.
    void reply(FakeConnection& host)
    {
        ASSERT_TRUE(eventually([&] { return count_of(host.sent(), wire::FrameType::connect_request) == 1; }));
        wire::ConnectRequest request;
        ASSERT_EQ(wire::decode(host.sent().front().view().subspan(wire::frame_header_size), request), wire::Check::ok);
        host.receive(wire::make_frame(answer_join(*host_keys_, {}, request, nullptr).reply), transport_.now());
    }

    // Joined: the host took the request, replied, and admitted it once
    // confirmed.
    std::shared_ptr<FakeConnection> join()
    {
        auto connect = start_connect();
        auto host = transport_.accept_connect();
        EXPECT_NE(host, nullptr);
        EXPECT_FALSE(host->keyed()) << "no keys before the reply";
        reply(*host);
        EXPECT_TRUE(eventually([&] { return count_of(host->sent(), wire::FrameType::connect_confirm) == 1; }));
        // The confirmation, and all after it, sealed with the reply's keys.
        EXPECT_TRUE(host->keyed());
        host->receive(wire::make_frame(wire::ConnectAccept{7, host_player, to_wire(instance)}), transport_.now());
        EXPECT_EQ(connect.get(), S_OK);
        return host;
    }

    static std::size_t count_of(const std::vector<wire::Frame>& frames, wire::FrameType type)
    {
        return static_cast<std::size_t>(
            std::count_if(frames.begin(), frames.end(), [&](const wire::Frame& f) { return type_of(f) == type; }));
    }

    const std::shared_ptr<const KeyPair> host_keys_ = make_host_key_pair();
    FakeTransport transport_;
    Handler handler_;
    std::shared_ptr<ClientSession> session_;
    const SessionTiming timing_ = session_timing();
};

TEST_F(JoiningRules, ConnectReturnsWhatTheHostAnswered)
{
    struct Case {
        const char* name;
        std::optional<wire::Frame> answer;  // none: the host ends the stream
        HRESULT result;
        Ended connection;
        bool replied;  // the host's reply came first
    } cases[] = {
        {"refused, the session is full", wire::make_frame(wire::ConnectReject{DPNERR_SESSIONFULL}), DPNERR_SESSIONFULL,
         Ended::gracefully, true},
        {"refused before the reply", wire::make_frame(wire::ConnectReject{DPNERR_INVALIDAPPLICATION}),
         DPNERR_INVALIDAPPLICATION, Ended::gracefully, false},
        // A first message made for a key this host does not hold.
        {"refused as not the host", wire::make_frame(wire::ConnectReject{DPNERR_NOTHOST}), DPNERR_NOTHOST,
         Ended::gracefully, false},
        {"ended without an answer", std::nullopt, DPNERR_NORESPONSE, Ended::aborted, true},
        {"a word before any answer", word_frame(std::byte{'x'}), DPNERR_NORESPONSE, Ended::aborted, true},
        // Only the host that holds the answer's key can reply.
        {"a reply from another host", wire::make_frame(wire::ConnectReply{}), DPNERR_NORESPONSE, Ended::aborted,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto connect = start_connect();
        auto host = transport_.accept_connect();
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(eventually([&] { return count_of(host->sent(), wire::FrameType::connect_request) == 1; }));
        if (c.replied) {
            reply(*host);
            ASSERT_TRUE(eventually([&] { return count_of(host->sent(), wire::FrameType::connect_confirm) == 1; }));
        }
        if (c.answer) {
            host->receive(*c.answer, transport_.now());
        } else {
            host->peer_ends();
        }
        EXPECT_EQ(connect.get(), c.result);
        transport_.settle();
        EXPECT_EQ(host->ended(), c.connection);
    }
    // Nothing of a join that failed reached the handler.
    EXPECT_TRUE(handler_.ids().empty());
}

// A Connect that has no answer to take the host's key from asks for it as an
// EnumHosts that leaves its time-out to the layer would: a host that answers
// none of the default rounds (busy with its own player, or far) is asked
// again, and joined.
TEST_F(JoiningRules, ConnectAsksAHostSlowToAnswerAsPatientlyAsEnumHosts)
{
    transport_.answer_queries(host_answer(), timing_.enum_count);
    auto connect = start_connect();
    const auto asked = [&](std::size_t n) { return eventually([&] { return transport_.answers().size() >= n; }); };
    // Round by round on the clock, past the end of the default window.
    for (DWORD round = 1; round < timing_.enum_count; ++round) {
        ASSERT_TRUE(asked(round));
        transport_.advance(timing_.enum_retry_interval);
    }
    ASSERT_TRUE(asked(timing_.enum_count));
    transport_.advance(patient_round_interval);
    ASSERT_TRUE(asked(timing_.enum_count + 1)) << "no question after the default window";

    auto host = transport_.accept_connect();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(eventually([&] { return count_of(host->sent(), wire::FrameType::connect_request) == 1; }));
    reply(*host);
    ASSERT_TRUE(eventually([&] { return count_of(host->sent(), wire::FrameType::connect_confirm) == 1; }));
    host->receive(wire::make_frame(wire::ConnectAccept{7, host_player, to_wire(instance)}), transport_.now());
    EXPECT_EQ(connect.get(), S_OK);
}

TEST_F(JoiningRules, TheHostsWordsArriveInOrderAndItsGoodbyeEndsTheSession)
{
    auto host = join();
    for (char ch : {'a', 'b', 'c'}) {
        host->receive(word_frame(std::byte(ch)), transport_.now());
    }
    host->receive(wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION}), transport_.now());
    host->peer_ends();
    ASSERT_TRUE(handler_.wait_count(DPN_MSGID_TERMINATE_SESSION, 1));

    std::vector<std::byte> words;
    for (const Call& call : handler_.of(DPN_MSGID_RECEIVE)) {
        EXPECT_EQ(call.player, host_player);
        words.push_back(call.first);
    }
    EXPECT_EQ(words, (std::vector{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}}));
    EXPECT_EQ(handler_.ids().back(), static_cast<DWORD>(DPN_MSGID_TERMINATE_SESSION));
    EXPECT_EQ(handler_.of(DPN_MSGID_TERMINATE_SESSION).front().result, DPNERR_HOSTTERMINATEDSESSION);
    EXPECT_EQ(session_->send(word_frame(std::byte{'z'})), DPNERR_NOCONNECTION);
}

TEST_F(JoiningRules, AHostHeardFromWithinTheSilenceIsKeptAndOneSilentLongerIsEnded)
{
    auto host = join();

    // A keepalive is as good as a word.
    transport_.advance(timing_.silence_timeout - 1ms);
    host->receive(wire::make_keepalive_frame(), transport_.now());
    transport_.advance(timing_.silence_timeout);
    transport_.tick();
    transport_.settle();
    EXPECT_EQ(host->ended(), Ended::no);

    transport_.advance(1ms + 1ms);
    transport_.tick();
    ASSERT_TRUE(handler_.wait_count(DPN_MSGID_TERMINATE_SESSION, 1));
    EXPECT_EQ(host->ended(), Ended::aborted);
    EXPECT_EQ(host->abort_cause(), net::CloseCause::timed_out);
    EXPECT_EQ(handler_.of(DPN_MSGID_TERMINATE_SESSION).front().result, DPNERR_TIMEDOUT);
}

TEST_F(JoiningRules, AHostWhoseWordsWaitUnreadIsNeverTakenForSilent)
{
    auto host = join();
    handler_.set_hold_words(true);
    // Enough to pass the lane's mark, so that the connection is paused.
    for (int i = 0; i < 6; ++i) {
        const std::vector<std::byte> big(wire::max_data_size, std::byte(i));
        const std::span<const std::byte> pieces[]{big};
        host->receive(wire::make_data_frame(pieces), transport_.now());
    }
    ASSERT_TRUE(host->paused());
    transport_.advance(timing_.silence_timeout * 2);
    transport_.tick();
    transport_.settle();
    EXPECT_EQ(host->ended(), Ended::no);
    handler_.set_hold_words(false);
    ASSERT_TRUE(handler_.wait_count(DPN_MSGID_RECEIVE, 6));
    EXPECT_TRUE(handler_.of(DPN_MSGID_TERMINATE_SESSION).empty());
}

}  // namespace
}  // namespace platform::dplay
