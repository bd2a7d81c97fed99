// Failing operator new on demand, in two probes linked separately:
// chat_failing_allocations makes the non-throwing forms (single and array)
// yield null, chat_failing_throwing_allocations makes the throwing forms
// throw std::bad_alloc. While failures are pending, each such allocation of
// the binary's code, on any thread, fails. A binary that links only the
// first leaves throwing new untouched, so its test framework and fakes are
// not disturbed; one that links the second keeps its scopes around the call
// under test alone.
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

class ScopedFailingThrowingAllocations {
public:
    // After `skip` more that succeed, the next `count` throwing allocations
    // throw.
    explicit ScopedFailingThrowingAllocations(int count, int skip = 0);
    ~ScopedFailingThrowingAllocations();
    ScopedFailingThrowingAllocations(const ScopedFailingThrowingAllocations&) = delete;
    ScopedFailingThrowingAllocations& operator=(const ScopedFailingThrowingAllocations&) = delete;

    static int Pending();
};

}  // namespace chat::fakes
