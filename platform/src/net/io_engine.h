// The process-wide pool of threads that runs every socket and timer of every
// DirectPlay object, and every call of their message handlers.
//
// A handler may block. So that network progress never waits for a handler
// to return, the pool grows by a thread whenever every one of its threads
// has been inside application code for a few milliseconds, and the extra
// threads leave again once idle.
#pragma once

#include <functional>

namespace platform::net {

class IoEngine;

// Started on first use and kept for the life of the process, like the
// platform's own thread pool: idle, it costs no CPU.
IoEngine& io_engine();

// The threads the pool starts with: one per core, at least two.
unsigned io_thread_count(IoEngine& engine);

// Runs `task` on one of the pool's threads.
void post(IoEngine& engine, std::function<void()> task);
// The same, but from a pool thread the task runs on that very thread once
// its current work is done: no other thread has to be woken for it.
void run_soon(IoEngine& engine, std::function<void()> task);

// Marks the calling pool thread as running application code while it lives.
class ApplicationScope {
public:
    explicit ApplicationScope(IoEngine& engine);
    ~ApplicationScope();
    ApplicationScope(const ApplicationScope&) = delete;
    ApplicationScope& operator=(const ApplicationScope&) = delete;

private:
    IoEngine& engine_;
};

}  // namespace platform::net
