// The host's connections from arrival to end: a connection waits as a
// handshake until it asks to join and, answered, until it confirms the
// join under the new keys; it waits while the application's handler
// decides, then is a player until it goes. Every change of a connection's
// state happens in Admission::step, which also keeps the tables (waiting
// handshakes, joins being decided, players by id) and says what follows
// from it as effects: frames to send, connections to end, handler calls to
// queue, drops to count. The caller holds one lock around step and carries
// the effects out; nothing here touches a socket, a thread or a clock.
#pragma once

#include "dplay/machines/effect_list.h"
#include "dplay/machines/hosted_session.h"
#include "dplay/machines/session_bounds.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/session_timing.h"
#include "util/trace.h"
#include "wire/close_cause.h"
#include "wire/endpoint.h"
#include "wire/wire.h"

#include <dplay8.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

namespace platform::dplay {

using Clock = std::chrono::steady_clock;

enum class PeerState {
    handshake,   // connected, its join request not yet read
    confirming,  // answered; its confirmation under the new keys not yet read
    indicating,  // the handler is deciding on it
    player,      // joined
    gone,        // refused, left or lost; its end not yet reported
};

// The host's own player: never 0 (the all-players group); players take
// theirs above it.
inline constexpr DPNID hosting_player_id = 0x00200001;

// What the machine knows of one connection. The caller's own peer object
// derives from it, so effects name the peer itself.
struct PeerRecord {
    virtual ~PeerRecord() = default;
    // Asked of a quiet handshake about to be pushed out: whether bytes have
    // reached its connection since its first read, not yet read. A client
    // whose request came a moment after its connection is then read, not
    // pushed out by a flood from its own address. The caller answers from
    // the kernel, without reading.
    virtual bool request_waiting() const { return false; }

    PeerState state() const { return state_; }
    Clock::time_point accepted_at;
    net::Endpoint source;  // the client's address, without its port
    DPNID id = 0;
    bool left_normally = false;
    bool ending = false;  // its end has been asked for; still open
    // A handshake whose first read found no whole request, or that waits for
    // its confirmation: only these are pushed out to make room, so a client
    // that sent its request with its connection is read before anything can
    // push it out, and a replayed request holds no more than a quiet one.
    bool quiet = false;
    bool evicted = false;  // pushed out, not yet closed
    // A player pushed out for a newcomer when the machine was full; it is
    // told the host has ended its session.
    bool ousted = false;
    std::list<PeerRecord*>::iterator pending_at;
    // Every connection taken and not yet closed, linked through its record.
    PeerRecord* prev_live = nullptr;
    PeerRecord* next_live = nullptr;
    // The players of its source, newest first.
    PeerRecord* older_of_source = nullptr;
    PeerRecord* newer_of_source = nullptr;

private:
    friend class Admission;  // its state changes only through Admission::set_state
    PeerState state_ = PeerState::handshake;
};

// Why a request's clear fields are refused (another application, another
// instance), or S_OK: checked before anything of its handshake.
HRESULT clear_fields_refusal(const HostedSession& session, const net::wire::ConnectRequest& request);

// What a join request's first message comes to for the session: the key
// exchanges are the dearest part of a join, so the host works them out
// before it takes the lock every join shares, with an ephemeral made ahead
// of time when it has one. The session's keys, instance and password do
// not change while it is hosted.
JoinAnswer answer_request(const HostedSession& session, const net::wire::ConnectRequest& request,
                          const KeyPair* ephemeral);

namespace admission_event {
// A connection arrived (`peer` is new, in state handshake).
struct Accepted {
    Clock::time_point now;
};
// Its first read found no whole frame: nothing, or a piece of one.
struct Quiet {};
// The process ran out of descriptors taking a connection.
struct OutOfDescriptors {};
// A frame whose header passed its checks.
struct Frame {
    net::wire::FrameType type{};
    std::span<const std::byte> body;
    // For a join request whose clear fields pass: its answer as
    // answer_request found it, outside the session's lock; when absent, the
    // step works it out itself.
    const JoinAnswer* answer = nullptr;
};
// The handler answered INDICATE_CONNECT; `addressed` is false when its
// message could not be made (and so was never handed out).
struct Decided {
    HRESULT answer = S_OK;
    bool addressed = true;
    void* player_context = nullptr;
};
// The connection has ended; nothing of it comes later.
struct Closed {
    net::CloseCause cause{};
};
// The housekeeping timer.
struct Tick {
    Clock::time_point now;
};
// Close was called. With no peer the session stops taking anyone; then
// each connection of live_peers() is ended with its own event.
struct Closing {};
}  // namespace admission_event

using AdmissionEvent =
    std::variant<admission_event::Accepted, admission_event::Quiet, admission_event::OutOfDescriptors,
                 admission_event::Frame, admission_event::Decided, admission_event::Closed, admission_event::Tick,
                 admission_event::Closing>;

struct AdmissionEffect {
    enum class Kind {
        send,              // `frame` to `peer`
        close_gracefully,  // `peer`, after `frame` when it has one
        abort,             // `peer`, for `cause`
        add_player,        // `peer` joins the broadcast table
        remove_player,     // `peer` leaves it
        indicate,          // queue INDICATE_CONNECT for `peer`
        create_player,     // queue CREATE_PLAYER for `peer` with `context`
        destroy_player,    // queue DESTROY_PLAYER for `peer` with `reason`
        connect_aborted,   // queue INDICATED_CONNECT_ABORTED with `context`
        deliver,           // queue the frame's body as RECEIVE from `peer`
        set_keys,          // `peer`'s connection seals with `keys` from now on
        count_drop,        // `drop`
        all_closed,        // the last connection has ended while closing
    };
    Kind kind{};
    PeerRecord* peer = nullptr;
    std::optional<net::wire::Frame> frame;
    net::CloseCause cause = net::CloseCause::local;
    DWORD reason = 0;
    void* context = nullptr;
    SessionDrop drop{};
    std::shared_ptr<const net::SessionKeys> keys;
};

using AdmissionEffects = EffectList<AdmissionEffect>;

struct AdmissionResult {
    AdmissionEffects effects;
    // For Accepted: false when the connection was refused and must not be
    // started.
    bool start = true;
    // For Frame: false when the connection should stop reading.
    bool keep_reading = true;
};

class Admission {
public:
    // Not hosting until start.
    void start(const HostedSession& session, DPNID host_player_id, const ConnectionCaps& caps,
               std::chrono::milliseconds handshake_timeout);

