// Linked with --wrap for the non-throwing operator new, single and array (see
// CMakeLists.txt): every such allocation made by the binary's own code comes
// here first and is passed on unless a failure is pending. Wrapping rather
// than replacing the operators leaves the sanitizer runtimes' own
// definitions in place.
#include "pending_failures.h"

#include <chat_fakes/failing_allocations.h>

#include <cstddef>
#include <new>

namespace {

chat::fakes::PendingFailures failures;

}  // namespace

extern "C" {

void* __real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept;
void* __real__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept;

void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept
{
    return failures.TakeFailure() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}

void* __wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept
{
    return failures.TakeFailure() ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}

}  // extern "C"

namespace chat::fakes {

ScopedFailingAllocations::ScopedFailingAllocations(int count, int skip) { failures.Arm(count, skip); }

ScopedFailingAllocations::~ScopedFailingAllocations() { failures.Disarm(); }

int ScopedFailingAllocations::Pending() { return failures.Pending(); }

}  // namespace chat::fakes
