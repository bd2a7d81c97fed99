// A first-in, first-out queue over one vector that frees its consumed front
// as it goes: once half of it has been taken, the rest moves down. A queue
// that never empties so holds at most twice what waits, and an empty one
// holds nothing at all (a std::deque keeps a block even when empty, which
// every idle connection would pay for).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace platform::util {

template <class T>
class FifoQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }

    void push_back(T item) { items_.push_back(std::move(item)); }

    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }
    // The i-th waiting item, front first.
    T& operator[](std::size_t i) { return items_[head_ + i]; }

    void pop_front()
    {
        items_[head_++] = T{};
        if (head_ == items_.size()) {
            clear();
        } else if (head_ >= compact_after && 2 * head_ >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    // Gives the vector back: most queues are a connection's, idle most of
    // the time, and a block kept for the next burst would be paid by every
    // one of them; a small allocation at the next push costs less than
    // the system call that brings it.
    void clear()
    {
        std::vector<T>().swap(items_);
        head_ = 0;
    }

private:
    static constexpr std::size_t compact_after = 32;

    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace platform::util
