#include "dplay/machines/admission.h"

#include "dplay/machines/names.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/wire_guid.h"
#include "util/overloaded.h"

#include <cassert>

namespace platform::dplay {

using Kind = AdmissionEffect::Kind;
using net::CloseCause;
namespace wire = net::wire;
namespace ev = admission_event;

namespace {

AdmissionEffect effect(Kind kind, PeerRecord* peer)
{
    AdmissionEffect e;
    e.kind = kind;
    e.peer = peer;
    return e;
}

AdmissionEffect with_context(Kind kind, PeerRecord* peer, void* context)
{
    AdmissionEffect e = effect(kind, peer);
    e.context = context;
    return e;
}

AdmissionEffect drop(SessionDrop why)
{
    AdmissionEffect e = effect(Kind::count_drop, nullptr);
    e.drop = why;
    return e;
}

AdmissionEffect abort(PeerRecord* peer, CloseCause cause)
{
    AdmissionEffect e = effect(Kind::abort, peer);
    e.cause = cause;
    return e;
}

AdmissionEffect with_frame(Kind kind, PeerRecord* peer, std::optional<wire::Frame> frame)
{
    AdmissionEffect e = effect(kind, peer);
    e.frame = std::move(frame);
    return e;
}

AdmissionEffect close_gracefully(PeerRecord* peer, std::optional<wire::Frame> last)
{
    return with_frame(Kind::close_gracefully, peer, std::move(last));
}

}  // namespace

void Admission::start(const HostedSession& session, DPNID host_player_id, const ConnectionCaps& caps,
                      std::chrono::milliseconds handshake_timeout)
{
    handshake_timeout_ = handshake_timeout;
    session_ = session;
    host_player_id_ = host_player_id;
    caps_ = caps;
    hosting_ = true;
}

PeerRecord* Admission::player(DPNID id) const
{
    const auto it = players_.find(id);
    return it == players_.end() ? nullptr : it->second;
}

std::vector<PeerRecord*> Admission::live_peers() const
{
    std::vector<PeerRecord*> peers;
    peers.reserve(live_);
    for (PeerRecord* p = first_live_; p != nullptr; p = p->next_live) {
        peers.push_back(p);
    }
    return peers;
}

AdmissionResult Admission::step(PeerRecord* peer, const AdmissionEvent& event)
{
    AdmissionResult r;
    event_ = name(event);
    std::visit(util::Overloaded{
                   [&](const ev::Accepted& e) { accepted(*peer, e, r); },
                   [&](const ev::Quiet&) { quiet(*peer, r); },
                   [&](const ev::OutOfDescriptors&) { out_of_descriptors(r); },
                   [&](const ev::Frame& e) { frame(*peer, e, r); },
                   [&](const ev::Decided& e) { decided(*peer, e, r); },
                   [&](const ev::Closed& e) { closed(*peer, e, r); },
                   [&](const ev::Tick& e) { tick(e, r); },
                   [&](const ev::Closing&) { closing(peer, r); },
               },
               event);
    return r;
}

void Admission::set_state(PeerRecord& peer, PeerState next, HRESULT result)
{
    if (util::trace::watched()) {
        util::trace::changed({"admission", &peer, name(peer.state_), event_, name(next), result});
    }
    peer.state_ = next;
}

std::size_t Admission::counted_connections() const
{
    return live_ - std::min(evicted_open_, evicted_allowance);
}

void Admission::accepted(PeerRecord& peer, const ev::Accepted& e, AdmissionResult& r)
{
    if (hosting_ && !closing_) {
        // A flood of connections that never ask to join pushes out the
        // oldest of them, so a real client still gets in; a flood from one
        // address pushes out only its own.
        make_room(peer.source, 1, r);
    }
    if (!hosting_ || closing_ || counted_connections() >= caps_.connections()) {
        if (hosting_ && !closing_) {
            r.effects.push(drop(SessionDrop::over_capacity));
        }
        set_state(peer, PeerState::gone);
        r.effects.push(abort(&peer, CloseCause::local));
        r.start = false;
        return;
    }
    set_state(peer, PeerState::handshake);
    peer.accepted_at = e.now;
    pending_.push_back(&peer);
    peer.pending_at = std::prev(pending_.end());
    link(peer);
}

void Admission::quiet(PeerRecord& peer, AdmissionResult& r)
{
    if (peer.state() != PeerState::handshake || peer.ending) {
        return;
    }
    peer.quiet = true;
    make_room(peer.source, 0, r);
}

void Admission::make_room(const net::Endpoint& source, std::size_t adding, AdmissionResult& r)
{
    // Only quiet handshakes go, oldest first: one not yet read may hold a
    // request that is on its way to being read.
    std::size_t quiet = 0;
    std::size_t of_source = 0;
    for (const PeerRecord* p : pending_) {
        if (p->quiet && !p->ending) {
            ++quiet;
            of_source += p->source == source;
        }
    }
    if (of_source + adding > caps_.per_source) {
        if (PeerRecord* victim = oldest_quiet(&source)) {
            evict(*victim, SessionDrop::handshake_source_share, r);
            return;
        }
    }
    if (quiet > 0 &&
        (pending_.size() + adding > caps_.handshakes || counted_connections() + adding > caps_.connections())) {
        if (PeerRecord* victim = oldest_quiet(nullptr)) {
            evict(*victim, SessionDrop::handshake_evicted, r);
        }
    }
}

PeerRecord* Admission::oldest_quiet(const net::Endpoint* source) const
{
    // A handshake that has asked to join and been answered goes only after
    // those that have sent nothing: a flood of silent connections from a
    // client's own address then pushes out its own, not the client whose
    // confirmation is on its way (a round trip and a key exchange, however
    // slow its machine). A replayed request is answered too, and competes
    // with the client's only among the answered.
    for (const PeerState wanted : {PeerState::handshake, PeerState::confirming}) {
        // Each question is a system call; a few bound what one arrival costs.
        constexpr int most_asked = 4;
        int asked = 0;
        for (PeerRecord* p : pending_) {
            if (!p->quiet || p->ending || p->state_ != wanted || (source != nullptr && p->source != *source)) {
                continue;
            }
            if (asked++ == most_asked) {
                break;
            }
            if (!p->request_waiting()) {
                return p;
            }
        }
    }
    return nullptr;
}

void Admission::out_of_descriptors(AdmissionResult& r)
{
    // The oldest waiting handshake gives up its descriptor.
    if (!pending_.empty()) {
        evict(*pending_.front(), SessionDrop::handshake_evicted, r);
    }
}

void Admission::evict(PeerRecord& peer, SessionDrop why, AdmissionResult& r)
{
    pending_.erase(peer.pending_at);
    set_state(peer, PeerState::gone);
    peer.ending = true;
    peer.evicted = true;
    ++evicted_open_;
    r.effects.push(drop(why));
    r.effects.push(abort(&peer, CloseCause::timed_out));
}

void Admission::frame(PeerRecord& peer, const ev::Frame& e, AdmissionResult& r)
{
    if (peer.ending) {
        // Its end is on the way: what it still sends changes nothing.
        r.keep_reading = false;
        return;
    }
    // A frame this state does not take, unless its content is what failed.
    SessionDrop why = SessionDrop::frame_out_of_state;
    switch (peer.state()) {
    case PeerState::handshake:
        if (e.type == wire::FrameType::connect_request) {
            join_request(peer, e, r);
            return;
        }
        break;
    case PeerState::confirming:
        // Opened by the connection already: it holds the keys of the reply.
        if (e.type == wire::FrameType::connect_confirm) {
            join_confirmed(peer, r);
            return;
        }
        break;
    case PeerState::player:
        switch (e.type) {
        case wire::FrameType::data:
            r.effects.push(effect(Kind::deliver, &peer));
            return;
        case wire::FrameType::keepalive:
            return;
        case wire::FrameType::disconnect: {
            wire::Disconnect goodbye;
            if (wire::decode(e.body, goodbye) != wire::Check::ok) {
                why = SessionDrop::body_malformed;
                break;
            }
            peer.left_normally = true;
            peer.ending = true;
            r.effects.push(close_gracefully(&peer, std::nullopt));
            r.keep_reading = false;
            return;
        }
        default:
            break;
        }
        break;
    case PeerState::indicating:
    case PeerState::gone:
        // Nothing may come while the handler decides, or after the end.
        break;
    }
    peer.ending = true;
    r.effects.push(drop(why));
    r.effects.push(abort(&peer, CloseCause::bad_frame));
    r.keep_reading = false;
}

HRESULT clear_fields_refusal(const HostedSession& session, const wire::ConnectRequest& request)
{
    const GUID instance = to_guid(request.instance);
    if (!(to_guid(request.application) == session.application)) {
        return DPNERR_INVALIDAPPLICATION;
    }
    if (!(instance == GUID_NULL) && !(instance == session.instance)) {
        return DPNERR_INVALIDINSTANCE;
    }
    return S_OK;
}

JoinAnswer answer_request(const HostedSession& session, const wire::ConnectRequest& request, const KeyPair* ephemeral)
{
    if (!session.keys) {
        return {};
    }
    return answer_join(*session.keys, session.password, request, ephemeral);
}

void Admission::join_request(PeerRecord& peer, const ev::Frame& e, AdmissionResult& r)
{
    wire::ConnectRequest request;
    if (wire::decode(e.body, request) != wire::Check::ok) {
        peer.ending = true;
        r.effects.push(drop(SessionDrop::body_malformed));
        r.effects.push(abort(&peer, CloseCause::bad_frame));
        r.keep_reading = false;
        return;
    }
    // What the clear fields say tells no more than a discovery answer does.
    HRESULT refusal = clear_fields_refusal(session_, request);
    JoinAnswer answer;
    if (SUCCEEDED(refusal)) {
        answer = e.answer ? *e.answer : answer_request(session_, request, nullptr);
        if (!answer.keys) {
            r.effects.push(drop(SessionDrop::handshake_unopened));
            // In a password session a wrong password and a wrong key look
            // alike; the password is the likely cause, and one the joining
            // side can mend.
            refusal = session_.password ? DPNERR_INVALIDPASSWORD : DPNERR_NOTHOST;
        }
    }
    if (FAILED(refusal)) {
        pending_.erase(peer.pending_at);
        refuse(peer, refusal, r);
        r.keep_reading = false;
        return;
    }
    // Still a handshake, and pushed out as a quiet one is, until the joining
    // side shows under the new keys that it is live: a replayed request
    // holds a handshake's slot for a handshake's time, and nothing more.
    set_state(peer, PeerState::confirming);
    r.effects.push(with_frame(Kind::send, &peer, wire::make_frame(answer.reply)));
    AdmissionEffect secure = effect(Kind::set_keys, &peer);
    secure.keys = std::move(answer.keys);
    r.effects.push(std::move(secure));
    peer.quiet = true;
    make_room(peer.source, 0, r);
}

void Admission::join_confirmed(PeerRecord& peer, AdmissionResult& r)
{
    pending_.erase(peer.pending_at);
    // A slot a newcomer may take is taken only once its join is decided.
    const Room room = room_for_one(peer.source);
    if (room != Room::free && !(room == Room::machine_full && slot_to_take(peer.source) != nullptr)) {
        refuse(peer, room == Room::closing ? DPNERR_HOSTTERMINATEDSESSION : DPNERR_SESSIONFULL, r);
        r.keep_reading = false;
        return;
    }
    set_state(peer, PeerState::indicating);
    ++indicating_;
    ++per_source_[peer.source].count;
    r.effects.push(effect(Kind::indicate, &peer));
}

void Admission::refuse(PeerRecord& peer, HRESULT why, AdmissionResult& r)
{
    set_state(peer, PeerState::gone, why);
    peer.ending = true;
    r.effects.push(close_gracefully(&peer, wire::make_frame(wire::ConnectReject{why})));
}

Admission::Room Admission::room_for_one(const net::Endpoint& source) const
{
    if (closing_) {
        return Room::closing;
    }
    // The host's own player counts; so do joins being decided. A player
    // pushed out no longer does: its goodbye and its close are on their
    // way, and its descriptor, like every connection's, counts against the
    // connection slots a newcomer must find at its arrival.
    const std::size_t players = players_.size() - ousted_open_ + indicating_ + 1;
    if (session_.max_players != 0 && players >= session_.max_players) {
        return Room::session_full;
    }
    if (caps_.players_per_source != 0) {
        const auto held = per_source_.find(source);
        if (held != per_source_.end() && held->second.count >= caps_.players_per_source) {
            return Room::source_full;
        }
    }
    return players > caps_.players ? Room::machine_full : Room::free;
}

PeerRecord* Admission::slot_to_take(const net::Endpoint& source) const
{
    const auto own = per_source_.find(source);
    const std::size_t sources = per_source_.size() + (own == per_source_.end() ? 1 : 0);
    const std::size_t share = caps_.players / sources;
    if ((own != per_source_.end() ? own->second.count : 0) >= share) {
        return nullptr;
    }
    // Furthest above its share (the one that holds most), and of those as
    // far, the one whose newest player came last.
    const SourceHold* taken_from = nullptr;
    for (const auto& [from, hold] : per_source_) {
        if (hold.count <= share || hold.newest == nullptr) {
            continue;
        }
        if (taken_from == nullptr || hold.count > taken_from->count ||
            (hold.count == taken_from->count && hold.newest->id > taken_from->newest->id)) {
            taken_from = &hold;
        }
    }
    return taken_from != nullptr ? taken_from->newest : nullptr;
}

void Admission::oust(PeerRecord& player, AdmissionResult& r)
{
    forget_source(player);
    player.ousted = true;
    player.ending = true;
    ++ousted_open_;
    r.effects.push(drop(SessionDrop::player_ousted));
    r.effects.push(close_gracefully(&player, wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION})));
}

