// Token buckets for discovery answers: one per querying address and one for
// all, so that neither one source nor a spoofed flood from many can make a
// host send more than a fixed rate.
#pragma once

#include "net/endpoint.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <unordered_map>

namespace platform::dplay {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Rates {
        double per_source_per_second = 16;
        double per_source_burst = 32;
        double total_per_second = 1024;
        double total_burst = 2048;
        std::size_t max_sources = 4096;
    };

    RateLimiter() : RateLimiter(Rates{}) {}
    explicit RateLimiter(const Rates& rates);

    // True when an answer to `source` (its address; the port is ignored) may
    // go out at `now`; takes a token from both buckets if so.
    bool allow(const net::Endpoint& source, Clock::time_point now);

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    struct Key {
        std::array<std::uint8_t, 16> address;
        bool v4;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };

    static bool take(Bucket& bucket, double rate, double burst, Clock::time_point now);
    void evict_full_buckets(Clock::time_point now);

    Rates rates_;
    Bucket total_;
    std::unordered_map<Key, Bucket, KeyHash> sources_;
};

}  // namespace platform::dplay
