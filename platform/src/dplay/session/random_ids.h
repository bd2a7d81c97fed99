// Ids a peer must not guess: session instances and query nonces, from the
// kernel's generator.
#pragma once

#include <windows.h>

#include <cstdint>

namespace platform::dplay {

// A random GUID (version 4), for session instances.
GUID random_guid();
std::uint64_t random_u64();

}  // namespace platform::dplay
