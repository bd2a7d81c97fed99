/*
 * Keeps one process-wide set of session timings and one host port range behind a mutex, and hands
 * out copies that later overrides don't touch. It also splits the descriptors left to the process
 * between handshakes and players. A server session copies the timings when constructed but reads
 * the ports when it binds, so an override must be in place by then.
 */
#include "dplay/session_timing.h"

#include <dplay_testing.h>

#include <algorithm>
#include <mutex>

namespace platform::dplay {
namespace {

std::mutex mutex;
SessionTiming timing;
PortRange ports;

}  // namespace

SessionTiming session_timing()
{
    std::lock_guard lock(mutex);
    return timing;
}

PortRange host_port_range()
{
    std::lock_guard lock(mutex);
    return ports;
}

ConnectionCaps connection_caps(std::size_t descriptor_limit, std::size_t descriptors_in_use)
{
    const std::size_t taken = descriptors_in_use + descriptor_reserve;
    // Compared before subtracting, as an unsigned shortfall would wrap to a huge count.
    const std::size_t free = descriptor_limit > taken ? descriptor_limit - taken : 0;
    ConnectionCaps caps;
    caps.handshakes = std::clamp<std::size_t>(free / 4, 4, max_pending_handshakes);
    caps.players = std::clamp<std::size_t>(free > caps.handshakes ? free - caps.handshakes : 0, 1, max_players);
    // With nothing free, handshakes is 4, players 1, and this min(4, max(8, 0)) = 4.
    caps.per_source = std::min(caps.handshakes, std::max<std::size_t>(8, caps.handshakes / 8));
    return caps;
}

}  // namespace platform::dplay

namespace platform::testing {

ScopedSessionTiming::ScopedSessionTiming(const SessionTimingOverride& o)
{
    std::lock_guard lock(dplay::mutex);
    dplay::timing.keepalive_interval = o.keepalive_interval;
    dplay::timing.silence_timeout = o.silence_timeout;
    dplay::timing.housekeeping_period = o.housekeeping_period;
    dplay::timing.handshake_timeout = o.handshake_timeout;
    dplay::timing.connect_attempt_timeout = o.connect_attempt_timeout;
    dplay::timing.connect_answer_timeout = o.connect_answer_timeout;
}

ScopedSessionTiming::~ScopedSessionTiming()
{
    std::lock_guard lock(dplay::mutex);
    // Back to the defaults, not the values before: an inner scope's end also undoes an outer one.
    dplay::timing = dplay::SessionTiming{};
}

ScopedHostPortRange::ScopedHostPortRange(std::uint16_t first, std::uint16_t count)
{
    std::lock_guard lock(dplay::mutex);
    dplay::ports = {first, count};
}

ScopedHostPortRange::~ScopedHostPortRange()
{
    std::lock_guard lock(dplay::mutex);
    dplay::ports = dplay::PortRange{};
}

}  // namespace platform::testing
