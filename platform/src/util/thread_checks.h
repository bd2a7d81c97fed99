// The layer's lock and thread rules (docs/threading.md), checked where
// assertions run: each lock has a rank, and a thread may take a lock only
// above every rank it already holds; code that needs a lock held, a strand,
// or no lock at all says so with assert_held, assert_in_strand or
// assert_no_lock_held. With NDEBUG a ranked mutex is the plain mutex it
// wraps and every check compiles to nothing.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#ifndef NDEBUG
#include <atomic>
#include <bit>
#include <thread>
#endif

namespace platform::util {

// In the order they may be taken: a lock is taken only while every lock the
// thread holds ranks below it, so two locks of one rank are never held at
// once.
enum class LockRank : unsigned {
    api,               // a DirectPlay object's API lock
    object_state,      // a DirectPlay object's state lock
    core,              // a session core's lock
    player_shard,      // a player-table shard's lock
    connection_write,  // a connection's write lock
    budget,            // a lane group's budget
    lane_registry,     // a lane group's list of its lanes, read under it lane by lane
    leaf,              // taken last, nothing under it
};

inline const char* rank_name(LockRank rank)
{
    constexpr const char* names[] = {"api",    "object state",  "core", "player shard", "connection write",
                                     "budget", "lane registry", "leaf"};
    return names[static_cast<unsigned>(rank)];
}

// Ends the process with `what` on standard error: a rule of the layer was
// broken, and going on would hide where.
[[noreturn]] inline void rule_broken(const char* what, const char* detail = "")
{
    std::fprintf(stderr, "dp8chat: %s%s\n", what, detail);
    std::fflush(stderr);
    std::abort();
}

#ifdef NDEBUG

template <LockRank Rank, class Mutex = std::mutex>
using RankedMutex = Mutex;

template <class Mutex>
void assert_held(const Mutex&)
{
}
inline void assert_no_lock_held() {}
template <class Strand>
void assert_in_strand(const Strand&)
{
}

// Records that something has happened, for a check that depends on it; with
// NDEBUG it records nothing and takes no room ([[no_unique_address]]).
class DebugFlag {
public:
    void set() {}
    bool is_set() const { return false; }
};

#else

namespace detail {

// The ranks this thread holds, one bit each.
inline thread_local unsigned held_ranks = 0;

inline void note_taken(LockRank rank)
{
    const unsigned bit = 1u << static_cast<unsigned>(rank);
    if (held_ranks >= bit) {
        const auto highest = static_cast<LockRank>(std::bit_width(held_ranks) - 1);
        char detail[96];
        std::snprintf(detail, sizeof detail, ": a %s lock taken while holding a %s lock", rank_name(rank),
                      rank_name(highest));
        rule_broken("locks taken out of order", detail);
    }
    held_ranks |= bit;
}

inline void note_released(LockRank rank) { held_ranks &= ~(1u << static_cast<unsigned>(rank)); }

}  // namespace detail

// A mutex that checks the order it is taken in and knows which thread holds
// it. std::lock_guard and std::unique_lock take it; waiting on it needs
// std::condition_variable_any (ConditionFor).
template <LockRank Rank, class Mutex = std::mutex>
class RankedMutex {
public:
    void lock()
    {
        detail::note_taken(Rank);
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock()
    {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        detail::note_released(Rank);
        mutex_.unlock();
    }

    bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    Mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

template <LockRank Rank, class Mutex>
void assert_held(const RankedMutex<Rank, Mutex>& mutex)
{
    if (!mutex.held_by_this_thread()) {
        rule_broken("a lock the code needs is not held: ", rank_name(Rank));
    }
}

// Where the application's code is called: a lock of the layer held there
// could be waited on by the very call it made.
inline void assert_no_lock_held()
{
    if (detail::held_ranks != 0) {
        rule_broken("a lock of the layer is held where none may be");
    }
}

template <class Strand>
void assert_in_strand(const Strand& strand)
{
    if (!strand.running_in_this_thread()) {
        rule_broken("code of a strand run off it");
    }
}

class DebugFlag {
public:
    void set() { set_.store(true, std::memory_order_release); }
    bool is_set() const { return set_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> set_{false};
};

#endif

// What waits on `Mutex`: std::condition_variable where that is a plain
// std::mutex (every build with NDEBUG), std::condition_variable_any else.
template <class Mutex>
using ConditionFor = std::conditional_t<std::is_same_v<Mutex, std::mutex>, std::condition_variable,
                                        std::condition_variable_any>;

}  // namespace platform::util