    // The one transition: `peer` is the connection the event is about (null
    // for OutOfDescriptors and Tick). A peer refused at Accepted is not
    // kept; every peer taken is forgotten at its Closed.
    AdmissionResult step(PeerRecord* peer, const AdmissionEvent& event);

    bool hosting() const { return hosting_; }
    bool closing() const { return closing_; }
    const HostedSession& session() const { return session_; }
    DPNID host_player_id() const { return host_player_id_; }
    // Null when `id` names no player.
    PeerRecord* player(DPNID id) const;
    std::size_t players() const { return players_.size(); }
    std::size_t handshakes() const { return pending_.size(); }
    std::size_t deciding() const { return indicating_; }
    std::size_t live_connections() const { return live_; }
    std::vector<PeerRecord*> live_peers() const;

private:
    void accepted(PeerRecord& peer, const admission_event::Accepted& e, AdmissionResult& r);
    void quiet(PeerRecord& peer, AdmissionResult& r);
    // Pushes out quiet handshakes while `source` holds more than its share
    // of them or the table more than its cap, `adding` more to come.
    void make_room(const net::Endpoint& source, std::size_t adding, AdmissionResult& r);
    // The oldest quiet handshake (of `source` when given) with nothing come
    // since; null when there is none within a few asked.
    PeerRecord* oldest_quiet(const net::Endpoint* source) const;
    // Connections that count against the caps: pushed-out ones still
    // closing count only past their allowance.
    std::size_t counted_connections() const;
    void out_of_descriptors(AdmissionResult& r);
    void frame(PeerRecord& peer, const admission_event::Frame& e, AdmissionResult& r);
    void join_request(PeerRecord& peer, const admission_event::Frame& e, AdmissionResult& r);
    void join_confirmed(PeerRecord& peer, AdmissionResult& r);
    void decided(PeerRecord& peer, const admission_event::Decided& e, AdmissionResult& r);
    void closed(PeerRecord& peer, const admission_event::Closed& e, AdmissionResult& r);
    void tick(const admission_event::Tick& e, AdmissionResult& r);
    void closing(PeerRecord* peer, AdmissionResult& r);
    void link(PeerRecord& peer);
    void unlink(PeerRecord& peer);

    // The one place a peer's state changes, traced with the event being
    // stepped and, for a refusal, its reason.
    void set_state(PeerRecord& peer, PeerState next, HRESULT result = S_OK);
    void evict(PeerRecord& peer, SessionDrop why, AdmissionResult& r);
    void refuse(PeerRecord& peer, HRESULT why, AdmissionResult& r);
    // Whether one more player may join from `source`.
    enum class Room { free, machine_full, session_full, source_full, closing };
    Room room_for_one(const net::Endpoint& source) const;
    // When the machine's descriptors are what fill the session: the player
    // a newcomer from `source` takes the slot of, if its source holds less
    // than its fair share (the slots over the sources present, its own
    // counted): the newest player of the source furthest above its share.
    PeerRecord* slot_to_take(const net::Endpoint& source) const;
    void oust(PeerRecord& player, AdmissionResult& r);
    void add_to_source(PeerRecord& player);
    void forget_source(PeerRecord& peer);
    DPNID next_player_id() const;

    bool hosting_ = false;
    bool closing_ = false;
    util::trace::EventName event_;  // of the step under way
    HostedSession session_;
    DPNID host_player_id_ = 0;
    ConnectionCaps caps_;
    std::chrono::milliseconds handshake_timeout_{};
    // In order of arrival, so the oldest is first.
    std::list<PeerRecord*> pending_;
    std::size_t indicating_ = 0;
    std::unordered_map<DPNID, PeerRecord*> players_;
    // Players and joins being decided, per source, and its players, newest
    // first. Ousted players no longer count.
    struct SourceHold {
        std::size_t count = 0;
        PeerRecord* newest = nullptr;
    };
    std::unordered_map<net::Endpoint, SourceHold, net::EndpointHash> per_source_;
    std::size_t evicted_open_ = 0;
    std::size_t ousted_open_ = 0;
    mutable DPNID last_player_id_ = hosting_player_id;
    std::size_t live_ = 0;
    PeerRecord* first_live_ = nullptr;
};

}  // namespace platform::dplay
