/*
 * Keeps the process-wide timing and port settings behind one mutex; the getters return copies, so
 * values already read do not change when a setter runs later.
 */
#include "dplay/machines/session_timing.h"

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

void set_session_timing(const SessionTiming& values)
{
    std::lock_guard lock(mutex);
    timing = values;
}

void set_host_port_range(const PortRange& range)
{
    std::lock_guard lock(mutex);
    ports = range;
}

}  // namespace platform::dplay
