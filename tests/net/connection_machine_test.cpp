// A connection's life without sockets: what each event does in each
// state, and what a state lets the connection read.
#include "net/connection_machine.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

namespace platform::net {

// Found by the test framework next to ConnectionResult.
void PrintTo(const ConnectionResult& s, std::ostream* out)
{
    *out << "{next " << static_cast<int>(s.next) << (s.shut_write ? ", shut write" : "")
         << (s.start_linger ? ", linger" : "") << (s.arm_read ? ", read" : "") << (s.post_abort ? ", post abort" : "")
         << (s.finish ? ", finish" : "") << (s.reset ? " with reset" : "") << ", cause " << static_cast<int>(s.cause)
         << "}";
}

namespace {

// These two lists drive the sweep in WhatHoldsOfEveryChange, 4 states by 7 events. The array size
// comes from the list itself, so a new enumerator is not picked up, and not reported either, until
// it is added here by hand.
constexpr std::array all_states = {ConnectionState::open, ConnectionState::failing, ConnectionState::closing, ConnectionState::closed};
constexpr std::array all_events = {ConnectionEvent::close_gracefully, ConnectionEvent::send_failed, ConnectionEvent::abort,
                                       ConnectionEvent::peer_ended,       ConnectionEvent::io_failed,   ConnectionEvent::bad_frame,
                                       ConnectionEvent::linger_over};

// The expected result of a change that ends the connection. Reset tells whether the end is forced
// on a connection that still stands; the actions not named here keep the defaults of
// ConnectionResult.
ConnectionResult Ends(CloseCause cause, bool reset)
{
    return {.next = ConnectionState::closed, .finish = true, .reset = reset, .cause = cause};
}

// The expected result of an event that is ignored: only the state is set, so a cause passed in
// with the event is not expected back. A second failed send, given backlog_full, is compared with
// plain Stays(failing).
ConnectionResult Stays(ConnectionState state) { return {.next = state}; }

// Pins exact results, one row for each pair of state and event; send_failed in the open state has
// two rows, to show that the cause is carried through and not fixed.
TEST(ConnectionMachine, EachEventInEachLiveState)
{
    struct Case {
        const char* what;
        ConnectionState state;
        ConnectionEvent event;
        // The cause the caller passes along with the event. Some events use it, others replace it:
        // abort in the open state given timed_out ends with timed_out, while peer_ended in the
        // open state given local ends with peer_closed.
        CloseCause given;
        ConnectionResult expected;
    };
    // Reading goes on after our side is shut because the peer's end of stream is what completes
    // the close; the linger timer bounds that wait, and linger_over then ends it with a reset.
    const ConnectionResult graceful{.next = ConnectionState::closing, .shut_write = true, .start_linger = true, .arm_read = true};
    // Rows can be read as a path. A full backlog takes open to failing with post_abort and
    // backlog_full; the posted abort, given the same cause, then takes failing to closed with
    // finish, reset and backlog_full. In closing, the peer's end and a broken read or write both
    // report local, since the close was already ours; in open and failing the same events report
    // peer_closed and peer_reset.
    const Case cases[] = {
        {"a graceful end flushes, ends our stream, waits and reads on", ConnectionState::open, ConnectionEvent::close_gracefully,
         CloseCause::local, graceful},
        {"a graceful end after a failed send waits for that end", ConnectionState::failing, ConnectionEvent::close_gracefully,
         CloseCause::local, Stays(ConnectionState::failing)},
        {"a second graceful end changes nothing", ConnectionState::closing, ConnectionEvent::close_gracefully, CloseCause::local,
         Stays(ConnectionState::closing)},

        {"a full backlog refuses sends and posts its end", ConnectionState::open, ConnectionEvent::send_failed,
         CloseCause::backlog_full,
         {.next = ConnectionState::failing, .post_abort = true, .cause = CloseCause::backlog_full}},
        {"a broken send posts a reset", ConnectionState::open, ConnectionEvent::send_failed, CloseCause::peer_reset,
         {.next = ConnectionState::failing, .post_abort = true, .cause = CloseCause::peer_reset}},
        {"a second failed send posts no second end", ConnectionState::failing, ConnectionEvent::send_failed,
         CloseCause::backlog_full, Stays(ConnectionState::failing)},
        {"a send that raced a graceful end posts nothing", ConnectionState::closing, ConnectionEvent::send_failed,
         CloseCause::peer_reset, Stays(ConnectionState::closing)},

        {"an abort resets with its cause", ConnectionState::open, ConnectionEvent::abort, CloseCause::timed_out,
         Ends(CloseCause::timed_out, true)},
        {"a failed send's abort resets with the send's cause", ConnectionState::failing, ConnectionEvent::abort,
         CloseCause::backlog_full, Ends(CloseCause::backlog_full, true)},
        {"an abort cuts a graceful end short, with its cause", ConnectionState::closing, ConnectionEvent::abort, CloseCause::local,
         Ends(CloseCause::local, true)},

        {"the peer's end of stream", ConnectionState::open, ConnectionEvent::peer_ended, CloseCause::local,
         Ends(CloseCause::peer_closed, false)},
        {"the peer's end of stream before a failed send's end", ConnectionState::failing, ConnectionEvent::peer_ended,
         CloseCause::local, Ends(CloseCause::peer_closed, false)},
        {"the peer's end answering ours completes a graceful end", ConnectionState::closing, ConnectionEvent::peer_ended,
         CloseCause::local, Ends(CloseCause::local, false)},

        {"a broken read or write", ConnectionState::open, ConnectionEvent::io_failed, CloseCause::local,
         Ends(CloseCause::peer_reset, false)},
        {"a broken read or write while failing", ConnectionState::failing, ConnectionEvent::io_failed, CloseCause::local,
         Ends(CloseCause::peer_reset, false)},
        {"a broken read or write while closing is still our end", ConnectionState::closing, ConnectionEvent::io_failed,
         CloseCause::local, Ends(CloseCause::local, false)},

        {"a bad frame", ConnectionState::open, ConnectionEvent::bad_frame, CloseCause::local, Ends(CloseCause::bad_frame, true)},
        {"a bad frame while failing", ConnectionState::failing, ConnectionEvent::bad_frame, CloseCause::local,
         Ends(CloseCause::bad_frame, true)},

        {"a peer that does not end its side in time is reset", ConnectionState::closing, ConnectionEvent::linger_over,
         CloseCause::local, Ends(CloseCause::local, true)},
        {"a stale linger timer does nothing", ConnectionState::open, ConnectionEvent::linger_over, CloseCause::local,
         Stays(ConnectionState::open)},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the trace names
    // the row that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ConnectionResult got = step(c.state, c.event, c.given);
        EXPECT_EQ(got, c.expected);
    }
}

// Checks rules instead of exact results, over the full product of the two lists, so it also
// reaches pairs that have no row in the table above, such as any event in the closed state. The
// last check compares the enumerators' numeric values: open must be the lowest and closed the
// highest for it to mean progress.
TEST(ConnectionMachine, WhatHoldsOfEveryChange)
{
    for (ConnectionState state : all_states) {
        for (ConnectionEvent event : all_events) {
            SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(state) << ", event "
                                            << static_cast<int>(event));
            const ConnectionResult s = step(state, event, CloseCause::timed_out);
            // A closed connection is done: nothing moves it or acts again,
            // so the owner hears of its end exactly once.
            if (state == ConnectionState::closed) {
                EXPECT_EQ(s, Stays(ConnectionState::closed));
            }
            // A failed send comes from any thread: it may only post.
            if (event == ConnectionEvent::send_failed) {
                EXPECT_FALSE(s.finish || s.arm_read || s.start_linger || s.shut_write);
            }
            // Finish goes with the step into closed and with no other: open to closed has it, open
            // to closing does not, and closed staying closed does not, or the end would be
            // reported twice.
            EXPECT_EQ(s.finish, s.next == ConnectionState::closed && state != ConnectionState::closed);
            // A connection that still stands is reset; one the peer ended
            // or the kernel broke is only closed.
            if (s.finish) {
                // Looked at only when the change finishes, as reset qualifies that finish. Of the
                // events that can end a connection, abort, bad_frame and linger_over expect a
                // reset; peer_ended and io_failed expect none.
                EXPECT_EQ(s.reset, event != ConnectionEvent::peer_ended && event != ConnectionEvent::io_failed);
            }
            // No way back: a connection only ever moves towards closed.
            EXPECT_GE(static_cast<int>(s.next), static_cast<int>(state));
        }
    }
}

// The rows come down to this: open and failing read only when started and not paused, closing
// reads whatever the two flags say, closed does not read. Frames are handed out in open and
// failing alone.
TEST(ConnectionMachine, WhenTheConnectionReadsAndHandsOutFrames)
{
    struct Case {
        ConnectionState state;
        bool started;
        bool paused;
        bool reads;
        bool delivers;
    };
    const Case cases[] = {
        {ConnectionState::open, true, false, true, true},
        {ConnectionState::open, true, true, false, true},      // paused: the kernel holds the rest
        {ConnectionState::open, false, false, false, true},    // no owner yet to hand frames to
        {ConnectionState::failing, true, false, true, true},   // frames go on until the end lands
        {ConnectionState::failing, true, true, false, true},
        {ConnectionState::closing, false, false, true, false},  // drained unseen, even before start
        {ConnectionState::closing, true, true, true, false},    // a pause does not hide the peer's end
        {ConnectionState::closed, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(c.state) << " started " << c.started
                                        << " paused " << c.paused);
        // The two answers are separate questions. An open connection that is not started expects
        // no reading yet still delivers; a closing one expects reading but delivers nothing,
        // because it reads only to find the peer's end.
        EXPECT_EQ(reads(c.state, c.started, c.paused), c.reads);
        EXPECT_EQ(delivers(c.state), c.delivers);
    }
}

}  // namespace
}  // namespace platform::net
