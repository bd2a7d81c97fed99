// Timers and ports of the session protocol (docs/protocol.md).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::dplay {

using std::chrono::milliseconds;

struct SessionTiming {
    // The host sends its players a keepalive when it has sent them nothing
    // for this long...
    milliseconds keepalive_interval{3000};
    // ...a client ends a host it has heard nothing from for this long...
    milliseconds silence_timeout{16000};
    // ...and either side's kernel ends a connection whose data has waited
    // this long for the peer's acknowledgement. Both outlast an outage of
    // 10 s (docs/protocol.md, Timers).
    milliseconds unacknowledged_timeout{15000};
    // How often keepalives, silences and handshakes are looked at.
    milliseconds housekeeping_period{1000};
    // A joining client must have asked to join within this long.
    milliseconds handshake_timeout{5000};
    // Per address tried, for the TCP connection of a join.
    milliseconds connect_attempt_timeout{5000};
    // For the host's answer once connected.
    milliseconds connect_answer_timeout{10000};
    // EnumHosts defaults, for arguments given as 0.
    DWORD enum_count = 4;
    milliseconds enum_retry_interval{150};
    milliseconds enum_timeout{400};
};

struct PortRange {
    std::uint16_t first = 2302;
    std::uint16_t count = 16;
};

// The values in force; read when an object is initialised. Only tests
// change them (platform/testing), to shorten timers and keep ports apart.
SessionTiming session_timing();
PortRange host_port_range();
void set_session_timing(const SessionTiming& values);
void set_host_port_range(const PortRange& range);

}  // namespace platform::dplay
