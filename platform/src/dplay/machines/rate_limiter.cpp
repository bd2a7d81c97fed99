#include "dplay/machines/rate_limiter.h"

#include <algorithm>
#include <string_view>

namespace platform::dplay {

RateLimiter::RateLimiter(const Rates& rates)
    : rates_(rates), total_{rates.total_burst, Clock::time_point{}},
      verified_{rates.verified_burst, Clock::time_point{}}, retries_{rates.retries_burst, Clock::time_point{}}
{
}

bool RateLimiter::take_total(Total total, Clock::time_point now)
{
    switch (total) {
    case Total::verified:
        return take(verified_, rates_.verified_per_second, rates_.verified_burst, now);
    case Total::retries:
        return take(retries_, rates_.retries_per_second, rates_.retries_burst, now);
    case Total::answers:
        break;
    }
    return take(total_, rates_.total_per_second, rates_.total_burst, now);
}

std::size_t RateLimiter::KeyHash::operator()(const Key& k) const
{
    const std::string_view bytes(reinterpret_cast<const char*>(k.address.data()), k.address.size());
    return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(k.v4);
}

bool RateLimiter::take(Bucket& bucket, double rate, double burst, Clock::time_point now)
{
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    if (elapsed > 0) {
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * rate);
        bucket.updated = now;
    }
    if (bucket.tokens < 1) {
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

void RateLimiter::evict_full_buckets(Clock::time_point now)
{
    // A bucket that has refilled completely holds nothing worth keeping.
    const auto refill = std::chrono::duration<double>(rates_.per_source_burst / rates_.per_source_per_second);
    std::erase_if(sources_, [&](const auto& entry) {
        return std::chrono::duration<double>(now - entry.second.updated) >= refill;
    });
}

bool RateLimiter::allow(const net::Endpoint& source, Clock::time_point now, Total total)
{
    const Key key{source.bytes(), source.is_v4()};
    auto it = sources_.find(key);
    if (it == sources_.end()) {
        // A scan of the whole table, so at most every so often: a flood from
        // more sources than it holds would otherwise pay one per query.
        if (sources_.size() >= rates_.max_sources && now - last_eviction_ >= eviction_spacing) {
            last_eviction_ = now;
            evict_full_buckets(now);
        }
        if (sources_.size() >= rates_.max_sources) {
            // Too many sources at once to track each: only the total holds.
            return take_total(total, now);
        }
        it = sources_.emplace(key, Bucket{rates_.per_source_burst, now}).first;
    }
    Bucket& per_source = it->second;
    // Look before taking, so that a refused answer costs neither bucket.
    Bucket trial = per_source;
    if (!take(trial, rates_.per_source_per_second, rates_.per_source_burst, now)) {
        per_source = trial;
        return false;
    }
    if (!take_total(total, now)) {
        return false;
    }
    per_source = trial;
    return true;
}

}  // namespace platform::dplay
