// How long work must have held a pool's threads, with more waiting, before
// the pool adds a thread: long enough that quick work never makes a pool
// grow, short enough that a blocked handler costs others only a moment.
// The network loops and the handler pools grow by the same rule.
#pragma once

#include <chrono>

namespace platform::util {

inline constexpr auto held_delay = std::chrono::milliseconds(5);

}  // namespace platform::util
