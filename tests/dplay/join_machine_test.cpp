// The joining side's machine without sockets, threads or sleeps: a join is
// driven event by event, each step stating what it did, what Connect
// returns and which state it leaves.
#include "dplay/session/layer_trace.h"
#include "session_machine_support.h"
#include "util/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

namespace platform::dplay {
namespace {

using namespace testing;
namespace ev = join_event;
using Words = std::vector<std::string>;
using net::CloseCause;

// The script frames hold only a view of their body, so these bodies live at namespace scope and
// outlast every script that names them.
const std::vector<std::byte> accept_body =
    body_of(wire::make_frame(wire::ConnectAccept{7, 0x00200001, to_wire(instance)}));
// The reason inside is what Connect must return once woken: DPNERR_SESSIONFULL travels from this
// body to the Woke step's result.
const std::vector<std::byte> full_body = body_of(wire::make_frame(wire::ConnectReject{DPNERR_SESSIONFULL}));
// The machine has to keep this reason until the connection closes, since it is the Closed event,
// not this frame, that raises the terminate.
const std::vector<std::byte> goodbye_body =
    body_of(wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION}));
// Ten bytes that serve two ends: an ordinary data payload, and a body that does not decode when
// sent as a connect_accept.
const std::vector<std::byte> word(10, std::byte{'a'});

// Spells the expected terminate effect as describe_all does, so a script can name the HRESULT by
// its constant.
std::string terminate(HRESULT hr) { return "terminate(" + hresult_word(hr) + ")"; }

// One step of a script: the event, what it does, and the state after it.
struct Step {
    JoinEvent event;
    // Compared as a whole and in order: release before terminate is part of what is expected, and
    // an empty list means the step must do nothing.
    Words effects;
    JoinState state;
    // Looked at only for Connect and Woke, the two events whose result Connect hands to its
    // caller; on other steps it is ignored, whatever it holds.
    HRESULT result = S_OK;
};

// Keeps the span without copying the bytes, so the body must outlive the step. Left out, the body
// is empty, as for a keepalive.
ev::Frame frame(unsigned attempt, wire::FrameType type, std::span<const std::byte> body = {})
{
    return ev::Frame{attempt, type, body};
}

// A Connect for the host of host_keys() (or another host's key).
ev::Connect connect(const wire::PublicKey& host_key = host_keys()->public_key)
{
    // The key decides whether the reply can be opened: Joiner answers with host_keys() in every
    // case, so a Connect given any other key ends in reply_unopened.
    return ev::Connect{host_key, {}, to_wire(app), to_wire(GUID_NULL)};
}

// Stands for the reply of the host of host_keys() to the request the
// machine sent last: a script is written before the machine makes it.
const std::vector<std::byte> host_reply(1);
// Recognised by its address, not its contents. The vector holds one byte because an empty one may
// have a null data(), which a frame without a body has too, and such a frame would then be taken
// for the reply.
std::span<const std::byte> reply_body() { return host_reply; }

// Steps a machine, putting the host's reply where a script says
// reply_body().
class Joiner {
public:
    // Events pass through unchanged except a frame carrying the placeholder, whose body is
    // replaced with a real answer to the last request. Either way the result goes through
    // remember_request, so a later reply has a request to answer.
    JoinResult step(const JoinEvent& event)
    {
        const auto* f = std::get_if<ev::Frame>(&event);
        // The null test must come first: f is null for any event that is not a Frame.
        if (!f || f->body.data() != host_reply.data()) {
            return remember_request(machine.step(event));
        }
        // Made only now because the answer depends on the request, which exists once the machine
        // has raised start_connection. A script that uses reply_body() must therefore have had a
        // successful Connected step before it.
        const auto answer = answer_join(*host_keys(), {}, request_, nullptr);
        // A named local, since the frame below only views these bytes and they must last until
        // machine.step returns.
        const std::vector<std::byte> body = body_of(wire::make_frame(answer.reply));
        return remember_request(machine.step(ev::Frame{f->attempt, f->type, body}));
    }

