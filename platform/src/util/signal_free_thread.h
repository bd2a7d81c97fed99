// Threads of the layer's pools take no signals: those belong to the program.
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace platform::util {

// Starts `body` on a detached thread with every signal blocked.
template <class Body>
void start_signal_free_thread(Body&& body)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread(std::forward<Body>(body)).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace platform::util
