// The joining side's session, from Connect to its end. Every change of
// state happens in JoinMachine::step, which says what follows as effects:
// frames to send, the connection to end, handler calls to queue, Connect to
// wake. The caller holds one lock around step and carries the effects out;
// nothing here touches a socket, a thread or a clock.
//
// Each Connect is an attempt with its own number; events of an attempt
// that has been given up are told apart by it and change nothing. A join
// the host admits is a session: whenever its end comes (even before Connect
// has woken to report the join), it raises exactly one TERMINATE_SESSION.
#pragma once

#include "dplay/machines/effect_list.h"
#include "dplay/machines/liveness.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/session_keys.h"
#include "util/trace.h"
#include "wire/close_cause.h"
#include "wire/wire.h"

#include <dplay8.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace platform::dplay {

enum class JoinState {
    idle,                // no session; Connect may be called
    connecting,          // Connect: the TCP connection is being made
    asking,              // Connect: asked to join, waiting for the host's reply,
                         // then (confirmed) for its answer
    // Connect has its outcome and is still to wake and return it:
    failed,              // refused, nothing there, no resources here, or the
                         // connection ended before the host answered
    admitted,            // the host took the join; its words are delivered
    admitted_then_lost,  // the host took the join, then the connection ended
    connected,           // joined, and Connect has said so
    ended,               // the joined session is over
    closing,             // Close has been called
};

namespace join_event {
// Connect was called, for the session `instance` of `application` whose
// host's static key its discovery answer gave (`host_key`), with its
// stretched password when it asks for one. The step begins the handshake
// with them and keeps it to read the host's reply; a key that is no usable
// point fails the Connect with DPNERR_NORESPONSE. The keys the reply gives
// come back as set_keys.
struct Connect {
    net::wire::PublicKey host_key{};
    PasswordKey password;
    net::wire::Guid application{};
    net::wire::Guid instance{};
};
// The TCP connection of `attempt` was made (`made`), or could not be:
// for want of descriptors or memory here (`out_of_resources`), or since
// nothing answered there.
struct Connected {
    unsigned attempt = 0;
    bool made = false;
    bool out_of_resources = false;
};
// A frame whose header passed its checks, on the connection of `attempt`.
struct Frame {
    unsigned attempt = 0;
    net::wire::FrameType type{};
    std::span<const std::byte> body;
};
// The connection of `attempt` has ended; nothing of it comes later.
struct Closed {
    unsigned attempt = 0;
    net::CloseCause cause{};
};
// Connect stops waiting, having waited its full time for an answer when
// `timed_out`; the step's result is what Connect returns.
struct Woke {
    bool timed_out = false;
};
// The housekeeping timer, with what liveness.h made of the connection.
struct Tick {
    Liveness liveness = Liveness::fine;
};
// Close was called: what is under way gives up.
struct Cancel {};
// Close, once no Connect is under way: the session is left.
struct Closing {};
}  // namespace join_event

using JoinEvent = std::variant<join_event::Connect, join_event::Connected, join_event::Frame, join_event::Closed,
                               join_event::Woke, join_event::Tick, join_event::Cancel, join_event::Closing>;

struct JoinEffect {
    enum class Kind {
        start_connection,   // adopt the connection just made, start it, send `frame`
        discard_offered,    // abort the connection that came with the event
        send,               // `frame` on the connection
        set_keys,           // the connection seals with `keys` from now on
        close_gracefully,   // the connection, after `frame` when it has one
        abort,              // the connection, for `cause`
        release,            // the session lets go of its connection
        deliver,            // queue the frame's body as RECEIVE from `sender`
        terminate,          // queue TERMINATE_SESSION with `reason`
        start_housekeeping,
        wake,               // what waits on the machine looks again
        count_drop,         // `drop`
    };
    Kind kind{};
    std::optional<net::wire::Frame> frame;
    net::CloseCause cause = net::CloseCause::local;
    HRESULT reason = S_OK;
    DPNID sender = 0;
    SessionDrop drop{};
    std::shared_ptr<const net::SessionKeys> keys;
};

using JoinEffects = EffectList<JoinEffect>;

struct JoinResult {
    JoinEffects effects;
    // For Connect and Woke: what the call returns.
    HRESULT result = S_OK;
    // For Frame: false when the connection should stop reading.
    bool keep_reading = true;
};

class JoinMachine {
public:
    // May throw std::bad_alloc for a Connect, which then changes nothing.
    JoinResult step(const JoinEvent& event);
    // What a Connect is answered in the present state without looking at
    // its keys (DPNERR_CONNECTING, ...), S_OK when one may begin.
    HRESULT connect_refusal() const;

    JoinState state() const { return state_; }
    unsigned attempt() const { return attempt_; }
    bool cancelled() const { return cancelled_; }
    // Connections started and not yet closed, of any attempt.
    std::size_t connections() const { return connections_; }
    bool holding() const { return holding_; }

private:
    void connect(const join_event::Connect& e, JoinResult& r);
    void connected(const join_event::Connected& e, JoinResult& r);
    void frame(const join_event::Frame& e, JoinResult& r);
    void session_frame(const join_event::Frame& e, JoinResult& r);
    void reply(const join_event::Frame& e, JoinResult& r);
    void closed(const join_event::Closed& e, JoinResult& r);
    void woke(const join_event::Woke& e, JoinResult& r);
    void tick(const join_event::Tick& e, JoinResult& r);
    void cancel(JoinResult& r);
    void closing(JoinResult& r);

    // The one place the state changes, traced with the event being stepped
    // and, for a failure, its reason.
    void set_state(JoinState next, HRESULT result = S_OK);
    void fail(HRESULT result);
    void end(net::CloseCause cause, JoinResult& r);
    void bad_frame(SessionDrop why, JoinResult& r);

    JoinState state_ = JoinState::idle;
    util::trace::EventName event_;  // of the step under way
    unsigned attempt_ = 0;
    // Close has been called: it may come in any state, and what Connect
    // returns and does next depends on it there as well.
    bool cancelled_ = false;
    std::size_t connections_ = 0;
    // The session holds a connection: from start_connection to release. The
    // state does not tell it: `failed` comes with one (refused) and without
    // (no TCP connection was made), and `closing` goes on holding what it
    // held when Close came, past that connection's end.
    bool holding_ = false;
    net::wire::ConnectRequest request_;
    // Of the attempt under way: its handshake until the reply is read (then
    // wiped), and whether the reply came.
    std::shared_ptr<noise::HandshakeState> handshake_;
    bool replied_ = false;
    HRESULT failure_ = DPNERR_NORESPONSE;  // in `failed`: what Connect returns
    net::CloseCause lost_cause_{};         // in `admitted_then_lost`: how it ended
    // Of the session.
    DPNID host_player_ = 0;
    HRESULT end_reason_ = S_OK;  // what the host's goodbye gave
};

}  // namespace platform::dplay
