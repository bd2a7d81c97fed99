// Replaces the non-throwing forms of operator new for the whole test binary.
// They take their memory from the throwing forms, so the usual operator
// delete frees it.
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

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (TakeFailure()) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (TakeFailure()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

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
