// Where a stream connection is in its life, and what each change means.
// Kept free of sockets so that every change can be checked on its own; the
// connection carries out what step() answers.
#pragma once

#include "net/stream_connection.h"

#include <cstdint>

namespace platform::net {

enum class ConnectionState : std::uint8_t {
    open,     // frames both ways
    failing,  // a send failed: sends are refused, the end is on its way to the strand
    closing,  // ending gracefully: what is queued goes out, then our end of the stream;
              // what arrives is drained unseen until the peer ends its side
    closed,   // the socket is closed and the owner has been told
};

enum class ConnectionEvent : std::uint8_t {
    close_gracefully,  // the owner asked for a graceful end
    send_failed,       // a send met an error or the backlog bound (any thread)
    abort,             // an end asked for (by the owner or a failed send) reaches the strand
    peer_ended,        // the peer's end of stream was read
    io_failed,         // a read or a write failed
    bad_frame,         // the peer sent bytes that are not a frame
    linger_over,       // a graceful end waited long enough for the peer
};

// By name, as the layer's trace shows them; no default, so a value added
// without a name fails the build.
constexpr const char* state_name(ConnectionState state)
{
    switch (state) {
    case ConnectionState::open: return "open";
    case ConnectionState::failing: return "failing";
    case ConnectionState::closing: return "closing";
    case ConnectionState::closed: return "closed";
    }
    return "?";
}

constexpr const char* event_name(ConnectionEvent event)
{
    switch (event) {
    case ConnectionEvent::close_gracefully: return "close_gracefully";
    case ConnectionEvent::send_failed: return "send_failed";
    case ConnectionEvent::abort: return "abort";
    case ConnectionEvent::peer_ended: return "peer_ended";
    case ConnectionEvent::io_failed: return "io_failed";
    case ConnectionEvent::bad_frame: return "bad_frame";
    case ConnectionEvent::linger_over: return "linger_over";
    }
    return "?";
}

// What a change implies, besides the state it leads to. Only `post_abort`
// may come of an event off the connection's strand: the rest touch what
// the strand owns.
struct ConnectionResult {
    ConnectionState next = ConnectionState::closed;
    bool shut_write = false;    // end our stream now if nothing is queued, else once it is written
    bool start_linger = false;  // wait a while for the peer to end its side
    bool arm_read = false;      // read on, even while paused, to see the peer's end
    bool post_abort = false;    // end it on the strand, with `cause`
    bool finish = false;        // close the socket, drop the queue, tell the owner `cause`
    bool reset = false;         // finish with a reset instead of an orderly end
    CloseCause cause = CloseCause::local;

    friend bool operator==(const ConnectionResult&, const ConnectionResult&) = default;
};

// `given` is the cause carried by abort and send_failed; the others imply
// their own.
constexpr ConnectionResult step(ConnectionState state, ConnectionEvent what, CloseCause given = CloseCause::local)
{
    const bool ending = state == ConnectionState::closing;
    auto stay = [&] { return ConnectionResult{.next = state}; };
    auto end_with = [](CloseCause cause, bool reset) {
        return ConnectionResult{.next = ConnectionState::closed, .finish = true, .reset = reset, .cause = cause};
    };
    if (state == ConnectionState::closed) {
        return stay();
    }
    switch (what) {
    case ConnectionEvent::close_gracefully:
        // A failed send's end is already coming; a second request changes nothing.
        if (state != ConnectionState::open) {
            return stay();
        }
        return ConnectionResult{.next = ConnectionState::closing, .shut_write = true, .start_linger = true, .arm_read = true};
    case ConnectionEvent::send_failed:
        if (state != ConnectionState::open) {
            return stay();  // sends are refused past open: only a race gets here
        }
        return ConnectionResult{.next = ConnectionState::failing, .post_abort = true, .cause = given};
    case ConnectionEvent::abort:
        return end_with(given, true);
    case ConnectionEvent::peer_ended:
        return end_with(ending ? CloseCause::local : CloseCause::peer_closed, false);
    case ConnectionEvent::io_failed:
        // The kernel has already dropped a broken connection: a reset
        // would only cost a call.
        return end_with(ending ? CloseCause::local : CloseCause::peer_reset, false);
    case ConnectionEvent::bad_frame:
        return end_with(CloseCause::bad_frame, true);
    case ConnectionEvent::linger_over:
        return ending ? end_with(CloseCause::local, true) : stay();
    }
    return stay();
}

// Whether frames read are handed to the owner; a closing connection drains
// them unseen.
constexpr bool delivers(ConnectionState state) { return state == ConnectionState::open || state == ConnectionState::failing; }

// Whether the connection should be waiting for bytes: to hand them to a
// started owner that has not paused it, or to see the peer's end while
// closing.
constexpr bool reads(ConnectionState state, bool started, bool paused)
{
    return state == ConnectionState::closing || (delivers(state) && started && !paused);
}

}  // namespace platform::net
