#include <windows.h>

#include <mutex>
#include <new>

// A critical section is re-entrant for its owning thread, which is exactly
// std::recursive_mutex; it lives in the caller's opaque storage.
static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

namespace {

std::recursive_mutex& mutex_of(LPCRITICAL_SECTION section)
{
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->opaque));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->opaque) std::recursive_mutex(); }

void EnterCriticalSection(LPCRITICAL_SECTION section) { mutex_of(section).lock(); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { mutex_of(section).unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { mutex_of(section).~recursive_mutex(); }
