// The engine's Asio side, for the transport's own sources only.
#pragma once

#include "net/io_engine.h"

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace platform::net {

class IoEngine {
public:
    explicit IoEngine(unsigned threads);

    asio::io_context& context() { return context_; }
    asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(context_); }
    unsigned base_threads() const { return base_threads_; }

    void enter_blocking();
    void leave_blocking();

private:
    void start_thread(bool extra);
    void watch();

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    const unsigned base_threads_;
    // Blocking work is held to one task per base thread by its callers, so
    // a few extra threads always suffice; this bounds them all the same.
    const unsigned max_threads_;

    // Counted without the lock; the lock is taken only to wake the watcher.
    std::mutex mutex_;
    std::condition_variable held_;
    std::atomic<unsigned> threads_{0};
    std::atomic<unsigned> blocking_{0};
};

// Runs `task` on `strand` and returns once it has run: the way an object
// closes so that none of its callbacks runs after. Inline when already on
// the strand.
template <class Strand, class Task>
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
