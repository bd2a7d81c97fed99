// Why the transport dropped something it was sent or holding: one
// process-wide counter per reason, never printed, read by tests and
// benchmarks so that they can tell why a frame or connection went and not
// only that it did. The session's own reasons are its own
// (dplay/machines/session_drops.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::net {

enum class Drop : std::size_t {
    // A connection's bytes.
    frame_malformed,     // a frame header or size the codec refused
    frame_unsealed,      // a sealed frame that did not open as the next one: forged, replayed, reordered, cut or plain
    backlog_full,        // the peer stopped reading
    window_shut,         // the peer's window stayed shut for the limit: it reads nothing
    gone_while_paused,   // the peer left while its reading was paused: what it sent, unread, is dropped
    frame_unfinished,    // its frame, taken in unfinished, had waited longest when they were over their budget
    shed_no_descriptors, // accepted and closed at once: descriptors (or epoll watches) ran out
    // Anywhere.
    callback_failed,     // a network callback ran out of memory or threads: what it was doing was dropped
    count_,
};

void count_drop(Drop reason);
std::uint64_t drops(Drop reason);

}  // namespace platform::net