void Admission::add_to_source(PeerRecord& player)
{
    SourceHold& hold = per_source_[player.source];
    ++hold.count;
    player.older_of_source = hold.newest;
    player.newer_of_source = nullptr;
    if (hold.newest != nullptr) {
        hold.newest->newer_of_source = &player;
    }
    hold.newest = &player;
}

void Admission::forget_source(PeerRecord& peer)
{
    const auto held = per_source_.find(peer.source);
    if (held == per_source_.end()) {
        return;
    }
    SourceHold& hold = held->second;
    // Only players are in their source's line; a join being decided is not.
    if (peer.newer_of_source != nullptr || hold.newest == &peer) {
        if (peer.newer_of_source != nullptr) {
            peer.newer_of_source->older_of_source = peer.older_of_source;
        } else {
            hold.newest = peer.older_of_source;
        }
        if (peer.older_of_source != nullptr) {
            peer.older_of_source->newer_of_source = peer.newer_of_source;
        }
        peer.older_of_source = peer.newer_of_source = nullptr;
    }
    if (--hold.count == 0) {
        per_source_.erase(held);
    }
}

DPNID Admission::next_player_id() const
{
    // Never 0 (the all-players group) and never one in use.
    do {
        ++last_player_id_;
    } while (last_player_id_ == 0 || last_player_id_ == host_player_id_ || players_.contains(last_player_id_));
    return last_player_id_;
}

