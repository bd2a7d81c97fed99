// Whether this build runs under the address sanitizer, whose runtime
// quarantines freed memory (so resident memory says nothing of a bound) and
// needs descriptors of its own to check a pointer (so a test that uses up
// the process's descriptors gets false reports); and whether under any.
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

#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool threadSanitized = true;
#else
inline constexpr bool threadSanitized = false;
#endif
#else
inline constexpr bool threadSanitized = false;
#endif

inline constexpr bool sanitized = addressSanitized || threadSanitized;

}  // namespace chat_test
