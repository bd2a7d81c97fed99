/*
 * Decides a client's side of joining a session: step() takes one event and returns a result with
 * effects for the caller to carry out in order. The usual path is Connect, Connected, a reply
 * frame, an accept frame and then Woke, with which the waiting Connect collects the outcome and
 * admitted becomes connected. attempt_ tells events of the current try from those of abandoned
 * ones, while connections_ counts connections of both until their Closed arrives.
 */
#include "dplay/machines/join_machine.h"

#include "dplay/machines/names.h"
#include "dplay/machines/session_drops.h"
#include "util/overloaded.h"

#include <cassert>

namespace platform::dplay {

using Kind = JoinEffect::Kind;
using net::CloseCause;
namespace wire = net::wire;
namespace ev = join_event;

namespace {

JoinEffect effect(Kind kind)
{
    JoinEffect e;
    e.kind = kind;
    return e;
}

JoinEffect with_frame(Kind kind, std::optional<wire::Frame> frame)
{
    JoinEffect e = effect(kind);
    e.frame = std::move(frame);
    return e;
}

}  // namespace

JoinResult JoinMachine::step(const JoinEvent& event)
{
    JoinResult r;
    // Kept for set_state(), which traces a change together with the event that caused it.
    event_ = name(event);
    // There is no catch-all handler, so an event type added to the variant does not compile until
    // it gets one here.
    std::visit(util::Overloaded{
                   [&](const ev::Connect& e) { connect(e, r); },
                   [&](const ev::Connected& e) { connected(e, r); },
                   [&](const ev::Frame& e) { frame(e, r); },
                   [&](const ev::Closed& e) { closed(e, r); },
                   [&](const ev::Woke& e) { woke(e, r); },
                   [&](const ev::Tick& e) { tick(e, r); },
                   [&](const ev::Cancel&) { cancel(r); },
                   [&](const ev::Closing&) { closing(r); },
               },
               event);
    return r;
}

void JoinMachine::set_state(JoinState next, HRESULT result)
{
    // Comes before the assignment because the trace shows the old state too. The result goes no
    // further than the trace; fail() stores its own copy in failure_.
    if (util::trace::watched()) {
        util::trace::changed({"join", this, name(state_), event_, name(next), result});
    }
    state_ = next;
}

HRESULT JoinMachine::connect_refusal() const
{
    // Cancelling and closing win over whatever the state would say, so the closing case in the
    // switch below is there for completeness.
    if (cancelled_ || state_ == JoinState::closing) {
        return DPNERR_USERCANCEL;
    }
    switch (state_) {
    case JoinState::idle:
        return S_OK;
    // Failed and admitted still count as connecting: the outcome is known, but the Connect that
    // waits for it has not yet collected it through woke().
    case JoinState::connecting:
    case JoinState::asking:
    case JoinState::failed:
    case JoinState::admitted:
    case JoinState::admitted_then_lost:
        return DPNERR_CONNECTING;
    case JoinState::connected:
    case JoinState::ended:
    case JoinState::closing:
        return DPNERR_ALREADYCONNECTED;
    }
    return E_UNEXPECTED;  // no state has another value
}

void JoinMachine::connect(const ev::Connect& e, JoinResult& r)
{
    // Made before anything changes, so that running out of memory here
    // leaves the machine as it was; and an answer's unusable key is what
    // Connect reports, whatever else is under way.
    JoinStart start = begin_join(e.host_key, e.application, e.instance, e.password);
    if (!start.handshake) {
        r.result = DPNERR_NORESPONSE;
        return;
    }
    std::shared_ptr<noise::HandshakeState> handshake = std::move(start.handshake);
    r.result = connect_refusal();
    if (FAILED(r.result)) {
        return;
    }
    set_state(JoinState::connecting);
    // From here on, frames and connections that carry an earlier number are recognised as stale.
    ++attempt_;
    request_ = std::move(start.request);
    handshake_ = std::move(handshake);
    // Left true from an earlier attempt, this would let frame() take an accept before any keys
    // were set.
    replied_ = false;
    // A goodbye from an earlier session would otherwise be reported by end() as the reason this
    // one ended.
    end_reason_ = S_OK;
}

void JoinMachine::connected(const ev::Connected& e, JoinResult& r)
{
    // The attempt was given up while its connection was being made. A connection that arrives now
    // is handed back to be discarded; it is not added to connections_, so no Closed may be
    // reported for it.
    if (e.attempt != attempt_ || state_ != JoinState::connecting) {
        if (e.made) {
            r.effects.push(effect(Kind::discard_offered));
        }
        return;
    }
    if (!e.made) {
        fail(e.out_of_resources ? DPNERR_OUTOFMEMORY : DPNERR_NORESPONSE);
        r.effects.push(effect(Kind::wake));
        return;
    }
    set_state(JoinState::asking);
    // The two have different lifetimes: connections_ drops when Closed arrives, whereas holding_
    // says that this machine still owes a release, which woke() or end() pays.
    ++connections_;
    holding_ = true;
    r.effects.push(with_frame(Kind::start_connection, wire::make_frame(request_)));
    // Connect waits for the connection before it starts its wait for the
    // answer: it must look again now, or the answer's time-out never starts.
    r.effects.push(effect(Kind::wake));
}

// Pushes no wake itself, so the caller must see to one, or Connect sleeps on until its time-out.
// The failure stays in failure_ until woke() returns it.
void JoinMachine::fail(HRESULT result)
{
    assert(FAILED(result));  // a refusal that reads as success is a bad frame
    set_state(JoinState::failed, result);
    failure_ = result;
    handshake_.reset();
}

void JoinMachine::frame(const ev::Frame& e, JoinResult& r)
{
    if (e.attempt != attempt_) {
        r.keep_reading = false;
        return;
    }
    // While asking, the order is one reply and then an accept, with a reject allowed at any point.
    // A second reply, or an accept before the reply, falls through to bad_frame().
    switch (state_) {
    case JoinState::asking:
        if (e.type == wire::FrameType::connect_reply && !replied_) {
            reply(e, r);
            return;
        }
        if (e.type == wire::FrameType::connect_accept && replied_) {
            wire::ConnectAccept accept;
            if (wire::decode(e.body, accept) != wire::Check::ok) {
                bad_frame(SessionDrop::body_malformed, r);
                return;
            }
            host_player_ = accept.host_player_id;
            set_state(JoinState::admitted);
            r.effects.push(effect(Kind::wake));
            return;
        }
        if (e.type == wire::FrameType::connect_reject) {
            wire::ConnectReject reject;
            if (wire::decode(e.body, reject) != wire::Check::ok) {
                bad_frame(SessionDrop::body_malformed, r);
                return;
            }
            // The state turns to failed before the connection closes, so the Closed that follows
            // cannot replace the host's own result with DPNERR_NORESPONSE.
            fail(reject.result);
            r.effects.push(effect(Kind::wake));
            r.effects.push(with_frame(Kind::close_gracefully, std::nullopt));
            r.keep_reading = false;
            return;
        }
        bad_frame(SessionDrop::frame_out_of_state, r);
        return;
    case JoinState::failed:
        r.keep_reading = false;  // only the end is still to come
        return;
    // Session frames may arrive before Connect has woken to report the join, so they are handled
    // as they are once connected.
    case JoinState::admitted:
    case JoinState::admitted_then_lost:
    case JoinState::connected:
        session_frame(e, r);
        return;
    case JoinState::idle:
    case JoinState::connecting:
    case JoinState::ended:
    case JoinState::closing:
        r.keep_reading = false;  // over: what still comes is of no interest
        return;
    }
}

void JoinMachine::reply(const ev::Frame& e, JoinResult& r)
{
    wire::ConnectReply reply;
    if (wire::decode(e.body, reply) != wire::Check::ok) {
        bad_frame(SessionDrop::body_malformed, r);
        return;
    }
    // A missing handshake and a reply that does not complete it both leave keys null, and both end
    // the connection as a bad frame.
    auto keys = handshake_ ? finish_join(*handshake_, reply) : nullptr;
    // Split, or failed: either way nothing of the handshake is needed again.
    handshake_.reset();
    if (!keys) {
        bad_frame(SessionDrop::reply_unopened, r);
        return;
    }
    // Opens the way for the accept and shuts out a second reply.
    replied_ = true;
    JoinEffect secure = effect(Kind::set_keys);
    secure.keys = std::move(keys);
    r.effects.push(std::move(secure));
    // The first frame under the new keys: the host takes the join only now.
    r.effects.push(with_frame(Kind::send, wire::make_confirm_frame()));
}

void JoinMachine::session_frame(const ev::Frame& e, JoinResult& r)
{
    switch (e.type) {
    case wire::FrameType::data: {
        JoinEffect deliver = effect(Kind::deliver);
        deliver.sender = host_player_;
        r.effects.push(std::move(deliver));
        return;
    }
    case wire::FrameType::keepalive:
        return;
    case wire::FrameType::disconnect: {
        wire::Disconnect goodbye;
        if (wire::decode(e.body, goodbye) != wire::Check::ok) {
            bad_frame(SessionDrop::body_malformed, r);
            return;
        }
        // end() reads a success code as no reason given, so a goodbye that carries S_OK, such as
        // closing() sends, is turned into a failure code here. The reason is only stored; the
        // session ends when Closed arrives.
        end_reason_ = FAILED(goodbye.reason) ? goodbye.reason : DPNERR_HOSTTERMINATEDSESSION;
        r.effects.push(with_frame(Kind::close_gracefully, std::nullopt));
        r.keep_reading = false;
        return;
    }
    default:
        bad_frame(SessionDrop::frame_out_of_state, r);
        return;
    }
}

// Leaves the state alone. The abort is expected to bring a Closed event, and closed() then decides
// by state: while asking the join fails with DPNERR_NORESPONSE, when connected the session ends.
void JoinMachine::bad_frame(SessionDrop why, JoinResult& r)
{
    JoinEffect count = effect(Kind::count_drop);
    count.drop = why;
    r.effects.push(std::move(count));
    JoinEffect abort = effect(Kind::abort);
    abort.cause = CloseCause::bad_frame;
    r.effects.push(std::move(abort));
    r.keep_reading = false;
}

void JoinMachine::closed(const ev::Closed& e, JoinResult& r)
{
    assert(connections_ > 0);
    // Before the attempt check, because connections of abandoned attempts were counted too and
    // Close may be waiting for them.
    --connections_;
    r.effects.push(effect(Kind::wake));  // Close may be waiting for the last connection
    if (e.attempt != attempt_) {
        return;
    }
    switch (state_) {
    case JoinState::asking:
        fail(DPNERR_NORESPONSE);
        break;
    case JoinState::admitted:
        // Ended once Connect has reported the join.
        set_state(JoinState::admitted_then_lost);
        // Kept for woke(), which passes it to end() after reporting the join.
        lost_cause_ = e.cause;
        break;
    case JoinState::connected:
        end(e.cause, r);
        break;
    // Nothing more to decide: failed, for one, already holds a more exact result, such as the
    // host's reject.
    case JoinState::idle:
    case JoinState::connecting:
    case JoinState::failed:
    case JoinState::admitted_then_lost:
    case JoinState::ended:
    case JoinState::closing:
        break;
    }
}

void JoinMachine::woke(const ev::Woke& e, JoinResult& r)
{
    const bool admitted = state_ == JoinState::admitted || state_ == JoinState::admitted_then_lost;
    // A cancel beats an admission: the join is then torn down below even though the host accepted
    // it.
    if (admitted && !cancelled_) {
        const bool lost = state_ == JoinState::admitted_then_lost;
        r.result = S_OK;
        set_state(JoinState::connected);
        r.effects.push(effect(Kind::start_housekeeping));
        if (lost) {
            // Gone before this woke: the join is still reported, and its end
            // follows at once.
            end(lost_cause_, r);
        }
        return;
    }
    if (cancelled_) {
        r.result = DPNERR_USERCANCEL;
    } else if (state_ == JoinState::asking) {
        // Still asking means that no outcome came. Connect's wait either ran out, which is
        // DPNERR_TIMEDOUT, or ended some other way, which is reported as no response.
        r.result = e.timed_out ? DPNERR_TIMEDOUT : DPNERR_NORESPONSE;
    } else if (state_ == JoinState::failed) {
        r.result = failure_;
    } else {
        r.result = DPNERR_NORESPONSE;
    }
    set_state(JoinState::idle);
    handshake_.reset();
    ++attempt_;  // whatever the attempt still reports is ignored
    // Without a connection there is nothing to give back; one that is still being made will arrive
    // with a stale attempt number and be discarded by connected().
    if (holding_) {
        holding_ = false;
        JoinEffect abort = effect(Kind::abort);
        abort.cause = CloseCause::local;
        r.effects.push(std::move(abort));
        r.effects.push(effect(Kind::release));
    }
}

void JoinMachine::end(CloseCause cause, JoinResult& r)
{
    set_state(JoinState::ended);
    // The release is pushed here, so it is no longer owed.
    holding_ = false;
    HRESULT reason = end_reason_;
    // A reason from the host's goodbye outranks the way the connection closed. Without one, a
    // close by time-out gives DPNERR_TIMEDOUT and any other cause DPNERR_CONNECTIONLOST.
    if (SUCCEEDED(reason)) {
        reason = cause == CloseCause::timed_out ? DPNERR_TIMEDOUT : DPNERR_CONNECTIONLOST;
    }
    r.effects.push(effect(Kind::release));
    JoinEffect terminate = effect(Kind::terminate);
    terminate.reason = reason;
    r.effects.push(std::move(terminate));
}

void JoinMachine::tick(const ev::Tick& e, JoinResult& r)
{
    if (state_ != JoinState::connected) {
        return;
    }
    switch (e.liveness) {
    case Liveness::silent: {
        JoinEffect count = effect(Kind::count_drop);
        count.drop = SessionDrop::silent;
        r.effects.push(std::move(count));
        JoinEffect abort = effect(Kind::abort);
        // Not an end in itself: when Closed comes back with this cause, end() turns it into
        // DPNERR_TIMEDOUT.
        abort.cause = CloseCause::timed_out;
        r.effects.push(std::move(abort));
        break;
    }
    case Liveness::fine:
        break;
    }
}

void JoinMachine::cancel(JoinResult& r)
{
    // Just a mark. woke() checks it ahead of the state and does the tearing down, so the wake is
    // needed for the cancel to take effect promptly.
    cancelled_ = true;
    r.effects.push(effect(Kind::wake));
}

void JoinMachine::closing(JoinResult& r)
{
    // Read first, since the goodbye goes out only if the session was connected and set_state()
    // overwrites that. Once closing, a Closed event wakes the waiter but no terminate follows.
    const JoinState was = state_;
    set_state(JoinState::closing);
    if (was == JoinState::connected) {
        r.effects.push(with_frame(Kind::close_gracefully, wire::make_frame(wire::Disconnect{S_OK})));
    }
}

}  // namespace platform::dplay
