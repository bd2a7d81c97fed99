/*
 * Keeps ready key pairs in a locked vector and generates new ones with the lock released, so one
 * thread's key generation does not hold up another's take.
 */
#include "dplay/session/ephemeral_stock.h"

namespace platform::dplay {

net::Guarded<KeyPair> EphemeralStock::take()
{
    {
        std::lock_guard lock(mutex_);
        if (!pairs_.empty()) {
            auto pair = std::move(pairs_.back());
            pairs_.pop_back();
            return pair;
        }
    }
    return make();
}

void EphemeralStock::refill()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (pairs_.size() >= size_) {
                return;
            }
        }
        auto pair = make();
        std::lock_guard lock(mutex_);
        // Another refill may have filled the gap while this pair was being made, so the size is
        // checked again and a surplus pair is dropped.
        if (pairs_.size() < size_) {
            pairs_.push_back(std::move(pair));
        }
    }
}

net::Guarded<KeyPair> EphemeralStock::make()
{
    auto pair = net::make_guarded<KeyPair>();
    noise::generate_key_pair(*pair);
    return pair;
}

}  // namespace platform::dplay