    JoinMachine machine;

private:
    // Takes the result and hands it back untouched, so step can wrap both of its calls in it; on
    // the way it decodes the request out of a start_connection effect.
    JoinResult remember_request(JoinResult r)
    {
        for (const JoinEffect& e : r.effects.items()) {
            if (e.kind == JoinEffect::Kind::start_connection) {
                // A failed decode is reported but does not stop the script, so a later reply step
                // may fail as a consequence of this one.
                EXPECT_EQ(wire::decode(body_of(*e.frame), request_), wire::Check::ok);
            }
        }
        return r;
    }

    // Overwritten by each start_connection, and kept after a reply, so a second reply_body() in
    // one script answers the same request again.
    wire::ConnectRequest request_;
};

// Each script gets a fresh machine, which is why its first attempt is numbered 1. The checks do
// not stop at a mismatch, so one wrong step can bring failures in the steps after it; read the
// first one first.
void run(const char* name, const std::vector<Step>& script)
{
    SCOPED_TRACE(name);
    Joiner joiner;
    int n = 0;
    for (const Step& s : script) {
        // Steps are numbered from 0: in the script "refused", a failure in step 4 is the Woke that
        // returns DPNERR_SESSIONFULL.
        SCOPED_TRACE(n++);
        const JoinResult r = joiner.step(s.event);
        EXPECT_EQ(describe_all(r.effects), s.effects);
        EXPECT_EQ(joiner.machine.state(), s.state);
        if (std::holds_alternative<ev::Connect>(s.event) || std::holds_alternative<ev::Woke>(s.event)) {
            EXPECT_EQ(r.result, s.result);
        }
    }
}

constexpr auto data = wire::FrameType::data;
constexpr auto reply = wire::FrameType::connect_reply;

// The scripts share the same way in and differ in how the session ends. The reason given to
// terminate comes from the host's goodbye if there was one, otherwise from the cause of the close.
TEST(JoinMachine, AJoinAndItsEnd)
{
    using S = JoinState;
    // The goodbye only starts a graceful close, and the state stays connected until Closed
    // arrives. The close itself is peer_closed, yet terminate carries the goodbye's
    // DPNERR_HOSTTERMINATEDSESSION. An ended machine refuses a new Connect.
    run("admitted, words, the host ends it",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, accept_body), {"wake"}, S::admitted},
            {ev::Woke{}, {"start_housekeeping"}, S::connected, S_OK},
            {frame(1, data, word), {"deliver"}, S::connected},
            {frame(1, wire::FrameType::keepalive), {}, S::connected},
            // A client sends no keepalives of its own, however long it has been quiet.
            {ev::Tick{Liveness::fine}, {}, S::connected},
            {frame(1, wire::FrameType::disconnect, goodbye_body), {"close_gracefully"}, S::connected},
            {ev::Closed{1, CloseCause::peer_closed},
             {"wake", "release", terminate(DPNERR_HOSTTERMINATEDSESSION)},
             S::ended},
            {connect(), {}, S::ended, DPNERR_ALREADYCONNECTED},
        });
    // With no goodbye to explain it, peer_reset becomes DPNERR_CONNECTIONLOST. The connection is
    // released before the end is raised.
    run("lost without a word",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, accept_body), {"wake"}, S::admitted},
            {ev::Woke{}, {"start_housekeeping"}, S::connected, S_OK},
            {ev::Closed{1, CloseCause::peer_reset}, {"wake", "release", terminate(DPNERR_CONNECTIONLOST)}, S::ended},
        });
    // Silence aborts the connection but raises nothing by itself; the session is still connected
    // until the abort comes back as Closed, whose timed_out cause gives DPNERR_TIMEDOUT.
    run("silent host",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, accept_body), {"wake"}, S::admitted},
            {ev::Woke{}, {"start_housekeeping"}, S::connected, S_OK},
            {ev::Tick{Liveness::silent}, {"count_drop:silent", "abort:timed_out"}, S::connected},
            {ev::Closed{1, CloseCause::timed_out}, {"wake", "release", terminate(DPNERR_TIMEDOUT)}, S::ended},
        });
    // The end arrives before Connect has woken: the join is still reported,
    // and its end raised once, right after.
    run("admitted, then lost before Connect woke",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, accept_body), {"wake"}, S::admitted},
            {frame(1, data, word), {"deliver"}, S::admitted},
            {ev::Closed{1, CloseCause::peer_reset}, {"wake"}, S::admitted_then_lost},
            {ev::Woke{}, {"start_housekeeping", "release", terminate(DPNERR_CONNECTIONLOST)}, S::ended, S_OK},
        });
    // Cancel does not end a joined session, it only wakes waiters; Closing sends the goodbye. From
    // then on data is not delivered, and Closed raises no terminate because the user ended the
    // session.
    run("the user leaves",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, accept_body), {"wake"}, S::admitted},
            {ev::Woke{}, {"start_housekeeping"}, S::connected, S_OK},
            {ev::Cancel{}, {"wake"}, S::connected},
            {ev::Closing{}, {"close_gracefully:goodbye"}, S::closing},
            {frame(1, data, word), {}, S::closing},
            {ev::Closed{1, CloseCause::local}, {"wake"}, S::closing},
        });
}

