// A connection's life without sockets: what each happening does in each
// phase, and what a phase lets the connection read.
#include "net/connection_phase.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

namespace platform::net {

// Found by the test framework next to Step.
void PrintTo(const Step& s, std::ostream* out)
{
    *out << "{next " << static_cast<int>(s.next) << (s.shut_write ? ", shut write" : "")
         << (s.start_linger ? ", linger" : "") << (s.arm_read ? ", read" : "") << (s.post_abort ? ", post abort" : "")
         << (s.finish ? ", finish" : "") << (s.reset ? " with reset" : "") << ", cause " << static_cast<int>(s.cause)
         << "}";
}

namespace {

// Kept in step with the enums by hand: the compiler counts the entries written here, not the
// enumerators, so a phase or happening left out would simply go untested by the sweep in
// WhatHoldsOfEveryChange.
constexpr std::array all_phases = {Phase::open, Phase::failing, Phase::closing, Phase::closed};
constexpr std::array all_happenings = {Happening::close_gracefully, Happening::send_failed, Happening::abort,
                                       Happening::peer_ended,       Happening::io_failed,   Happening::bad_frame,
                                       Happening::linger_over};

// Builds the result of a last step: closed and finish always go together here, and only the reset
// and the reported cause differ between the ways to end.
Step Ends(CloseCause cause, bool reset)
{
    return {.next = Phase::closed, .finish = true, .reset = reset, .cause = cause};
}

// Builds the result of a happening that must have no effect. Naming only the phase leaves each
// action and the cause at the defaults of Step, so a row that uses it expects the given cause to
// be dropped.
Step Stays(Phase phase) { return {.next = phase}; }

// Each row feeds one phase, one happening and one cause to step() and compares the whole Step, so
// a change to a single flag in the transition rules shows up as a failed row.
TEST(ConnectionPhase, EachHappeningInEachLivePhase)
{
    struct Case {
        const char* what;
        Phase phase;
        Happening happening;
        // What the caller claims as the cause, not what must be reported. With local given,
        // bad_frame in the open phase still expects bad_frame, and io_failed expects peer_reset;
        // abort is expected to hand the given cause on unchanged.
        CloseCause given;
        Step expected;
    };
    // The only expected step that shuts our writing side. It carries no finish: that comes later,
    // from the peer's end, a broken read or write, an abort or the linger timer, whichever is
    // first.
    const Step graceful{.next = Phase::closing, .shut_write = true, .start_linger = true, .arm_read = true};
    // The phase decides what the same happening means. Peer_ended gives peer_closed in open and
    // failing, but local in closing, where it answers our own end. Send_failed moves open to
    // failing and posts an abort once; in failing and closing it changes nothing, so at most one
    // abort is posted for a run of failed sends.
    const Case cases[] = {
        {"a graceful end flushes, ends our stream, waits and reads on", Phase::open, Happening::close_gracefully,
         CloseCause::local, graceful},
        {"a graceful end after a failed send waits for that end", Phase::failing, Happening::close_gracefully,
         CloseCause::local, Stays(Phase::failing)},
        {"a second graceful end changes nothing", Phase::closing, Happening::close_gracefully, CloseCause::local,
         Stays(Phase::closing)},

        {"a full backlog refuses sends and posts its end", Phase::open, Happening::send_failed,
         CloseCause::backlog_full,
         {.next = Phase::failing, .post_abort = true, .cause = CloseCause::backlog_full}},
        {"a broken send posts a reset", Phase::open, Happening::send_failed, CloseCause::peer_reset,
         {.next = Phase::failing, .post_abort = true, .cause = CloseCause::peer_reset}},
        {"a second failed send posts no second end", Phase::failing, Happening::send_failed,
         CloseCause::backlog_full, Stays(Phase::failing)},
        {"a send that raced a graceful end posts nothing", Phase::closing, Happening::send_failed,
         CloseCause::peer_reset, Stays(Phase::closing)},

        {"an abort resets with its cause", Phase::open, Happening::abort, CloseCause::timed_out,
         Ends(CloseCause::timed_out, true)},
        {"a failed send's abort resets with the send's cause", Phase::failing, Happening::abort,
         CloseCause::backlog_full, Ends(CloseCause::backlog_full, true)},
        {"an abort cuts a graceful end short, with its cause", Phase::closing, Happening::abort, CloseCause::local,
         Ends(CloseCause::local, true)},

        {"the peer's end of stream", Phase::open, Happening::peer_ended, CloseCause::local,
         Ends(CloseCause::peer_closed, false)},
        {"the peer's end of stream before a failed send's end", Phase::failing, Happening::peer_ended,
         CloseCause::local, Ends(CloseCause::peer_closed, false)},
        {"the peer's end answering ours completes a graceful end", Phase::closing, Happening::peer_ended,
         CloseCause::local, Ends(CloseCause::local, false)},

        {"a broken read or write", Phase::open, Happening::io_failed, CloseCause::local,
         Ends(CloseCause::peer_reset, false)},
        {"a broken read or write while failing", Phase::failing, Happening::io_failed, CloseCause::local,
         Ends(CloseCause::peer_reset, false)},
        {"a broken read or write while closing is still our end", Phase::closing, Happening::io_failed,
         CloseCause::local, Ends(CloseCause::local, false)},

        {"a bad frame", Phase::open, Happening::bad_frame, CloseCause::local, Ends(CloseCause::bad_frame, true)},
        {"a bad frame while failing", Phase::failing, Happening::bad_frame, CloseCause::local,
         Ends(CloseCause::bad_frame, true)},

        {"a peer that does not end its side in time is reset", Phase::closing, Happening::linger_over,
         CloseCause::local, Ends(CloseCause::local, true)},
        {"a stale linger timer does nothing", Phase::open, Happening::linger_over, CloseCause::local,
         Stays(Phase::open)},
    };
    // Runs on past a mismatch, so a single run shows all the rows that a change to the rules has
    // broken.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Step got = step(c.phase, c.happening, c.given);
        EXPECT_EQ(got, c.expected);
    }
}

// Rules that must hold for all 28 pairs of phase and happening, whatever the table above lists. A
// new transition has to satisfy them too: for example, one from closing back to open would fail
// the last check, which relies on open having the lowest value and closed the highest.
TEST(ConnectionPhase, WhatHoldsOfEveryChange)
{
    for (Phase phase : all_phases) {
        for (Happening happening : all_happenings) {
            SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(phase) << ", happening "
                                            << static_cast<int>(happening));
            // One cause serves for the whole sweep, because the checks on live phases look at the
            // phase and the action flags and not at the cause.
            const Step s = step(phase, happening, CloseCause::timed_out);
            // A closed connection is done: nothing moves it or acts again,
            // so the owner hears of its end exactly once.
            if (phase == Phase::closed) {
                EXPECT_EQ(s, Stays(Phase::closed));
            }
            // A failed send comes from any thread: it may only post.
            if (happening == Happening::send_failed) {
                EXPECT_FALSE(s.finish || s.arm_read || s.start_linger || s.shut_write);
            }
            // An equality, so it fails both ways: on an end that is not reported, and on a finish
            // without an end. The second half of the condition keeps closed to closed from
            // counting as a new end.
            EXPECT_EQ(s.finish, s.next == Phase::closed && phase != Phase::closed);
            // A connection that still stands is reset; one the peer ended
            // or the kernel broke is only closed.
            if (s.finish) {
                // Decided by the happening alone and not by the phase: abort resets from open,
                // failing and closing alike, while io_failed resets from none of them.
                EXPECT_EQ(s.reset, happening != Happening::peer_ended && happening != Happening::io_failed);
            }
            // No way back: a connection only ever moves towards closed.
            EXPECT_GE(static_cast<int>(s.next), static_cast<int>(phase));
        }
    }
}

