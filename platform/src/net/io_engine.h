// The process-wide pool of threads that runs every socket and timer of every
// DirectPlay object. Its size is fixed: whatever runs on it must not block
// for long, and whoever runs application code here (dplay/dispatcher.h)
// leaves at least one of its threads free of it.
#pragma once

#include <functional>

namespace platform::net {

class IoEngine;

// Started on first use and kept for the life of the process, like the
// platform's own thread pool: idle, it costs no CPU.
IoEngine& io_engine();

// The threads the pool starts with: one per core, at least two.
unsigned io_thread_count(IoEngine& engine);

// True on the pool's own threads.
bool on_pool_thread(IoEngine& engine);

// Runs `task` on one of the pool's threads.
void post(IoEngine& engine, std::function<void()> task);
// The same, but from a pool thread the task runs on that very thread once
// its current work is done: no other thread has to be woken for it.
void run_soon(IoEngine& engine, std::function<void()> task);


}  // namespace platform::net
