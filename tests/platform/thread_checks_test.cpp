// The layer's lock and thread rules as its checks see them: a lock taken
// against the order of the ranks, a lock needed and not held by this
// thread, or any lock held where none may be, ends the process saying which.
#include "util/thread_checks.h"

#include <chat_test_support/sanitizers.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

namespace {

using platform::util::LockRank;
template <LockRank Rank>
using Ranked = platform::util::RankedMutex<Rank>;

#ifdef NDEBUG
// assert compiles to nothing under NDEBUG, so this mirrors whether the layer's checks can fire at
// all; the death tests below skip themselves when it is false.
constexpr bool checked = false;
#else
constexpr bool checked = true;
#endif

// The sanitizer stages are where the suite runs the checks: a build of
// theirs with NDEBUG would pass every test and check nothing.
TEST(ThreadChecksTest, RunInEverySanitizerBuild)
{
    if (!chat_test::sanitized) {
        GTEST_SKIP() << "not a sanitizer build";
    }
    EXPECT_TRUE(checked) << "a sanitizer build with NDEBUG runs no assertion of the layer";
}

// Runs from api down to leaf, the order in which the first case takes them. Core and leaf come
// twice so that one thread can take two different mutexes of equal rank.
struct Locks {
    Ranked<LockRank::api> api;
    Ranked<LockRank::object_state> object_state;
    Ranked<LockRank::core> core;
    Ranked<LockRank::core> other_core;
    Ranked<LockRank::player_shard> shard;
    Ranked<LockRank::connection_write> write;
    Ranked<LockRank::budget> budget;
    Ranked<LockRank::lane_registry> registry;
    Ranked<LockRank::leaf> leaf;
    Ranked<LockRank::leaf> other_leaf;
    platform::util::ConditionFor<Ranked<LockRank::core>> core_changed;
};

struct Case {
    const char* name;
    std::function<void(Locks&)> run;
    // EXPECT_DEATH reads this as a regular expression and looks for it in the error output of the
    // dying process, so part of the message is enough.
    const char* broken;  // what the process ends with, or null: it goes on
};

class ThreadChecksDeathTest : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running.
    void SetUp() override
    {
        if (!checked) {
            GTEST_SKIP() << "assertions are off in this build";
        }
        // In this style the child starts the test program afresh and runs the test up to its own
        // EXPECT_DEATH, so the cases ahead of it that must survive run again in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    static void Check(const Case& c)
    {
        SCOPED_TRACE(c.name);
        // A case that must survive runs in the test process itself: a check that fires wrongly
        // here ends the whole program, not just the case.
        if (c.broken == nullptr) {
            Locks locks;
            c.run(locks);
            return;
        }
        // The locks are made inside the statement, so they live and die with the child. A case
        // that returns without dying fails the expectation.
        EXPECT_DEATH(
            {
                Locks locks;
                c.run(locks);
            },
            c.broken);
    }
};

TEST_F(ThreadChecksDeathTest, ALockIsTakenOnlyAboveEveryRankItsThreadHolds)
{
    const Case cases[] = {
        {"every rank, down the order",
         [](Locks& l) {
             std::lock_guard api(l.api);
             std::lock_guard object_state(l.object_state);
             std::lock_guard core(l.core);
             std::lock_guard shard(l.shard);
             std::lock_guard write(l.write);
             std::lock_guard budget(l.budget);
             std::lock_guard registry(l.registry);
             std::lock_guard leaf(l.leaf);
         },
         nullptr},
        {"a lower rank once the higher is let go, in any order",
         [](Locks& l) {
             // The locks are let go in the order they were taken, not the reverse. Core can be
             // taken again only because write is gone too by then.
             std::unique_lock core(l.core);
             std::unique_lock write(l.write);
             core.unlock();
             write.unlock();
             std::lock_guard again(l.core);
         },
         nullptr},
        {"the core's under a connection's",
         [](Locks& l) {
             std::lock_guard write(l.write);
             std::lock_guard core(l.core);
         },
         "a core lock taken while holding a connection write lock"},
        {"a shard's under the budget's",
         [](Locks& l) {
             std::lock_guard budget(l.budget);
             std::lock_guard shard(l.shard);
         },
         "a player shard lock taken while holding a budget lock"},
        {"two cores",
         [](Locks& l) {
             // Two separate mutexes, so nothing would block here; equal ranks alone break the
             // rule.
             std::lock_guard one(l.core);
             std::lock_guard other(l.other_core);
         },
         "a core lock taken while holding a core lock"},
        {"a leaf under a leaf",
         [](Locks& l) {
             std::lock_guard one(l.leaf);
             std::lock_guard other(l.other_leaf);
         },
         "a leaf lock taken while holding a leaf lock"},
        {"a wait that takes its lock again under a higher one",
         [](Locks& l) {
             // Both locks are first taken in the right order. The wait lets core go and, after the
             // millisecond runs out without any notify, takes it again while leaf is still held;
             // that second taking is what must end the process.
             std::unique_lock core(l.core);
             std::lock_guard leaf(l.leaf);
             l.core_changed.wait_for(core, std::chrono::milliseconds(1));
         },
         "a core lock taken while holding a leaf lock"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST_F(ThreadChecksDeathTest, CodeThatNeedsALockFindsItHeldByItsOwnThread)
{
    const Case cases[] = {
        {"held",
         [](Locks& l) {
             std::lock_guard core(l.core);
             platform::util::assert_held(l.core);
         },
         nullptr},
        {"never taken", [](Locks& l) { platform::util::assert_held(l.core); },
         "a lock the code needs is not held: core"},
        {"let go",
         [](Locks& l) {
             { std::lock_guard write(l.write); }
             platform::util::assert_held(l.write);
         },
         "a lock the code needs is not held: connection write"},
        {"held by another thread",
         [](Locks& l) {
             // The first latch makes sure the other thread has core before the check runs, the
             // second keeps it held during the check. Should the check not fire, the last two
             // lines let the thread finish, so the case fails for surviving and not through the
             // destructor of a joinable thread.
             std::latch taken(1);
             std::latch done(1);
             std::thread holder([&] {
                 std::lock_guard core(l.core);
                 taken.count_down();
                 done.wait();
             });
             taken.wait();
             platform::util::assert_held(l.core);
             done.count_down();
             holder.join();
         },
         "a lock the code needs is not held: core"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST_F(ThreadChecksDeathTest, NoLockIsHeldWhereTheApplicationIsCalled)
{
    const Case cases[] = {
        {"none held", [](Locks&) { platform::util::assert_no_lock_held(); }, nullptr},
        {"all let go",
         [](Locks& l) {
             {
                 // Both guards end with the inner block, before the check.
                 std::lock_guard core(l.core);
                 std::lock_guard leaf(l.leaf);
             }
             platform::util::assert_no_lock_held();
         },
         nullptr},
        {"a leaf held",
         [](Locks& l) {
             // Even the last rank of the order counts as a held lock here.
             std::lock_guard leaf(l.leaf);
             platform::util::assert_no_lock_held();
         },
         "a lock of the layer is held where none may be"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

}  // namespace
