// How each side knows the other is still there.
//
// Only the host sends keepalives: each player hears something from it at
// least every keepalive interval, so a host that falls silent or hangs is
// ended by its clients. The host in turn needs nothing from its players:
// with something always in flight to each, a player whose kernel stops
// acknowledging is ended by the host's own kernel (the stream's
// unacknowledged-data limit), and a silent client costs the host nothing.
#pragma once

#include "dplay/machines/session_timing.h"

#include <chrono>

namespace platform::dplay {

enum class Liveness {
    fine,
    silent,  // nothing heard for the silence timeout: end it
};

// A connection the layer has stopped reading is never silent: its peer may
// be talking into the kernel's buffer while the handler is behind.
inline Liveness check_liveness(std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::time_point last_received, bool reading_paused,
                               const SessionTiming& timing)
{
    if (!reading_paused && now - last_received > timing.silence_timeout) {
        return Liveness::silent;
    }
    return Liveness::fine;
}

// Whether players that have had nothing since `last_sent` need a keepalive.
inline bool keepalive_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point last_sent,
                          const SessionTiming& timing)
{
    return now - last_sent >= timing.keepalive_interval;
}

}  // namespace platform::dplay
