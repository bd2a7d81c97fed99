// A mutex that spins a little before it sleeps, for locks held only for a
// few microseconds by many threads at once: a session's lock, taken by every
// network loop for each join. With a plain mutex a thread that finds it held
// sleeps and is woken by a system call on each side, which costs more than
// the wait; glibc's adaptive kind first spins for about as long as such a
// lock is held. Lockable, so std::lock_guard and std::unique_lock take it;
// waiting on it needs std::condition_variable_any.
#pragma once

#include <pthread.h>

namespace platform::util {

class AdaptiveMutex {
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace platform::util
