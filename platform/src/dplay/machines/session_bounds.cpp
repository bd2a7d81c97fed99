/*
 * Splits the descriptors a process has left between handshakes and players, then derives each
 * address's share from those two.
 */
#include "dplay/machines/session_bounds.h"

#include <algorithm>

namespace platform::dplay {

ConnectionCaps connection_caps(std::size_t descriptor_limit, std::size_t descriptors_in_use)
{
    const std::size_t taken = descriptors_in_use + descriptor_reserve;
    const std::size_t free = descriptor_limit > taken ? descriptor_limit - taken : 0;
    ConnectionCaps caps;
    // With a limit of 1024 and 24 in use, 968 are free: 242 handshakes, 726 players, 30 and 363
    // per source.
    caps.handshakes = std::clamp<std::size_t>(free / 4, 4, max_pending_handshakes);
    caps.players = std::clamp<std::size_t>(free > caps.handshakes ? free - caps.handshakes : 0, 1, max_players);
    caps.per_source = std::min(caps.handshakes, std::max<std::size_t>(8, caps.handshakes / 8));
    caps.players_per_source = std::max<std::size_t>(1, caps.players / 2);
    return caps;
}

}  // namespace platform::dplay