void Admission::decided(PeerRecord& peer, const ev::Decided& e, AdmissionResult& r)
{
    if (peer.state() != PeerState::indicating) {
        // The client went away while the handler decided: a join the handler
        // took is taken back.
        if (e.addressed && e.answer == S_OK) {
            r.effects.push(with_context(Kind::connect_aborted, &peer, e.player_context));
        }
        return;
    }
    --indicating_;
    forget_source(peer);
    HRESULT refusal = S_OK;
    if (!e.addressed) {
        refusal = DPNERR_OUTOFMEMORY;
    } else if (e.answer != S_OK) {
        refusal = DPNERR_HOSTREJECTEDCONNECTION;
    } else {
        const Room room = room_for_one(peer.source);
        PeerRecord* taken = room == Room::machine_full ? slot_to_take(peer.source) : nullptr;
        if (taken != nullptr) {
            oust(*taken, r);
        } else if (room != Room::free) {
            refusal = room == Room::closing ? DPNERR_HOSTTERMINATEDSESSION : DPNERR_SESSIONFULL;
        }
    }
    if (FAILED(refusal)) {
        refuse(peer, refusal, r);
        return;
    }
    peer.id = next_player_id();
    set_state(peer, PeerState::player);
    add_to_source(peer);
    players_.emplace(peer.id, &peer);
    // The acceptance goes out before the player joins the broadcast table, so
    // no broadcast can reach the client ahead of it; CREATE_PLAYER is queued
    // before any of its words can be.
    const wire::ConnectAccept accept{peer.id, host_player_id_, to_wire(session_.instance)};
    r.effects.push(with_frame(Kind::send, &peer, wire::make_frame(accept)));
    r.effects.push(effect(Kind::add_player, &peer));
    r.effects.push(with_context(Kind::create_player, &peer, e.player_context));
}

