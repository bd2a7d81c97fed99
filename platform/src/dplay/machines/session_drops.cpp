#include "dplay/machines/session_drops.h"

#include <array>
#include <atomic>

namespace platform::dplay {
namespace {

std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Drop::count_)> counters{};

}  // namespace

void count_drop(Drop reason) { counters[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }

std::uint64_t drops(Drop reason) { return counters[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed); }

}  // namespace platform::dplay
