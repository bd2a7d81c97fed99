// Threads of the layer's pools take no signals: those belong to the program.
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace platform::util {

// Starts `body` on a thread with every signal blocked. Throws
// std::system_error when the process can have no more threads, with the
// caller's signal mask as it was.
template <class Body>
std::thread make_signal_free_thread(Body&& body)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::forward<Body>(body));
}

// The same, detached.
template <class Body>
void start_signal_free_thread(Body&& body)
{
    make_signal_free_thread(std::forward<Body>(body)).detach();
}

}  // namespace platform::util
