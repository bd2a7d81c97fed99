// The process-wide pool of threads that runs every socket and timer of every
// DirectPlay object, each thread with an event loop of its own. Work run
// here that may block says so with a BlockingScope; when every thread of a
// loop is inside one for a few milliseconds, that loop gets another thread,
// so that its sockets and timers go on. What may run here, and how much of
// it, is for the code above to decide.
#pragma once

#include <functional>

namespace platform::net {

class IoEngine;

// Started on first use and kept for the life of the process, like the
// platform's own thread pool: idle, it costs no CPU. Throws
// std::system_error when it cannot be started (the process out of
// descriptors or threads); the next call tries again.
IoEngine& io_engine();

// The threads the pool starts with: one per CPU the process may use
// (its affinity mask and cgroup quota), 2 to 8.
unsigned io_thread_count(IoEngine& engine);

// Fixes the number of threads the pool starts with, whatever the machine,
// so that tests can run it at any size. Only before its first use: false
// once it has started.
bool set_io_thread_count(unsigned threads);

// True on the pool's own threads.
bool on_pool_thread(IoEngine& engine);
// Which of the io_thread_count() loops the calling pool thread runs, or -1.
int this_thread_loop(IoEngine& engine);

// Runs `task` on one of the pool's threads: from a pool thread, on its own loop.
void post(IoEngine& engine, std::function<void()> task);
// Runs `task` on loop `loop` (modulo their count).
void post_to(IoEngine& engine, unsigned loop, std::function<void()> task);
// The same, but from a pool thread the task runs on that very thread once
// its current work is done: no other thread has to be woken for it. Inside a
// HandOffScope it runs as the scope closes.
void run_soon(IoEngine& engine, std::function<void()> task);

// Marks the calling pool thread as running work that may block while it
// lives; when every thread of its loop is in such work for a few
// milliseconds, the loop gets another thread.
class BlockingScope {
public:
    explicit BlockingScope(IoEngine& engine);
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    IoEngine& engine_;
};

// Opened by a network callback around the work that may hand tasks to
// run_soon: they run on this thread as the outermost scope closes, in the
// order handed, rather than after the loop has asked the kernel once more
// for what is ready. Tasks handed on while they run go behind the loop's
// work as usual, so no task can keep the loop from its sockets. `after`
// runs once they have; if they hold the thread long enough for the loop to
// be given another, it runs on another thread of the loop instead.
class HandOffScope {
public:
    explicit HandOffScope(std::function<void()> after = {});
    ~HandOffScope();
    HandOffScope(const HandOffScope&) = delete;
    HandOffScope& operator=(const HandOffScope&) = delete;

private:
    bool outermost_;
    std::function<void()> after_;
};

}  // namespace platform::net
