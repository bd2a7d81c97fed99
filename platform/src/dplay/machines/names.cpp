/*
 * Turns the session machines' states, drop reasons, effect kinds and events into short texts for
 * traces and tests. The enum overloads map a value to a string literal through a switch. The two
 * event overloads visit a variant and pair the event's name with a detail where it carries one,
 * such as a frame's type or a close's cause. The functions keep no state and allocate nothing
 * themselves, so they can be called in any order, and the literals stay valid for the whole run.
 */
#include "dplay/machines/names.h"

#include "util/overloaded.h"
#include "wire/names.h"

namespace platform::dplay {

// No default in these switches: a value added without a name fails the
// build.

const char* name(PeerState state)
{
    // Returning from inside each case, with no default, is what lets the compiler notice an
    // enumerator that is missing here. A default returning the same question mark would silence
    // it.
    switch (state) {
    case PeerState::handshake: return "handshake";
    case PeerState::confirming: return "confirming";
    case PeerState::indicating: return "indicating";
    case PeerState::player: return "player";
    case PeerState::gone: return "gone";
    }
    // Reached only by a value that matches no case, for instance an integer cast to the enum.
    // Without this return such a value would run off the end of a non-void function, which is
    // undefined behaviour.
    return "?";
}

// JoinState is a scoped enum and converts to nothing else, so a call with one can't slip into
// another overload's table.
const char* name(JoinState state)
{
    switch (state) {
    case JoinState::idle: return "idle";
    case JoinState::connecting: return "connecting";
    case JoinState::asking: return "asking";
    case JoinState::failed: return "failed";
    case JoinState::admitted: return "admitted";
    case JoinState::admitted_then_lost: return "admitted_then_lost";
    case JoinState::connected: return "connected";
    case JoinState::ended: return "ended";
    case JoinState::closing: return "closing";
    }
    // As for the peer states, a number outside the enumerators ends here: casting 9 to JoinState,
    // one past closing at 8, gives the question mark.
    return "?";
}

const char* name(SessionDrop reason)
{
    using D = SessionDrop;
    // The prefixes keep apart reasons that would otherwise read alike in a trace: query_malformed,
    // answer_malformed and body_malformed are three separate drops. Keep the prefix when adding a
    // reason.
    switch (reason) {
    case D::query_malformed: return "query_malformed";
    case D::query_other_application: return "query_other_application";
    case D::query_not_hosting: return "query_not_hosting";
    case D::query_queue_full: return "query_queue_full";
    case D::query_rate_limited: return "query_rate_limited";
    case D::query_retried: return "query_retried";
    case D::query_broadcast_retried: return "query_broadcast_retried";
    case D::answer_malformed: return "answer_malformed";
    case D::answer_other_application: return "answer_other_application";
    case D::answer_unknown_source: return "answer_unknown_source";
    case D::answer_port_mismatch: return "answer_port_mismatch";
    case D::answer_unknown_nonce: return "answer_unknown_nonce";
    case D::answer_after_end: return "answer_after_end";
    case D::answer_over_limit: return "answer_over_limit";
    case D::body_malformed: return "body_malformed";
    case D::frame_out_of_state: return "frame_out_of_state";
    case D::silent: return "silent";
    case D::handshake_timed_out: return "handshake_timed_out";
    case D::handshake_evicted: return "handshake_evicted";
    case D::handshake_source_share: return "handshake_source_share";
    case D::over_capacity: return "over_capacity";
    case D::handshake_unopened: return "handshake_unopened";
    case D::reply_unopened: return "reply_unopened";
    case D::player_ousted: return "player_ousted";
    // Listed only so that the switch covers this enumerator too. It has no text of its own and
    // breaks to the question mark below.
    case D::count_: break;
    }
    return "?";
}

// The admission and join effects each have their own Kind, and several spellings, such as send,
// abort and deliver, occur in both. The text alone therefore doesn't tell which machine an effect
// came from.
const char* name(AdmissionEffect::Kind kind)
{
    using K = AdmissionEffect::Kind;
    switch (kind) {
    case K::send: return "send";
    case K::close_gracefully: return "close_gracefully";
    case K::abort: return "abort";
    case K::add_player: return "add_player";
    case K::remove_player: return "remove_player";
    case K::indicate: return "indicate";
    case K::create_player: return "create_player";
    case K::destroy_player: return "destroy_player";
    case K::connect_aborted: return "connect_aborted";
    case K::deliver: return "deliver";
    case K::set_keys: return "set_keys";
    case K::count_drop: return "count_drop";
    case K::all_closed: return "all_closed";
    }
    return "?";
}

const char* name(JoinEffect::Kind kind)
{
    using K = JoinEffect::Kind;
    // The text names the kind alone. What the effect carries, such as its frame, cause or drop
    // reason, has to be shown separately by whoever prints it.
    switch (kind) {
    case K::start_connection: return "start_connection";
    case K::discard_offered: return "discard_offered";
    case K::send: return "send";
    case K::set_keys: return "set_keys";
    case K::close_gracefully: return "close_gracefully";
    case K::abort: return "abort";
    case K::release: return "release";
    case K::deliver: return "deliver";
    case K::terminate: return "terminate";
    case K::start_housekeeping: return "start_housekeeping";
    case K::wake: return "wake";
    case K::count_drop: return "count_drop";
    }
    return "?";
}

util::trace::EventName name(const AdmissionEvent& event)
{
    namespace ev = admission_event;
    using util::trace::EventName;
    // There is no catch-all lambda, so an event type added to the variant without a line here
    // doesn't compile. That holds by the language itself, whatever warnings are switched on,
    // unlike the enum switches above.
    return std::visit(util::Overloaded{
                          [](const ev::Accepted&) { return EventName{"accepted"}; },
                          [](const ev::Quiet&) { return EventName{"quiet"}; },
                          [](const ev::OutOfDescriptors&) { return EventName{"out_of_descriptors"}; },
                          [](const ev::Frame& e) { return EventName{"frame", net::name(e.type)}; },
                          [](const ev::Decided&) { return EventName{"decided"}; },
                          [](const ev::Closed& e) { return EventName{"closed", net::name(e.cause)}; },
                          [](const ev::Tick&) { return EventName{"tick"}; },
                          [](const ev::Closing&) { return EventName{"closing"}; },
                      },
                      event);
}

// Only the event's kind and one detail go into the name. The attempt number that Connected, Frame
// and Closed carry is left out, so events of a given-up attempt read the same as current ones.
util::trace::EventName name(const JoinEvent& event)
{
    namespace ev = join_event;
    using util::trace::EventName;
    return std::visit(util::Overloaded{
                          [](const ev::Connect&) { return EventName{"connect"}; },
                          [](const ev::Connected& e) {
                              // The order of the tests matters: made is looked at first, and
                              // out_of_resources counts only when the connection was not made. So
                              // made=false with out_of_resources=true gives out_of_resources, both
                              // false gives nothing_answered, and made=true passes null whatever
                              // the other flag says.
                              return EventName{"connected", e.made               ? nullptr
                                                            : e.out_of_resources ? "out_of_resources"
                                                                                 : "nothing_answered"};
                          },
                          [](const ev::Frame& e) { return EventName{"frame", net::name(e.type)}; },
                          [](const ev::Closed& e) { return EventName{"closed", net::name(e.cause)}; },
                          [](const ev::Woke& e) { return EventName{"woke", e.timed_out ? "timed_out" : nullptr}; },
                          [](const ev::Tick&) { return EventName{"tick"}; },
                          [](const ev::Cancel&) { return EventName{"cancel"}; },
                          [](const ev::Closing&) { return EventName{"closing"}; },
                      },
                      event);
}

}  // namespace platform::dplay