// A failure is kept in the state failed until Woke, which returns the reason and goes back to
// idle. Where a connection was started, that same Woke aborts and releases it.
TEST(JoinMachine, AJoinThatFailsSaysWhyAndLeavesNothingBehind)
{
    using S = JoinState;
    // The refusal is accepted before any reply has set keys. Woke still has to abort, as the
    // graceful close may not have finished, and the Closed that follows finds the machine idle,
    // ready for another Connect.
    run("refused",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, wire::FrameType::connect_reject, full_body), {"wake", "close_gracefully"}, S::failed},
            {frame(1, data, word), {}, S::failed},
            {ev::Woke{}, {"abort:local", "release"}, S::idle, DPNERR_SESSIONFULL},
            // What the given-up attempt still reports changes nothing.
            {ev::Closed{1, CloseCause::peer_closed}, {"wake"}, S::idle},
            {connect(), {}, S::connecting},
        });
    // No connection was started, so Woke has nothing to abort or release.
    run("nobody there",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, false}, {"wake"}, S::failed},
            {ev::Woke{}, {}, S::idle, DPNERR_NORESPONSE},
        });
    // The third field of Connected tells a local shortage from a host that did not answer: the
    // same failed connection gives DPNERR_OUTOFMEMORY instead of DPNERR_NORESPONSE.
    run("out of descriptors or memory to connect with",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, false, true}, {"wake"}, S::failed},
            {ev::Woke{}, {}, S::idle, DPNERR_OUTOFMEMORY},
            {connect(), {}, S::connecting},
        });
    // Woke{true} is the wait running out, and it goes from asking straight to idle. An acceptance
    // that arrives afterwards belongs to an attempt given up and must not revive it.
    run("no answer in time",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {ev::Woke{true}, {"abort:local", "release"}, S::idle, DPNERR_TIMEDOUT},
            {frame(1, wire::FrameType::connect_accept, accept_body), {}, S::idle},
        });
    // The same peer_reset that gives DPNERR_CONNECTIONLOST after a join gives DPNERR_NORESPONSE
    // here, as there was no session to lose. The abort is raised even though the connection has
    // closed, and release follows it.
    run("closed before the answer",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {ev::Closed{1, CloseCause::peer_reset}, {"wake"}, S::failed},
            {ev::Woke{}, {"abort:local", "release"}, S::idle, DPNERR_NORESPONSE},
        });
    // All zero is no point a handshake can use: nothing is asked, and the
    // attempt that follows is the first.
    run("an answer whose key is unusable",
        {
            {connect(wire::PublicKey{}), {}, S::idle, DPNERR_NORESPONSE},
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
        });
    // A bad frame aborts but leaves the state at asking; only the Closed that the abort brings
    // about moves it to failed.
    run("a host that answers with something else",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, data, word), {"count_drop:frame_out_of_state", "abort:bad_frame"}, S::asking},
        });
    // The frame comes at the right moment, after the reply, so it is the body that is at fault:
    // the drop is body_malformed, not frame_out_of_state.
    run("an acceptance cut short",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, word), {"count_drop:body_malformed", "abort:bad_frame"}, S::asking},
        });
    // Only the host that holds the answer's key can reply: anyone else in
    // the middle ends the join before anything is sent under any key.
    run("a reply from another host",
        {
            {connect(make_host_key_pair()->public_key), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"count_drop:reply_unopened", "abort:bad_frame"}, S::asking},
            {ev::Closed{1, CloseCause::bad_frame}, {"wake"}, S::failed},
            {ev::Woke{}, {"abort:local", "release"}, S::idle, DPNERR_NORESPONSE},
        });
    // The body is the good one, so only the order is wrong: an acceptance counts only once the
    // reply has set the keys.
    run("an acceptance before the reply",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, accept_body), {"count_drop:frame_out_of_state", "abort:bad_frame"},
             S::asking},
        });
    // Joiner makes a genuine reply both times, so the second is turned down for its timing alone,
    // and the keys are not set again.
    run("a second reply",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, reply, reply_body()), {"count_drop:frame_out_of_state", "abort:bad_frame"}, S::asking},
        });
    // Cancel by itself changes no state; Woke turns it into DPNERR_USERCANCEL. It also lasts: a
    // later Connect is refused with the same result instead of starting an attempt.
    run("cancelled by Close",
        {
            {connect(), {}, S::connecting},
            {ev::Cancel{}, {"wake"}, S::connecting},
            {ev::Woke{}, {}, S::idle, DPNERR_USERCANCEL},
            // The attempt's connection, made after all, is not taken.
            {ev::Connected{1, true}, {"discard_offered"}, S::idle},
            {connect(), {}, S::idle, DPNERR_USERCANCEL},
        });
    // Connect never reported the join, so its end is not raised either.
    run("cancelled by Close once admitted and lost",
        {
            {connect(), {}, S::connecting},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {frame(1, reply, reply_body()), {"set_keys", "send:confirm"}, S::asking},
            {frame(1, wire::FrameType::connect_accept, accept_body), {"wake"}, S::admitted},
            {ev::Closed{1, CloseCause::peer_reset}, {"wake"}, S::admitted_then_lost},
            {ev::Cancel{}, {"wake"}, S::admitted_then_lost},
            {ev::Woke{}, {"abort:local", "release"}, S::idle, DPNERR_USERCANCEL},
        });
    // The refused Connect must leave the first untouched: attempt 1 is still the current one, so
    // its connection is taken as usual.
    run("a second Connect while one is under way",
        {
            {connect(), {}, S::connecting},
            {connect(), {}, S::connecting, DPNERR_CONNECTING},
            {ev::Connected{1, true}, {"start_connection:request", "wake"}, S::asking},
            {connect(), {}, S::asking, DPNERR_CONNECTING},
        });
}

