// The host's admission machine without sockets, threads or sleeps: each row
// takes a connection to a state, gives it one event and states the state it
// is left in and what the step did.
#include "session_machine_support.h"

#include <gtest/gtest.h>

#include <deque>

namespace platform::dplay {
namespace {

using namespace testing;
namespace ev = admission_event;
using Words = std::vector<std::string>;
using net::CloseCause;

constexpr auto t0 = Clock::time_point{} + std::chrono::hours(1);
constexpr auto handshake_timeout = std::chrono::milliseconds(5000);

// A join request as a joining side makes it from the host's answer.
std::vector<std::byte> request_body(const GUID& application, const GUID& inst = GUID_NULL)
{
    return body_of(wire::make_frame(joiner(application, inst).request()));
}

// A connection whose socket may hold bytes its first read did not find.
struct TestPeer : PeerRecord {
    bool waiting = false;
    bool request_waiting() const override { return waiting; }
};

class AdmissionTest : public ::testing::Test {
protected:
    void host(ConnectionCaps caps = {8, 8, 100}, DWORD max_players = 0, const PasswordKey& password = {})
    {
        machine = Admission{};
        peers.clear();
        HostedSession session;
        session.application = app;
        session.instance = instance;
        session.max_players = max_players;
        session.keys = host_keys();
        session.password = password;
        machine.start(session, 0x00200001, caps, handshake_timeout);
    }

    // A connection that arrives and, when `quiet`, whose first read finds
    // nothing; `words` gets what its arrival did. When `waiting`, bytes come
    // to its socket right after that read.
    PeerRecord* arrive(std::uint8_t source = 1, Clock::time_point at = t0, Words* words = nullptr, bool quiet = true,
                       bool waiting = false)
    {
        TestPeer& p = peers.emplace_back();
        p.waiting = waiting;
        p.source = net::Endpoint::v4({10, 0, 0, source}, 0);
        const auto r = machine.step(&p, ev::Accepted{at});
        if (words != nullptr) {
            *words = describe_all(r.effects);
        }
        if (quiet && r.start) {
            machine.step(&p, ev::Quiet{});
        }
        return &p;
    }

    AdmissionResult frame(PeerRecord* p, wire::FrameType type, std::span<const std::byte> body)
    {
        return machine.step(p, ev::Frame{type, body});
    }

    // The confirmation as the connection hands it on, opened: no body.
    AdmissionResult confirm(PeerRecord* p) { return frame(p, wire::FrameType::connect_confirm, {}); }

    // A connection brought to `state` the way a real one gets there.
    PeerRecord* in_state(PeerState state)
    {
        PeerRecord* p = arrive();
        const auto request = request_body(app);
        if (state == PeerState::handshake) {
            return p;
        }
        frame(p, wire::FrameType::connect_request, request);
        if (state == PeerState::confirming) {
            return p;
        }
        confirm(p);
        if (state == PeerState::indicating) {
            return p;
        }
        machine.step(p, ev::Decided{S_OK, true, nullptr});
        EXPECT_EQ(p->state(), PeerState::player);
        return p;
    }

