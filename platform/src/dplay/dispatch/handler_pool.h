// Threads for application handlers, apart from the network's own.
//
// A handler may block for as long as it likes (a stalled console, a lock the
// main thread holds). The network pool's threads must never all be held
// that way, so handler calls that cannot run on a network thread run here.
// Two pools: one for received messages, and a smaller one kept for the
// messages that admit, create and destroy players and answer discovery, so
// that joins never queue behind handlers stuck printing words.
#pragma once

#include "util/thread_checks.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::dplay {

class WorkerPool {
public:
    using Task = std::function<void()>;

    // `eager` threads start as soon as work finds no idle thread; beyond
    // them, one more starts each time queued work has waited `growth_delay`
    // with no task started, up to `max_threads`. A thread idle for
    // `idle_limit` leaves.
    WorkerPool(unsigned eager, unsigned max_threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(Task task);

    // What the pool holds now, for a report of what waits on it.
    struct Load {
        std::size_t queued;
        unsigned threads;
        unsigned idle;
        bool watching;
        // Whether what is queued has a thread, or one that will start: false
        // only while the process can start none.
        bool served() const { return queued == 0 || threads > 0 || watching; }
    };
    Load load() const;

    // The pool whose thread calls it, or null.
    static const WorkerPool* current();

private:
    void start_thread();
    void start_watcher();
    void work();
    void watch();

    const unsigned eager_;
    const unsigned max_threads_;

    mutable util::RankedMutex<util::LockRank::leaf> mutex_;
    util::ConditionFor<decltype(mutex_)> wake_;
    util::ConditionFor<decltype(mutex_)> stuck_;
    std::deque<Task> tasks_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
    unsigned claimed_ = 0;  // idle threads already woken for a task
    std::size_t started_ = 0;
    bool watching_ = false;
};

enum class HandlerKind {
    received,  // DPN_MSGID_RECEIVE: may block on the application's output
    control,   // admission, players, discovery, the end of a session
};

// The process-wide pools, started on first use and kept, like the network's.
WorkerPool& handler_pool(HandlerKind kind);

}  // namespace platform::dplay
