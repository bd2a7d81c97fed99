// Token buckets for discovery answers: one per querying address and one for
// all, so that neither one source nor a spoofed flood from many can make a
// host send more than a fixed rate. There are three totals: answers to
// queries as they come, answers to queries that carry a good cookie (their
// source is real: nothing can be reflected off them), and the small retries
// a busy host sends instead of answering.
#pragma once

#include "wire/endpoint.h"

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
        double verified_per_second = 1024;
        double verified_burst = 2048;
        double retries_per_second = 4096;
        double retries_burst = 4096;
    };

    enum class Total { answers, verified, retries };

    RateLimiter() : RateLimiter(Rates{}) {}
    explicit RateLimiter(const Rates& rates);

    // True when a reply to `source` (its address; the port is ignored) may
    // go out at `now`, counted against `total`; takes a token from the
    // source's bucket and that total if so, from neither if not.
    bool allow(const net::Endpoint& source, Clock::time_point now, Total total = Total::answers);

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

    bool take_total(Total total, Clock::time_point now);

    static constexpr std::chrono::milliseconds eviction_spacing{100};

    Rates rates_;
    Clock::time_point last_eviction_{};
    Bucket total_;
    Bucket verified_;
    Bucket retries_;
    std::unordered_map<Key, Bucket, KeyHash> sources_;
};

}  // namespace platform::dplay
