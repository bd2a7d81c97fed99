// Whether this build runs under the address sanitizer, whose runtime
// quarantines freed memory (so resident memory says nothing of a bound) and
// needs descriptors of its own to check a pointer (so a test that uses up
// the process's descriptors gets false reports).
#pragma once

namespace chat_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitized = true;
#else
inline constexpr bool addressSanitized = false;
#endif
#else
inline constexpr bool addressSanitized = false;
#endif

}  // namespace chat_test
