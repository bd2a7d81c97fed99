// Test hooks of the networking layer: shorter timers, and a port range of a
// test's own so that tests running side by side do not meet. Objects read
// them when they are initialised.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::testing {

struct SessionTimingOverride {
    std::chrono::milliseconds keepalive_interval{3000};
    std::chrono::milliseconds silence_timeout{16000};
    std::chrono::milliseconds unacknowledged_timeout{15000};
    std::chrono::milliseconds housekeeping_period{1000};
    std::chrono::milliseconds handshake_timeout{5000};
    std::chrono::milliseconds connect_attempt_timeout{5000};
    std::chrono::milliseconds connect_answer_timeout{10000};
};

class ScopedSessionTiming {
public:
    explicit ScopedSessionTiming(const SessionTimingOverride& timing);
    ~ScopedSessionTiming();
    ScopedSessionTiming(const ScopedSessionTiming&) = delete;
    ScopedSessionTiming& operator=(const ScopedSessionTiming&) = delete;
};

class ScopedHostPortRange {
public:
    ScopedHostPortRange(std::uint16_t first, std::uint16_t count);
    ~ScopedHostPortRange();
    ScopedHostPortRange(const ScopedHostPortRange&) = delete;
    ScopedHostPortRange& operator=(const ScopedHostPortRange&) = delete;
};

}  // namespace platform::testing