void Admission::closed(PeerRecord& peer, const ev::Closed& e, AdmissionResult& r)
{
    const PeerState was = peer.state();
    set_state(peer, PeerState::gone);
    switch (was) {
    case PeerState::handshake:
    case PeerState::confirming:
        pending_.erase(peer.pending_at);
        break;
    case PeerState::indicating:
        --indicating_;
        forget_source(peer);
        break;
    case PeerState::player: {
        players_.erase(peer.id);
        DWORD reason = DPNDESTROYPLAYERREASON_CONNECTIONLOST;
        if (peer.ousted) {
            --ousted_open_;
            reason = DPNDESTROYPLAYERREASON_HOSTDESTROYEDPLAYER;
        } else {
            forget_source(peer);
        }
        if (closing_) {
            reason = DPNDESTROYPLAYERREASON_SESSIONTERMINATED;
        } else if (!peer.ousted && (peer.left_normally || e.cause == CloseCause::local)) {
            reason = DPNDESTROYPLAYERREASON_NORMAL;
        }
        r.effects.push(effect(Kind::remove_player, &peer));
        AdmissionEffect destroy = effect(Kind::destroy_player, &peer);
        destroy.reason = reason;
        r.effects.push(std::move(destroy));
        break;
    }
    case PeerState::gone:
        break;
    }
    if (peer.evicted) {
        --evicted_open_;
    }
    unlink(peer);
    if (live_ == 0 && closing_) {
        r.effects.push(effect(Kind::all_closed, nullptr));
    }
}

