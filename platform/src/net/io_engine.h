// The process-wide network threads. Every socket and timer of every
// DirectPlay object runs on them; they never run application code, so no
// message handler can hold up network progress.
#pragma once

#include <functional>

namespace platform::net {

class IoEngine;

// Started on first use and kept for the life of the process, like the
// platform's own thread pool: idle, it costs no CPU.
IoEngine& io_engine();

unsigned io_thread_count(IoEngine& engine);

// Runs `task` on one of the engine's threads.
void post(IoEngine& engine, std::function<void()> task);

}  // namespace platform::net
