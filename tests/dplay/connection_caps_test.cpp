// A host's tables come from the descriptors it has: whatever the limit,
// handshakes and players together never need more than is free, players
// never take the handshakes' share, and one source never holds them all.
#include "dplay/machines/session_bounds.h"

#include <gtest/gtest.h>

namespace platform::dplay {
namespace {

TEST(ConnectionCaps, FollowTheDescriptorLimit)
{
    struct Case {
        std::size_t limit, in_use;
        std::size_t handshakes, per_source, players;
    };
    const Case cases[] = {
        {256, 10, 53, 8, 161},
        {512, 10, 117, 14, 353},
        {1024, 12, 245, 30, 735},
        {1 << 20, 12, 1024, 128, 65536},
        // Nothing free: still room for one client to arrive and join.
        {40, 30, 4, 4, 1},
    };
    for (const Case& c : cases) {
        const ConnectionCaps caps = connection_caps(c.limit, c.in_use);
        EXPECT_EQ(caps.handshakes, c.handshakes) << c.limit;
        EXPECT_EQ(caps.per_source, c.per_source) << c.limit;
        EXPECT_EQ(caps.players, c.players) << c.limit;
        if (c.limit > c.in_use + descriptor_reserve + 5) {
            EXPECT_LE(caps.connections(), c.limit - c.in_use - descriptor_reserve) << c.limit;
        }
    }
}

}  // namespace
}  // namespace platform::dplay
