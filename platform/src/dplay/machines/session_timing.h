// Timers, bounds and ports of the session protocol (docs/protocol.md).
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

// Bounds on what outside input can make the layer hold.
inline constexpr std::size_t max_pending_handshakes = 1024;
inline constexpr std::size_t max_players = 65536;
// Descriptors a host leaves to the rest of its process (the program, its
// discovery socket, name look-ups) whatever connections come.
inline constexpr std::size_t descriptor_reserve = 32;
// Of those, how many handshakes pushed out and not yet closed may hold:
// their descriptors go within a loop's turn, and counting them as taken
// would turn away newcomers the eviction made room for.
inline constexpr std::size_t evicted_allowance = descriptor_reserve / 2;

// A host's tables of connections, sized from the descriptors it may hold.
struct ConnectionCaps {
    std::size_t handshakes = 0;  // connections not yet asking to join
    std::size_t per_source = 0;  // of those, from any one address
    std::size_t players = 0;     // players and joins being decided
    std::size_t players_per_source = 0;  // of those, from any one address (0: any number)
    std::size_t connections() const { return handshakes + players; }
};

// Handshakes take a quarter of what is free (never more than
// max_pending_handshakes), players the rest (never more than max_players),
// so that players can never take the handshakes' share and a new client
// always has a slot to arrive in. One source holds an eighth of the
// handshakes: a flood from one address pushes out only its own, while a
// few clients behind one NAT all get in. One source holds half the player
// slots: many clients behind one NAT join, and the other half is always
// there for everyone else.
ConnectionCaps connection_caps(std::size_t descriptor_limit, std::size_t descriptors_in_use);
inline constexpr std::size_t max_queued_enum_queries = 64;
// Of those, kept for queries that bring a cookie back.
inline constexpr std::size_t verified_queue_share = 16;
inline constexpr std::size_t max_enum_responses = 256;
inline constexpr std::size_t max_enum_addresses = 8;
inline constexpr DWORD max_enum_count = 1000;
inline constexpr DWORD max_enum_milliseconds = 60000;
// Received bytes a connection may have waiting for its handler before the
// layer stops reading from it, and where it starts again.
inline constexpr std::size_t inbound_high_water = 256 * 1024;
inline constexpr std::size_t inbound_low_water = 64 * 1024;
// Received bytes all of an object's connections may have waiting for its
// handler, those of connections already closed included: past it, no
// connection of the object is read until they are back at the low mark.
inline constexpr std::size_t handler_budget_high = 16 * 1024 * 1024;
inline constexpr std::size_t handler_budget_low = 12 * 1024 * 1024;

}  // namespace platform::dplay
