// Failing the non-throwing operator new (single and array) on demand: once a
// binary links chat_failing_allocations, while failures are pending each such
// allocation of its code, on any thread, yields null. Throwing new is
// untouched, so the test framework and the fakes are not disturbed.
#pragma once

namespace chat::fakes {

class ScopedFailingAllocations {
public:
    // After `skip` more that succeed, the next `count` non-throwing
    // allocations fail.
    explicit ScopedFailingAllocations(int count, int skip = 0);
    ~ScopedFailingAllocations();  // drops whatever failures are left
    ScopedFailingAllocations(const ScopedFailingAllocations&) = delete;
    ScopedFailingAllocations& operator=(const ScopedFailingAllocations&) = delete;

    // Failures still to come.
    static int Pending();
};

}  // namespace chat::fakes
