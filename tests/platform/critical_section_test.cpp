// Win32 critical sections: re-entrant for the owner, exclusive for the rest.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class CriticalSectionTest : public ::testing::Test {
protected:
    CriticalSectionTest() { InitializeCriticalSection(&section_); }
    ~CriticalSectionTest() override { DeleteCriticalSection(&section_); }

    CRITICAL_SECTION section_;
};

TEST_F(CriticalSectionTest, OwnerMayEnterAgainAndHoldsItUntilTheLastLeave)
{
    EnterCriticalSection(&section_);
    EnterCriticalSection(&section_);
    LeaveCriticalSection(&section_);

    std::promise<void> entered;
    std::future<void> other_entered = entered.get_future();
    std::thread other([&] {
        EnterCriticalSection(&section_);
        entered.set_value();
        LeaveCriticalSection(&section_);
    });

    // One enter is still outstanding, so the other thread must wait.
    EXPECT_EQ(other_entered.wait_for(200ms), std::future_status::timeout);
    LeaveCriticalSection(&section_);
    EXPECT_EQ(other_entered.wait_for(30s), std::future_status::ready);
    other.join();
}

TEST_F(CriticalSectionTest, ExcludesOtherThreads)
{
    constexpr int threads = 4;
    constexpr int rounds = 100000;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long counter = 0;  // deliberately not atomic: the section is its guard
    // All start together, or the first may finish before the last begins.
    std::latch start(threads);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i) {
                EnterCriticalSection(&section_);
                if (inside.exchange(true, std::memory_order_relaxed)) {
                    overlaps.fetch_add(1, std::memory_order_relaxed);
                }
                ++counter;
                inside.store(false, std::memory_order_relaxed);
                LeaveCriticalSection(&section_);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

TEST_F(CriticalSectionTest, NestedEntriesOfSeveralThreadsBalance)
{
    // Each thread nests as the message handler does when it calls back into
    // code that takes the same lock.
    constexpr int threads = 3;
    constexpr int rounds = 2000;
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                EnterCriticalSection(&section_);
                EnterCriticalSection(&section_);
                ++counter;
                LeaveCriticalSection(&section_);
                ++counter;
                LeaveCriticalSection(&section_);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    EXPECT_EQ(counter, 2L * threads * rounds);
}

TEST(CriticalSection, CanBeInitializedAgainAfterDelete)
{
    CRITICAL_SECTION section;
    for (int i = 0; i < 2; ++i) {
        InitializeCriticalSection(&section);
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
        DeleteCriticalSection(&section);
    }
}

}  // namespace
