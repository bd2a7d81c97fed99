// Linked with --wrap for the throwing operator new, single and array (see
// CMakeLists.txt), as failing_allocations.cpp is for the non-throwing one: a
// pending failure throws std::bad_alloc instead of allocating.
#include "pending_failures.h"

#include <chat_fakes/failing_allocations.h>

#include <cstddef>
#include <new>

namespace {

chat::fakes::PendingFailures failures;

}  // namespace

extern "C" {

void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);

void* __wrap__Znwm(std::size_t size)
{
    if (failures.TakeFailure()) {
        throw std::bad_alloc();
    }
    return __real__Znwm(size);
}

void* __wrap__Znam(std::size_t size)
{
    if (failures.TakeFailure()) {
        throw std::bad_alloc();
    }
    return __real__Znam(size);
}

}  // extern "C"

namespace chat::fakes {

ScopedFailingThrowingAllocations::ScopedFailingThrowingAllocations(int count, int skip) { failures.Arm(count, skip); }

ScopedFailingThrowingAllocations::~ScopedFailingThrowingAllocations() { failures.Disarm(); }

int ScopedFailingThrowingAllocations::Pending() { return failures.Pending(); }

}  // namespace chat::fakes