// Started and paused matter only in open and failing, where reading needs started true and paused
// false. Closing has a row with both flags off and one with both on, and each still expects
// reading, or the peer's end would go unseen.
TEST(ConnectionPhase, WhenTheConnectionReadsAndHandsOutFrames)
{
    struct Case {
        Phase phase;
        bool started;
        bool paused;
        bool reads;
        bool delivers;
    };
    const Case cases[] = {
        {Phase::open, true, false, true, true},
        {Phase::open, true, true, false, true},      // paused: the kernel holds the rest
        {Phase::open, false, false, false, true},    // no owner yet to hand frames to
        {Phase::failing, true, false, true, true},   // frames go on until the end lands
        {Phase::failing, true, true, false, true},
        {Phase::closing, false, false, true, false},  // drained unseen, even before start
        {Phase::closing, true, true, true, false},    // a pause does not hide the peer's end
        {Phase::closed, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(c.phase) << " started " << c.started
                                        << " paused " << c.paused);
        // Delivery is asked by phase alone, so a pause holds frames back by stopping the reading,
        // not by refusing delivery: open and paused expects reads false and delivers true.
        EXPECT_EQ(reads(c.phase, c.started, c.paused), c.reads);
        EXPECT_EQ(delivers(c.phase), c.delivers);
    }
}

}  // namespace
}  // namespace platform::net
