// A process-wide object that is built on first use and never destroyed, for
// the thread pools: at exit a handler may still be running on them, and
// tearing them down under it would be worse than leaving them be.
#pragma once

#include <new>
#include <utility>

namespace platform::util {

template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args)
    {
        new (storage_) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform::util
