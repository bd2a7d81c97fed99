// The engine's Asio side, for the transport's own sources only.
#pragma once

#include "net/io_engine.h"
#include "util/thread_checks.h"

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::net {

using Strand = asio::strand<asio::io_context::executor_type>;

class IoEngine {
public:
    // Everything a loop needs from the kernel is made here, before any
    // thread starts: a socket or timer made later never asks it for a
    // descriptor of Asio's own, so running out later cannot fail a loop.
    // Throws std::system_error when the process has too few descriptors or
    // threads for it; nothing of the engine is then left running.
    explicit IoEngine(unsigned threads);
    IoEngine(const IoEngine&) = delete;
    IoEngine& operator=(const IoEngine&) = delete;

    // Each base thread runs an event loop of its own, so the thread that a
    // socket wakes runs its callback itself: no second thread is woken to
    // take over the wait for the kernel. New sockets and timers are spread
    // over the loops in turn.
    asio::io_context& next_context();
    Strand make_strand() { return asio::make_strand(next_context()); }
    unsigned base_threads() const { return static_cast<unsigned>(loops_.size()); }
    // Threads loop `index` has now, extra ones included.
    unsigned threads_of(unsigned index) const { return loops_[index % loops_.size()]->threads.load(); }

    asio::io_context& context_at(unsigned index) { return loops_[index % loops_.size()]->context; }
    // The calling pool thread's own loop, where work it hands on finds its
    // data warm; off the pool, the next loop in turn.
    asio::io_context& home_context();
    // The index of the calling pool thread's loop, or -1 off the pool.
    int this_thread_loop() const;

    void enter_blocking();
    void leave_blocking();

private:
    friend class HandOffScope;

    // One per thread a loop may have: when its thread's current blocking
    // work began (steady clock, ns; 0 while it runs none), for the watcher
    // to judge.
    struct Seat {
        std::atomic<std::int64_t> since{0};
        // What a HandOffScope runs after its tasks, parked here while they
        // run, for the watcher to hand to another thread of the loop if they
        // hold this one.
        util::RankedMutex<util::LockRank::leaf> mutex;
        std::function<void()> after;
    };

    struct Loop {
        unsigned index = 0;
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
        std::atomic<unsigned> threads{0};
        // Threads of this loop inside work that may block.
        std::atomic<unsigned> blocking{0};
        // One timer for the loop, due when the blocking work that began
        // first of those not yet judged will have lasted the held delay.
        // Set under the mutex, by a thread or the watcher, only when it has
        // fired or to fire sooner, so neither delays what the other needs.
        int timer = -1;
        util::RankedMutex<util::LockRank::leaf> timer_mutex;
        std::atomic<std::int64_t> due{0};
        // A seat for every thread the loop may ever have, made with it.
        std::vector<std::unique_ptr<Seat>> seats;
        util::RankedMutex<util::LockRank::leaf> seats_mutex;
        std::vector<Seat*> free_seats;
    };

    // False when the process can have no more threads.
    bool start_extra_thread(Loop& loop);
    void run_loop(Loop& loop, Seat* seat, bool extra);
    // For an extra thread: true, with the loop's count lowered, when
    // another thread of its loop is free.
    static bool leave_if_spare(Loop& loop);
    void watch();
    void judge(Loop& loop);
    // Has `loop`'s timer fire at `at` unless it is due sooner and not yet fired.
    static void fire_by(Loop& loop, std::int64_t at, std::int64_t now);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<unsigned> next_{0};
    // Blocking work is held to one task per base thread by its callers, so
    // that many extra threads on one loop always suffice.
    const unsigned max_threads_per_loop_;
    // The watcher waits on every loop's timer.
    int watcher_poll_ = -1;
};

// Runs `task` on `strand` and returns once it has run: the way an object
// closes so that none of its callbacks runs after. Inline when already on
// the strand.
template <class Task>
void run_and_wait(Strand& strand, Task&& task)
{
    if (strand.running_in_this_thread()) {
        task();
        return;
    }
    std::promise<void> done;
    asio::dispatch(strand, [&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace platform::net