    Admission machine;
    std::deque<TestPeer> peers;
};

TEST_F(AdmissionTest, EachStateTakesWhatItMayAndEndsOnAnythingElse)
{
    const auto good = request_body(app);
    const auto wrong_app = request_body(other_app);
    const auto wrong_instance = request_body(app, other_app);
    const auto right_instance = request_body(app, instance);
    const std::vector<std::byte> short_body(5);
    const auto goodbye = body_of(wire::make_frame(wire::Disconnect{S_OK}));
    const auto data = body_of(wire::make_data_frame(std::vector{std::span<const std::byte>(short_body)}));
    const std::string invalid_app = "reject(" + hresult_word(DPNERR_INVALIDAPPLICATION) + ")";
    const std::string invalid_instance = "reject(" + hresult_word(DPNERR_INVALIDINSTANCE) + ")";

    struct Case {
        const char* name;
        PeerState from;
        wire::FrameType type;
        std::span<const std::byte> body;
        PeerState to;
        Words effects;
        bool reading;
    };
    const Case cases[] = {
        {"join request", PeerState::handshake, wire::FrameType::connect_request, good, PeerState::confirming,
         {"send:reply", "set_keys"}, true},
        {"join naming this instance", PeerState::handshake, wire::FrameType::connect_request, right_instance,
         PeerState::confirming, {"send:reply", "set_keys"}, true},
        {"join for another application", PeerState::handshake, wire::FrameType::connect_request, wrong_app,
         PeerState::gone, {"close_gracefully:" + invalid_app}, false},
        {"join for another instance", PeerState::handshake, wire::FrameType::connect_request, wrong_instance,
         PeerState::gone, {"close_gracefully:" + invalid_instance}, false},
        {"join request cut short", PeerState::handshake, wire::FrameType::connect_request, short_body,
         PeerState::handshake, {"count_drop:body_malformed", "abort:bad_frame"}, false},
        {"words before joining", PeerState::handshake, wire::FrameType::data, data, PeerState::handshake,
         {"count_drop:frame_out_of_state", "abort:bad_frame"}, false},
        {"a confirmation before any request", PeerState::handshake, wire::FrameType::connect_confirm, {},
         PeerState::handshake, {"count_drop:frame_out_of_state", "abort:bad_frame"}, false},
        {"the join confirmed", PeerState::confirming, wire::FrameType::connect_confirm, {}, PeerState::indicating,
         {"indicate"}, true},
        {"words before the confirmation", PeerState::confirming, wire::FrameType::data, data,
         PeerState::confirming, {"count_drop:frame_out_of_state", "abort:bad_frame"}, false},
        {"a second request", PeerState::confirming, wire::FrameType::connect_request, good, PeerState::confirming,
         {"count_drop:frame_out_of_state", "abort:bad_frame"}, false},
        {"words while the handler decides", PeerState::indicating, wire::FrameType::data, data,
         PeerState::indicating, {"count_drop:frame_out_of_state", "abort:bad_frame"}, false},
        {"a player's words", PeerState::player, wire::FrameType::data, data, PeerState::player, {"deliver"}, true},
        {"a player's keepalive", PeerState::player, wire::FrameType::keepalive, {}, PeerState::player, {}, true},
        {"a player leaves", PeerState::player, wire::FrameType::disconnect, goodbye, PeerState::player, {"close_gracefully"},
         false},
        {"a player's goodbye cut short", PeerState::player, wire::FrameType::disconnect, short_body,
         PeerState::player, {"count_drop:body_malformed", "abort:bad_frame"}, false},
        {"a player asks to join again", PeerState::player, wire::FrameType::connect_request, good, PeerState::player,
         {"count_drop:frame_out_of_state", "abort:bad_frame"}, false},
        {"a player sends a host's frame", PeerState::player, wire::FrameType::connect_accept, good,
         PeerState::player, {"count_drop:frame_out_of_state", "abort:bad_frame"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host();
        PeerRecord* p = in_state(c.from);
        const auto r = frame(p, c.type, c.body);
        EXPECT_EQ(p->state(), c.to);
        EXPECT_EQ(describe_all(r.effects), c.effects);
        EXPECT_EQ(r.keep_reading, c.reading);
        // Whatever comes after its end was asked for changes nothing.
        if (!c.reading) {
            const auto after = frame(p, wire::FrameType::data, data);
            EXPECT_TRUE(after.effects.items().empty());
            EXPECT_FALSE(after.keep_reading);
        }
    }
}

TEST_F(AdmissionTest, AJoinIsAnsweredOnlyWhenItsFirstMessageOpensForThisHostsKeyAndPassword)
{
    // The password hash is slow by design: each is made once.
    static const PasswordKey password = password_key(u"open sesame", to_wire(instance));
    static const PasswordKey wrong_password = password_key(u"open sesame!", to_wire(instance));
    const wire::PublicKey other_host = make_host_key_pair()->public_key;
    const std::string invalid_password = "close_gracefully:reject(" + hresult_word(DPNERR_INVALIDPASSWORD) + ")";
    const std::string not_host = "close_gracefully:reject(" + hresult_word(DPNERR_NOTHOST) + ")";
    const Words answered{"send:reply", "set_keys"};
    const Words unopened{"count_drop:handshake_unopened", not_host};

    enum class Change { none, zero_key, tag_changed, instance_changed };
    struct Case {
        const char* name;
        bool requires_password;
        const PasswordKey* given;         // what the joining side made its message with
        const wire::PublicKey* host_key;  // the key it made it for; null: this host's
        Change change;                    // to the request as made
        Words effects;
        PeerState to;
    };
    const Case cases[] = {
        {"made for this host", false, nullptr, nullptr, Change::none, answered, PeerState::confirming},
        // A point whose exchange anyone could predict.
        {"an ephemeral of all zeros", false, nullptr, nullptr, Change::zero_key, unopened, PeerState::gone},
        {"made for another host's key", false, nullptr, &other_host, Change::none, unopened, PeerState::gone},
        {"its tag changed on the way", false, nullptr, nullptr, Change::tag_changed, unopened, PeerState::gone},
        // The clear fields are bound too: naming this instance instead of
        // any is another prologue.
        {"its instance rewritten on the way", false, nullptr, nullptr, Change::instance_changed, unopened,
         PeerState::gone},
        {"a password where none is asked", false, &password, nullptr, Change::none, unopened, PeerState::gone},
        {"the session's password", true, &password, nullptr, Change::none, answered, PeerState::confirming},
        // With a password, a message that fails is most likely the password:
        // the joining side is told, so the user can mend it.
        {"no password", true, nullptr, nullptr, Change::none, {"count_drop:handshake_unopened", invalid_password}, PeerState::gone},
        {"a wrong password", true, &wrong_password, nullptr, Change::none, {"count_drop:handshake_unopened", invalid_password},
         PeerState::gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host({8, 8, 100}, 0, c.requires_password ? password : PasswordKey{});
        sealed::Joiner client = joiner(app, GUID_NULL, c.given != nullptr ? *c.given : PasswordKey{},
                                       c.host_key != nullptr ? *c.host_key : host_keys()->public_key);
        wire::ConnectRequest request = client.request();
        if (c.change == Change::zero_key) {
            std::fill(request.message.begin(), request.message.begin() + wire::public_key_size, std::byte{0});
        } else if (c.change == Change::tag_changed) {
            request.message.back() ^= std::byte{1};
        } else if (c.change == Change::instance_changed) {
            request.instance = to_wire(instance);
        }
        PeerRecord* p = arrive();
        const auto r = frame(p, wire::FrameType::connect_request, body_of(wire::make_frame(request)));
        EXPECT_EQ(p->state(), c.to);
        EXPECT_EQ(describe_all(r.effects), c.effects);
        EXPECT_EQ(r.keep_reading, c.to == PeerState::confirming);
        if (c.to == PeerState::confirming) {
            // The reply gives the joining side the keys set here: each side
            // opens what the other seals, the confirmation first.
            const auto& keys = r.effects.items()[1].keys;
            ASSERT_NE(keys, nullptr);
            sealed::Ends host_side(*keys);
            const auto confirmation = client.confirm(sealed::bytes_of(*r.effects.items()[0].frame));
            ASSERT_TRUE(confirmation.has_value());
            EXPECT_EQ(host_side.open(*confirmation), std::vector<std::byte>{});
            const wire::Frame accept = wire::make_frame(wire::ConnectAccept{2, 1, to_wire(instance)});
            EXPECT_EQ(client.open(host_side.seal(accept)), body_of(accept));
            const std::vector<std::byte> word(3, std::byte{'x'});
            const std::span<const std::byte> pieces[]{word};
            EXPECT_EQ(host_side.open(client.seal(wire::make_data_frame(pieces))), word);
        }
        // Whatever it was left in, its end leaves nothing of it behind.
        machine.step(p, ev::Closed{CloseCause::peer_closed});
        EXPECT_EQ(machine.live_connections(), 0u);
        EXPECT_EQ(machine.handshakes(), 0u);
        EXPECT_EQ(machine.deciding(), 0u);
    }
}

TEST_F(AdmissionTest, ARequestAnsweredHoldsOnlyAHandshakeUntilItsConfirmation)
{
    // One recorded request sent again and again from one address: each
    // gets a reply of its own and none goes further, each counts as a
    // quiet handshake of its source, and the rest time out as handshakes.
    host({8, 2, 10});
    const auto recorded = request_body(app);
    std::vector<PeerRecord*> replays;
    std::vector<std::vector<std::byte>> replies;
    std::vector<Words> steps;
    for (int i = 0; i < 3; ++i) {
        PeerRecord* p = arrive(1, t0, nullptr, false);
        const auto r = frame(p, wire::FrameType::connect_request, recorded);
        steps.push_back(describe_all(r.effects));
        replies.push_back(sealed::bytes_of(*r.effects.items()[0].frame));
        replays.push_back(p);
    }
    for (const Words& step : steps) {
        EXPECT_EQ(step, (Words{"send:reply", "set_keys"}));
    }
    EXPECT_NE(replies[0], replies[1]) << "every reply has an ephemeral of its own";
    // The third's arrival pushed out the oldest: two were its source's share.
    EXPECT_EQ(replays[0]->state(), PeerState::gone);
    EXPECT_EQ(machine.handshakes(), 2u);
    EXPECT_EQ(machine.deciding(), 0u);
    const auto tick = t0 + handshake_timeout + std::chrono::seconds(1);
    EXPECT_EQ(describe_all(machine.step(nullptr, ev::Tick{tick}).effects),
              (Words{"count_drop:handshake_timed_out", "abort:timed_out", "count_drop:handshake_timed_out", "abort:timed_out"}));
    EXPECT_EQ(machine.players(), 0u);
}

TEST_F(AdmissionTest, TheHandlersAnswerDecidesTheJoin)
{
    struct Case {
        const char* name;
        HRESULT answer;
        bool addressed;
        DWORD max_players;
        PeerState to;
        Words effects;
    };
    const std::string rejected = "close_gracefully:reject(" + hresult_word(DPNERR_HOSTREJECTEDCONNECTION) + ")";
    const std::string no_memory = "close_gracefully:reject(" + hresult_word(DPNERR_OUTOFMEMORY) + ")";
    const Case cases[] = {
        {"taken", S_OK, true, 0, PeerState::player, {"send:accept", "add_player", "create_player"}},
        {"refused", DPNERR_HOSTREJECTEDCONNECTION, true, 0, PeerState::gone, {rejected}},
        {"any failure refuses", E_FAIL, true, 0, PeerState::gone, {rejected}},
        // The handler never saw it: the join does not happen.
        {"message not made", S_OK, false, 0, PeerState::gone, {no_memory}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host({8, 8, 100}, c.max_players);
        PeerRecord* first = in_state(PeerState::indicating);
        PeerRecord* second = in_state(PeerState::indicating);
        machine.step(first, ev::Decided{S_OK, true, nullptr});
        int context = 0;
        const auto r = machine.step(second, ev::Decided{c.answer, c.addressed, &context});
        EXPECT_EQ(second->state(), c.to);
        EXPECT_EQ(describe_all(r.effects), c.effects);
        if (c.to == PeerState::player) {
            EXPECT_EQ(r.effects.items()[2].context, &context);
            EXPECT_EQ(machine.player(second->id), second);
            EXPECT_NE(second->id, first->id);
            EXPECT_NE(second->id, machine.host_player_id());
        }
        EXPECT_EQ(machine.deciding(), 0u);
    }
}

TEST_F(AdmissionTest, AJoinAbandonedWhileTheHandlerDecidesIsTakenBack)
{
    host();
    PeerRecord* p = in_state(PeerState::indicating);
    EXPECT_TRUE(describe_all(machine.step(p, ev::Closed{CloseCause::peer_reset}).effects).empty());
    EXPECT_EQ(machine.deciding(), 0u);
    int context = 0;
    const auto taken = machine.step(p, ev::Decided{S_OK, true, &context});
    EXPECT_EQ(describe_all(taken.effects), Words{"connect_aborted"});
    EXPECT_EQ(taken.effects.items()[0].context, &context);
    EXPECT_EQ(machine.players(), 0u);

    PeerRecord* refused = in_state(PeerState::indicating);
    machine.step(refused, ev::Closed{CloseCause::peer_reset});
    EXPECT_TRUE(describe_all(machine.step(refused, ev::Decided{E_FAIL, true, nullptr}).effects).empty());
}

TEST_F(AdmissionTest, APlayersEndIsReportedOnceWithItsReason)
{
    struct Case {
        const char* name;
        bool said_goodbye;
        CloseCause cause;
        bool host_closing;
        Words effects;
    };
    const Case cases[] = {
        {"lost", false, CloseCause::peer_reset, false, {"remove_player", "destroy_player:lost"}},
        {"went silent", false, CloseCause::timed_out, false, {"remove_player", "destroy_player:lost"}},
        {"left", true, CloseCause::peer_closed, false, {"remove_player", "destroy_player:normal"}},
        {"ended here", false, CloseCause::local, false, {"remove_player", "destroy_player:normal"}},
        {"session closed", false, CloseCause::local, true,
         {"remove_player", "destroy_player:terminated", "all_closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host();
        PeerRecord* p = in_state(PeerState::player);
        if (c.said_goodbye) {
            const auto goodbye = body_of(wire::make_frame(wire::Disconnect{S_OK}));
            frame(p, wire::FrameType::disconnect, goodbye);
        }
        if (c.host_closing) {
            machine.step(nullptr, ev::Closing{});
            EXPECT_EQ(describe_all(machine.step(p, ev::Closing{}).effects), Words{"close_gracefully:goodbye"});
        }
        EXPECT_EQ(describe_all(machine.step(p, ev::Closed{c.cause}).effects), c.effects);
        EXPECT_EQ(machine.player(p->id), nullptr);
        EXPECT_EQ(machine.live_connections(), 0u);
    }
}

TEST_F(AdmissionTest, ClosingEndsEveryConnectionOnceAndTakesNoOneNew)
{
    host();
    PeerRecord* waiting = in_state(PeerState::confirming);
    PeerRecord* deciding = in_state(PeerState::indicating);
    PeerRecord* player = in_state(PeerState::player);
    EXPECT_TRUE(describe_all(machine.step(nullptr, ev::Closing{}).effects).empty());
    EXPECT_EQ(machine.live_peers().size(), 3u);
    EXPECT_EQ(describe_all(machine.step(waiting, ev::Closing{}).effects), Words{"abort:local"});
    EXPECT_EQ(describe_all(machine.step(deciding, ev::Closing{}).effects), Words{"abort:local"});
    EXPECT_EQ(describe_all(machine.step(player, ev::Closing{}).effects), Words{"close_gracefully:goodbye"});
    EXPECT_TRUE(describe_all(machine.step(player, ev::Closing{}).effects).empty());

    // A join decided during the close is refused, not made a player.
    const std::string terminated = "close_gracefully:reject(" + hresult_word(DPNERR_HOSTTERMINATEDSESSION) + ")";
    EXPECT_EQ(describe_all(machine.step(deciding, ev::Decided{S_OK, true, nullptr}).effects), Words{terminated});

    Words late;
    arrive(7, t0, &late);
    EXPECT_EQ(late, Words{"abort:local"});
    EXPECT_EQ(machine.live_connections(), 3u);
    machine.step(waiting, ev::Closed{CloseCause::local});
    machine.step(deciding, ev::Closed{CloseCause::local});
    EXPECT_EQ(describe_all(machine.step(player, ev::Closed{CloseCause::local}).effects),
              (Words{"remove_player", "destroy_player:terminated", "all_closed"}));
}

TEST_F(AdmissionTest, TablesStayWithinTheirCaps)
{
    struct Case {
        const char* name;
        ConnectionCaps caps;
        std::vector<std::uint8_t> sources;  // one arrival each, in order
        bool quiet;                         // each found silent by its first read
        Words last_effects;                 // of the last arrival
        std::size_t handshakes;
    };
    const Case cases[] = {
        {"room for all", {4, 4, 10}, {1, 2, 3, 4}, true, {}, 4},
        {"the oldest handshake makes room", {4, 4, 10}, {1, 2, 3, 4, 5}, true, {"count_drop:handshake_evicted", "abort:timed_out"},
         4},
        {"one source pushes out only its own", {8, 2, 10}, {1, 2, 1, 1}, true,
         {"count_drop:handshake_source_share", "abort:timed_out"}, 3},
        // One not yet read may be a request on its way in: nothing pushes it
        // out, and the caps hold once it has been read.
        {"not yet read, nobody is pushed out", {2, 1, 10}, {1, 1, 1}, false, {}, 3},
        // A handshake pushed out still holds its descriptor while it closes,
        // but the newcomer it made room for is let in.
        {"every slot taken, the oldest quiet one makes room", {1, 1, 1}, {1, 2, 3}, true,
         {"count_drop:handshake_evicted", "abort:timed_out"}, 1},
        // Handshakes and players together are every descriptor there is.
        {"every slot taken by connections not yet read", {1, 1, 1}, {1, 2, 3}, false,
         {"count_drop:over_capacity", "abort:local"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host(c.caps);
        Words last;
        for (std::uint8_t source : c.sources) {
            arrive(source, t0, &last, c.quiet);
        }
        EXPECT_EQ(last, c.last_effects);
        EXPECT_EQ(machine.handshakes(), c.handshakes);
        EXPECT_LE(machine.live_connections(), c.caps.connections() + evicted_allowance);
    }

    // Found quiet later, the source's oldest goes then.
    host({8, 2, 10});
    PeerRecord* first = arrive(1, t0, nullptr, false);
    arrive(1, t0, nullptr, false);
    PeerRecord* third = arrive(1, t0, nullptr, false);
    machine.step(first, ev::Quiet{});
    machine.step(third, ev::Quiet{});
    EXPECT_EQ(first->state(), PeerState::handshake) << "two quiet ones are its share";
    PeerRecord* second = &peers[1];
    EXPECT_EQ(describe_all(machine.step(second, ev::Quiet{}).effects),
              (Words{"count_drop:handshake_source_share", "abort:timed_out"}));
    EXPECT_EQ(first->state(), PeerState::gone);

    // A quiet one whose request has come since, not yet read, is spared: a
    // client a moment slower than the flood from its own address.
    host({8, 2, 10});
    PeerRecord* slow = arrive(1, t0, nullptr, true, true);
    PeerRecord* silent = arrive(1);
    Words spared;
    arrive(1, t0, &spared, false);
    EXPECT_EQ(spared, (Words{"count_drop:handshake_source_share", "abort:timed_out"}));
    EXPECT_EQ(slow->state(), PeerState::handshake);
    EXPECT_EQ(silent->state(), PeerState::gone);
    // A client answered and confirming outlasts the silent flood from its
    // own address: the flood pushes out its own first.
    host({8, 2, 10});
    PeerRecord* client = arrive(1, t0, nullptr, false);
    frame(client, wire::FrameType::connect_request, request_body(app));
    ASSERT_EQ(client->state(), PeerState::confirming);
    PeerRecord* flood = arrive(1);
    Words pushed;
    arrive(1, t0, &pushed);
    EXPECT_EQ(pushed, (Words{"count_drop:handshake_source_share", "abort:timed_out"}));
    EXPECT_EQ(flood->state(), PeerState::gone);
    EXPECT_EQ(client->state(), PeerState::confirming);
    confirm(client);
    EXPECT_EQ(client->state(), PeerState::indicating);
    // However many are spared, the connection slots hold.
    host({2, 2, 1});
    for (std::uint8_t source = 1; source <= 6; ++source) {
        arrive(source, t0, nullptr, true, true);
    }
    EXPECT_EQ(machine.live_connections(), 3u);

    // Out of descriptors, the oldest waiting handshake gives its up.
    host({4, 4, 10});
    PeerRecord* oldest = arrive(1);
    arrive(2);
    EXPECT_EQ(describe_all(machine.step(nullptr, ev::OutOfDescriptors{}).effects),
              (Words{"count_drop:handshake_evicted", "abort:timed_out"}));
    EXPECT_EQ(oldest->state(), PeerState::gone);
    EXPECT_EQ(machine.handshakes(), 1u);
}

TEST_F(AdmissionTest, OneSourceTakesNoMoreThanItsShareOfThePlayers)
{
    ConnectionCaps caps{8, 8, 100};
    caps.players_per_source = 2;
    host(caps);
    const auto request = request_body(app);
    auto join = [&](std::uint8_t source) {
        PeerRecord* p = arrive(source);
        frame(p, wire::FrameType::connect_request, request);
        confirm(p);
        if (p->state() == PeerState::indicating) {
            machine.step(p, ev::Decided{S_OK, true, nullptr});
        }
        return p;
    };
    PeerRecord* a = join(1);
    join(1);
    PeerRecord* refused = join(1);
    EXPECT_EQ(a->state(), PeerState::player);
    EXPECT_EQ(refused->state(), PeerState::gone) << "its third";
    EXPECT_EQ(join(2)->state(), PeerState::player) << "another address still joins";
    // One of its players leaves: its next one joins.
    machine.step(a, ev::Closed{CloseCause::peer_closed});
    EXPECT_EQ(join(1)->state(), PeerState::player);
}

// When the machine's descriptors are what fill the session, a newcomer from
// an address below its fair share (the player slots over the addresses
// present, its own counted) takes the slot of the newest player of the
// address furthest above its share, once its join is decided; that player
// is told the host has ended its session. Six slots in every row.
TEST_F(AdmissionTest, TheMachineFullANewcomerBelowItsShareTakesASlotFromTheAddressFurthestAboveIts)
{
    const auto request = request_body(app);
    const Words took = {"count_drop:player_ousted", "close_gracefully:goodbye", "send:accept", "add_player", "create_player"};
    const Words accepted = {"send:accept", "add_player", "create_player"};
    const Words full = {"close_gracefully:reject(" + hresult_word(DPNERR_SESSIONFULL) + ")"};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> players;  // their addresses, in the order they joined
        std::uint8_t newcomer;
        DWORD max_players;
        Words asked;    // what its confirmed join request did
        Words decided;  // and the handler's yes
        int ousted;     // which of the players gave its slot, or -1
    };
    const Case cases[] = {
        {"room left", {1, 1, 1, 1, 1}, 2, 0, {"indicate"}, accepted, -1},
        {"one address holds every slot", {1, 1, 1, 1, 1, 1}, 2, 0, {"indicate"}, took, 5},
        {"the address furthest above gives its newest", {1, 1, 2, 1, 1, 2}, 3, 0, {"indicate"}, took, 4},
        {"as far above, the one whose newest came last", {1, 1, 2, 2, 3, 3}, 4, 0, {"indicate"}, took,
         5},
        {"an address at its share is refused", {1, 1, 1, 2, 2, 2}, 1, 0, full, {}, -1},
        {"more addresses than slots: a share of none", {1, 2, 3, 4, 5, 6}, 7, 0, full, {}, -1},
        {"the application's maximum refuses as ever", {1, 1, 1, 1, 1, 1}, 2, 7, full, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host({8, 8, 6}, c.max_players);
        std::vector<PeerRecord*> players;
        for (std::uint8_t source : c.players) {
            PeerRecord* p = arrive(source);
            frame(p, wire::FrameType::connect_request, request);
            confirm(p);
            machine.step(p, ev::Decided{S_OK, true, nullptr});
            ASSERT_EQ(p->state(), PeerState::player);
            players.push_back(p);
        }
        PeerRecord* newcomer = arrive(c.newcomer);
        EXPECT_EQ(describe_all(frame(newcomer, wire::FrameType::connect_request, request).effects),
                  (Words{"send:reply", "set_keys"}));
        EXPECT_EQ(describe_all(confirm(newcomer).effects), c.asked);
        if (newcomer->state() == PeerState::indicating) {
            const auto r = machine.step(newcomer, ev::Decided{S_OK, true, nullptr});
            EXPECT_EQ(describe_all(r.effects), c.decided);
            EXPECT_EQ(newcomer->state(), PeerState::player);
        }
        for (std::size_t i = 0; i < players.size(); ++i) {
            EXPECT_EQ(players[i]->ousted, static_cast<int>(i) == c.ousted) << "player " << i;
        }
        if (c.ousted >= 0) {
            PeerRecord* gone = players[static_cast<std::size_t>(c.ousted)];
            EXPECT_EQ(describe_all(machine.step(gone, ev::Closed{CloseCause::local}).effects),
                      (Words{"remove_player", "destroy_player:host_destroyed"}));
            EXPECT_EQ(machine.players(), 6u);
        }
    }
}

// A handler's no takes nobody's slot; a player pushed out no longer counts,
// so newcomers that come while it closes take further slots, each from the
// address furthest above its share at that moment.
TEST_F(AdmissionTest, ASlotIsTakenOnlyForAJoinTheHandlerTakesAndEachNewcomerTakesOne)
{
    const auto request = request_body(app);
    host({64, 64, 12});
    std::vector<PeerRecord*> players;
    for (std::uint8_t source : {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2}) {
        PeerRecord* p = arrive(source);
        frame(p, wire::FrameType::connect_request, request);
        confirm(p);
        machine.step(p, ev::Decided{S_OK, true, nullptr});
        players.push_back(p);
    }
    PeerRecord* refused = arrive(3);
    frame(refused, wire::FrameType::connect_request, request);
    confirm(refused);
    machine.step(refused, ev::Decided{DPNERR_HOSTREJECTEDCONNECTION, true, nullptr});
    EXPECT_TRUE(std::none_of(players.begin(), players.end(), [](const PeerRecord* p) { return p->ousted; }));

    // Three newcomers from address 3, none of their victims closed yet: its
    // share is 4 of 12, and 1 gives its newest until it is down to 6.
    for (int i = 0; i < 3; ++i) {
        PeerRecord* p = arrive(3);
        frame(p, wire::FrameType::connect_request, request);
        confirm(p);
        machine.step(p, ev::Decided{S_OK, true, nullptr});
        EXPECT_EQ(p->state(), PeerState::player);
    }
    std::vector<int> ousted;
    for (std::size_t i = 0; i < players.size(); ++i) {
        if (players[i]->ousted) {
            ousted.push_back(static_cast<int>(i));
        }
    }
    EXPECT_EQ(ousted, (std::vector<int>{5, 6, 7}));
}

TEST_F(AdmissionTest, ASessionFullRefusesTheJoinRequest)
{
    host({8, 8, 100}, 2);  // the host and one player
    in_state(PeerState::player);
    PeerRecord* late = in_state(PeerState::confirming);
    EXPECT_EQ(describe_all(confirm(late).effects), Words{"close_gracefully:reject(" + hresult_word(DPNERR_SESSIONFULL) + ")"});
    // Only a join that has confirmed learns how full the session is.
    PeerRecord* stranger = in_state(PeerState::handshake);
    const auto unopened =
        body_of(wire::make_frame(joiner(app, GUID_NULL, {}, make_host_key_pair()->public_key).request()));
    EXPECT_EQ(describe_all(frame(stranger, wire::FrameType::connect_request, unopened).effects),
              (Words{"count_drop:handshake_unopened", "close_gracefully:reject(" + hresult_word(DPNERR_NOTHOST) + ")"}));
}

TEST_F(AdmissionTest, HandshakesThatNeverAskAreEndedOnceWhenTheirTimeIsUp)
{
    host();
    arrive(1, t0);
    arrive(2, t0 + std::chrono::seconds(1));
    PeerRecord* young = arrive(3, t0 + std::chrono::seconds(4));
    const auto tick = t0 + handshake_timeout + std::chrono::seconds(1);
    EXPECT_EQ(describe_all(machine.step(nullptr, ev::Tick{tick}).effects),
              (Words{"count_drop:handshake_timed_out", "abort:timed_out", "count_drop:handshake_timed_out", "abort:timed_out"}));
    EXPECT_TRUE(describe_all(machine.step(nullptr, ev::Tick{tick}).effects).empty());
    EXPECT_EQ(young->state(), PeerState::handshake);
    EXPECT_FALSE(young->ending);
}

}  // namespace
}  // namespace platform::dplay
