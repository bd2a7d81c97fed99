/*
 * Turns frame types, close causes and drop reasons into fixed strings, with one switch for each
 * enum. The results are string literals, so a caller may keep the pointer and must not free it. A
 * value that matches no case leaves its switch and gets a fallback string, so the result is never
 * null.
 */
#include "wire/names.h"

namespace platform::net {

// No default: a value added to an enum without a name here fails the build.
const char* name(wire::FrameType type)
{
    using T = wire::FrameType;
    switch (type) {
    case T::connect_request: return "connect_request";
    case T::connect_accept: return "connect_accept";
    case T::connect_reject: return "connect_reject";
    case T::data: return "data";
    case T::keepalive: return "keepalive";
    case T::disconnect: return "disconnect";
    case T::connect_reply: return "connect_reply";
    case T::connect_confirm: return "connect_confirm";
    }
    return "unknown_frame_type";  // a byte off the wire that names none
}

const char* name(CloseCause cause)
{
    switch (cause) {
    case CloseCause::local: return "local";
    case CloseCause::peer_closed: return "peer_closed";
    case CloseCause::peer_reset: return "peer_reset";
    case CloseCause::bad_frame: return "bad_frame";
    case CloseCause::backlog_full: return "backlog_full";
    case CloseCause::timed_out: return "timed_out";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "?";
}

const char* name(Drop reason)
{
    switch (reason) {
    case Drop::frame_malformed: return "frame_malformed";
    case Drop::frame_unsealed: return "frame_unsealed";
    case Drop::backlog_full: return "backlog_full";
    case Drop::window_shut: return "window_shut";
    case Drop::gone_while_paused: return "gone_while_paused";
    case Drop::frame_unfinished: return "frame_unfinished";
    case Drop::shed_no_descriptors: return "shed_no_descriptors";
    case Drop::callback_failed: return "callback_failed";
    // Listed only to keep the switch complete without a default; it shares the fallback below.
    case Drop::count_: break;
    }
    return "?";
}

}  // namespace platform::net