// These types are turned down by the state before the body matters: accept_body goes with all
// three, and the drop is frame_out_of_state each time.
TEST(JoinMachine, AJoinedSessionRejectsFramesOnlyAHostWouldNotSend)
{
    for (const wire::FrameType type :
         {wire::FrameType::connect_request, wire::FrameType::connect_accept, wire::FrameType::connect_reply}) {
        // A new machine for each type, because the abort ends the use of the connection.
        Joiner m;
        m.step(connect());
        m.step(ev::Connected{1, true});
        m.step(frame(1, reply, reply_body()));
        m.step(frame(1, wire::FrameType::connect_accept, accept_body));
        m.step(ev::Woke{});
        const JoinResult r = m.step(frame(1, type, accept_body));
        EXPECT_EQ(describe_all(r.effects), (Words{"count_drop:frame_out_of_state", "abort:bad_frame"}));
        // Checked here because run() compares effects, state and result but not this flag.
        EXPECT_FALSE(r.keep_reading);
    }
}

// What the layer's trace shows of a join: each change of state with the
// event that made it, and a failure's reason.
Words traced;

// Writes a change as one line, such as "asking --frame(connect_reject)--> failed
// DPNERR_SESSIONFULL". It appends to the global list because a plain function has no state of its
// own to keep it in.
void keep_change(const util::trace::Change& c)
{
    std::string line = std::string(c.from) + " --" + c.event.kind;
    // Null when the event has nothing to add: a successful Connected shows as "connected", a
    // failed one as "connected(nothing_answered)".
    if (c.event.detail != nullptr) {
        line += std::string("(") + c.event.detail + ")";
    }
    line += std::string("--> ") + c.to;
    // Zero is S_OK, left out so that only failures carry a word.
    if (c.result != 0) {
        line += " " + hresult_word(c.result);
    }
    traced.push_back(line);
}

