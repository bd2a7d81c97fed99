/*
 * Each guard writes its settings through the dplay setters when constructed. Its destructor
 * installs default-constructed values, not the ones in force before, so when an inner guard ends
 * it also undoes an outer guard of the same kind.
 */
#include "dplay/machines/session_timing.h"

#include <dplay_testing.h>

namespace platform::testing {

ScopedSessionTiming::ScopedSessionTiming(const SessionTimingOverride& o)
{
    // Starting from the timing in force keeps the value of any field not assigned below.
    dplay::SessionTiming t = dplay::session_timing();
    t.keepalive_interval = o.keepalive_interval;
    t.silence_timeout = o.silence_timeout;
    t.unacknowledged_timeout = o.unacknowledged_timeout;
    t.housekeeping_period = o.housekeeping_period;
    t.handshake_timeout = o.handshake_timeout;
    t.connect_attempt_timeout = o.connect_attempt_timeout;
    t.connect_answer_timeout = o.connect_answer_timeout;
    dplay::set_session_timing(t);
}

ScopedSessionTiming::~ScopedSessionTiming() { dplay::set_session_timing(dplay::SessionTiming{}); }

ScopedHostPortRange::ScopedHostPortRange(std::uint16_t first, std::uint16_t count)
{
    dplay::set_host_port_range({first, count});
}

ScopedHostPortRange::~ScopedHostPortRange() { dplay::set_host_port_range(dplay::PortRange{}); }

}  // namespace platform::testing
