// The engine's Asio side, for the transport's own sources only.
#pragma once

#include "net/io_engine.h"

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
    explicit IoEngine(unsigned threads);

    // Each base thread runs an event loop of its own, so the thread that a
    // socket wakes runs its callback itself: no second thread is woken to
    // take over the wait for the kernel. New sockets and timers are spread
    // over the loops in turn.
    asio::io_context& next_context();
    Strand make_strand() { return asio::make_strand(next_context()); }
    unsigned base_threads() const { return static_cast<unsigned>(loops_.size()); }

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

    // A thread's timer, and when its current blocking work began (steady
    // clock, ns; 0 while it runs none), for the watcher to judge.
    struct Watch {
        unsigned loop = 0;
        int timer = -1;
        std::atomic<std::int64_t> since{0};
        // When the timer is set to fire, or last fired; set with the timer,
        // under the mutex, by the thread or the watcher, so that neither
        // moves it earlier than the other left it.
        std::mutex mutex;
        std::atomic<std::int64_t> due{0};
        // What a HandOffScope runs after its tasks, parked here (under the
        // mutex) while they run, for the watcher to hand to another thread
        // of the loop if they hold this one.
        std::function<void()> after;
    };

    struct Loop {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
        std::atomic<unsigned> threads{0};
        // Threads of this loop inside work that may block.
        std::atomic<unsigned> blocking{0};
        // One timer for every thread the loop may ever have, made with the
        // engine: a thread added when the process is out of descriptors
        // still has one.
        std::mutex watches_mutex;
        std::vector<Watch*> free_watches;
    };

    void start_thread(unsigned index, bool extra);
    void watch();
    void judge(Watch& watch);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::unique_ptr<Watch>> watches_;
    std::atomic<unsigned> next_{0};
    // Blocking work is held to one task per base thread by its callers, so
    // that many extra threads on one loop always suffice.
    const unsigned max_threads_per_loop_;
    // Each pool thread has a timer of its own, and the watcher waits on them
    // all. Blocking work that begins sets it to fire after held_delay only if
    // it is not due within that already (less a millisecond); when it fires
    // on work younger than the delay, the watcher sets it for the rest. So a
    // thread running many short handlers sets its timer about once per
    // delay and never disarms it, and the watcher wakes when a thread has
    // been held, when a timer fires on a young handler, or once when the
    // thread goes quiet.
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