// Goes to the same list as the changes, so the test also sees where a drop falls among them.
void keep_drop(const char* layer, const char* reason) { traced.push_back(std::string(layer) + " dropped " + reason); }

TEST(JoinMachineTrace, EachChangeAndDropIsShownWithItsEventAndAFailureWithItsReason)
{
    traced.clear();
    // Must be set before the first step, or the change from idle to connecting would be missed.
    // The watchers see both machines below.
    util::trace::watch(keep_change, keep_drop);
    JoinMachine refused;
    refused.step(connect());
    refused.step(ev::Connected{1, true});
    refused.step(frame(1, wire::FrameType::connect_reject, full_body));
    refused.step(ev::Woke{});
    JoinMachine unanswered;
    unanswered.step(connect());
    unanswered.step(ev::Connected{1, false});
    // Called directly, not through a machine, which is why the line names the layer "session" and
    // no change of state goes with it.
    count_drop(SessionDrop::reply_unopened);
    // Takes the watchers off again, so later tests in this process do not add to the list.
    util::trace::watch(nullptr, nullptr);
    // The reason appears on the change into failed, not on the one out of it, although it is Woke
    // that returns it to Connect's caller.
    EXPECT_EQ(traced, (Words{
                          "idle --connect--> connecting",
                          "connecting --connected--> asking",
                          "asking --frame(connect_reject)--> failed " + hresult_word(DPNERR_SESSIONFULL),
                          "failed --woke--> idle",
                          "idle --connect--> connecting",
                          "connecting --connected(nothing_answered)--> failed " + hresult_word(DPNERR_NORESPONSE),
                          "session dropped reply_unopened",
                      }));
}

// Asked for in the environment, the trace goes to standard error.
TEST(JoinMachineTraceDeathTest, AskedForInTheEnvironmentTheTraceIsWrittenToStandardError)
{
    // This style runs the statement in a newly started copy of the test program, so it does not
    // inherit threads or trace settings from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable must be set before trace_if_asked reads it, and in the child it cannot leak
    // into other tests. The pattern need only match part of the output, so the earlier change from
    // idle may come before it. The machine's address varies and is matched as hex digits;
    // 0x80158510 is DPNERR_NORESPONSE, shown here as a number.
    EXPECT_EXIT(
        {
            ::setenv("DPLAY8_TRACE", "1", 1);
            trace_if_asked();
            JoinMachine m;
            m.step(connect());
            m.step(ev::Connected{1, false});
            count_drop(SessionDrop::reply_unopened);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "dplay8 trace: join 0x[0-9a-f]+ connecting --connected\\(nothing_answered\\)--> failed 0x80158510\n"
        "dplay8 trace: session dropped: reply_unopened\n");
}

}  // namespace
}  // namespace platform::dplay
