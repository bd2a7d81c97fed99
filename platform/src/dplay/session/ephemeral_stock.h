// The host's ephemeral key pairs, made ahead of time: a join takes one, so
// its reply waits for two key exchanges instead of three, and the stock is
// made full again off the joins' path (the host's housekeeping). A burst of
// joins past the stock makes its own. Each pair is handed out once; they
// live in guarded memory.
#pragma once

#include "dplay/machines/session_keys.h"
#include "wire/guarded_memory.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace platform::dplay {

class EphemeralStock {
public:
    // Made empty: refill fills it.
    explicit EphemeralStock(std::size_t size) : size_(size) {}

    // One of the stock, or one made now when none is left.
    net::Guarded<KeyPair> take();
    // Makes what the stock is short of its size.
    void refill();

private:
    static net::Guarded<KeyPair> make();

    const std::size_t size_;
    std::mutex mutex_;  // a leaf: nothing is taken under it, nor made
    std::vector<net::Guarded<KeyPair>> pairs_;
};

}  // namespace platform::dplay