void Admission::tick(const ev::Tick& e, AdmissionResult& r)
{
    // In order of arrival: past the first young one, the rest are younger.
    // A handshake is ended once; it stays in the table until it has closed.
    for (PeerRecord* p : pending_) {
        if (e.now - p->accepted_at < handshake_timeout_) {
            break;
        }
        if (!p->ending) {
            p->ending = true;
            r.effects.push(drop(SessionDrop::handshake_timed_out));
            r.effects.push(abort(p, CloseCause::timed_out));
        }
    }
}

void Admission::closing(PeerRecord* peer, AdmissionResult& r)
{
    if (peer == nullptr) {
        closing_ = true;
        if (live_ == 0) {
            r.effects.push(effect(Kind::all_closed, nullptr));
        }
        return;
    }
    if (peer->ending) {
        return;
    }
    peer->ending = true;
    if (peer->state() == PeerState::player) {
        r.effects.push(close_gracefully(peer, wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION})));
    } else {
        r.effects.push(abort(peer, CloseCause::local));
    }
}

void Admission::link(PeerRecord& peer)
{
    peer.prev_live = nullptr;
    peer.next_live = first_live_;
    if (first_live_ != nullptr) {
        first_live_->prev_live = &peer;
    }
    first_live_ = &peer;
    ++live_;
}

void Admission::unlink(PeerRecord& peer)
{
    if (peer.prev_live != nullptr) {
        peer.prev_live->next_live = peer.next_live;
    } else {
        first_live_ = peer.next_live;
    }
    if (peer.next_live != nullptr) {
        peer.next_live->prev_live = peer.prev_live;
    }
    peer.prev_live = peer.next_live = nullptr;
    assert(live_ > 0);
    --live_;
}

}  // namespace platform::dplay
