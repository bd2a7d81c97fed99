// When a connection needs a keepalive and when its silence ends it: the
// same rule on both sides of a session.
#pragma once

#include "dplay/session_timing.h"

#include <chrono>

namespace platform::dplay {

enum class Liveness {
    fine,
    send_keepalive,  // nothing sent for the keepalive interval
    silent,          // nothing heard for the silence timeout: end it
};

// A connection the layer has stopped reading is never silent: its peer may
// be talking into the kernel's buffer while the handler is behind.
inline Liveness check_liveness(std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::time_point last_received,
                               std::chrono::steady_clock::time_point last_sent, bool reading_paused,
                               const SessionTiming& timing)
{
    if (!reading_paused && now - last_received > timing.silence_timeout) {
        return Liveness::silent;
    }
    if (now - last_sent >= timing.keepalive_interval) {
        return Liveness::send_keepalive;
    }
    return Liveness::fine;
}

}  // namespace platform::dplay
