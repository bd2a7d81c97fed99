// Discovery answers per source and in total, with time given by the test.
#include "dplay/machines/rate_limiter.h"

#include <gtest/gtest.h>

namespace platform::dplay {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

net::Endpoint Source(std::uint8_t last, std::uint16_t port = 5000) { return net::Endpoint::v4({10, 0, 0, last}, port); }

int Allowed(RateLimiter& limiter, const net::Endpoint& from, int tries, Clock::time_point at)
{
    int n = 0;
    for (int i = 0; i < tries; ++i) {
        n += limiter.allow(from, at);
    }
    return n;
}

TEST(RateLimiter, OneSourceGetsItsBurstThenItsRate)
{
    RateLimiter limiter(RateLimiter::Rates{10, 20, 1000, 1000, 16});
    const auto t0 = Clock::time_point{} + 1h;
    EXPECT_EQ(Allowed(limiter, Source(1), 100, t0), 20);
    EXPECT_EQ(Allowed(limiter, Source(1), 100, t0 + 500ms), 5);
    // Another port of the same address is the same source.
    EXPECT_EQ(Allowed(limiter, Source(1, 6000), 100, t0 + 500ms), 0);
    // Another address has a bucket of its own.
    EXPECT_EQ(Allowed(limiter, Source(2), 100, t0 + 500ms), 20);
}

TEST(RateLimiter, TheTotalHoldsAcrossManySources)
{
    RateLimiter limiter(RateLimiter::Rates{10, 20, 100, 50, 4096});
    const auto t0 = Clock::time_point{} + 1h;
    int n = 0;
    for (int s = 0; s < 200; ++s) {
        n += Allowed(limiter, Source(static_cast<std::uint8_t>(s)), 1, t0);
    }
    EXPECT_EQ(n, 50);
    // A refused answer takes no token from the source's own bucket.
    EXPECT_EQ(Allowed(limiter, Source(250), 20, t0 + 1s), 20);
}

TEST(RateLimiter, AFullTableFallsBackToTheTotalAndForgetsIdleSources)
{
    RateLimiter limiter(RateLimiter::Rates{10, 20, 1000, 1000, 2});
    const auto t0 = Clock::time_point{} + 1h;
    EXPECT_EQ(Allowed(limiter, Source(1), 30, t0), 20);
    EXPECT_EQ(Allowed(limiter, Source(2), 30, t0), 20);
    // No room to track a third: only the total limits it.
    EXPECT_EQ(Allowed(limiter, Source(3), 30, t0), 30);
    // Once the first two have refilled, they are forgotten and the third is tracked.
    EXPECT_EQ(Allowed(limiter, Source(3), 30, t0 + 3s), 20);
}

}  // namespace
}  // namespace platform::dplay
