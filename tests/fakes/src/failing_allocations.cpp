// Linked with --wrap for the non-throwing operator new, single and array (see
// CMakeLists.txt): every such allocation made by the binary's own code comes
// here first and is passed on unless a failure is pending. Wrapping rather
// than replacing the operators leaves the sanitizer runtimes' own
// definitions in place.
#include <chat_fakes/failing_allocations.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

std::atomic<int> pendingSuccesses{0};
std::atomic<int> pendingFailures{0};

bool TakeOne(std::atomic<int>& counter)
{
    int pending = counter.load();
    while (pending > 0) {
        if (counter.compare_exchange_weak(pending, pending - 1)) {
            return true;
        }
    }
    return false;
}

bool TakeFailure()
{
    if (pendingFailures.load() == 0 || TakeOne(pendingSuccesses)) {
        return false;
    }
    return TakeOne(pendingFailures);
}

}  // namespace

extern "C" {

void* __real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept;
void* __real__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept;

void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept
{
    return TakeFailure() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}

void* __wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept
{
    return TakeFailure() ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}

}  // extern "C"

namespace chat::fakes {

ScopedFailingAllocations::ScopedFailingAllocations(int count, int skip)
{
    pendingSuccesses.store(skip);
    pendingFailures.store(count);
}

ScopedFailingAllocations::~ScopedFailingAllocations()
{
    pendingFailures.store(0);
    pendingSuccesses.store(0);
}

int ScopedFailingAllocations::Pending() { return pendingFailures.load(); }

}  // namespace chat::fakes
