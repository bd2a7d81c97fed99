// One process-wide counter per reason of an enum that ends in `count_`:
// the transport's and the session's drop counters alike.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform::util {

template <class Reason>
class ReasonCounters {
public:
    void count(Reason reason) { counters_[index(reason)].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t of(Reason reason) const { return counters_[index(reason)].load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t index(Reason reason) { return static_cast<std::size_t>(reason); }

    std::array<std::atomic<std::uint64_t>, index(Reason::count_)> counters_{};
};

}  // namespace platform::util
