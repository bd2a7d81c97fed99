// Bounds on what outside input can make the layer hold, and the host's
// tables sized from its descriptors (docs/protocol.md).
#pragma once

#include <windows.h>

#include <cstddef>

namespace platform::dplay {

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
