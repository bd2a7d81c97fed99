// How message handlers are called: on the network pool's threads
// (net/io_engine.h), queued on lanes.
//
// The tasks of one lane run in order, one at a time (one lane per
// connection keeps a client's messages in the order sent); different lanes
// run at once on different threads. A lane belongs to a group, one per
// DirectPlay object, which Close waits on. A task scheduled from a network
// callback runs on the same thread right after it, so handing a received
// message to its handler wakes no other thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::dplay {

class LaneGroup {
public:
    // Blocks until no task of the group is queued or running.
    void wait_idle();
    // True on a thread while it runs a task of this group.
    bool running_on_this_thread() const;

private:
    friend class Lane;
    void add();
    void done();

    // Counted without the lock; the lock is taken only to wake a waiter.
    std::atomic<std::size_t> outstanding_{0};
    std::mutex mutex_;
    std::condition_variable idle_;
};

class Lane : public std::enable_shared_from_this<Lane> {
public:
    using Task = std::function<void()>;

    explicit Lane(std::shared_ptr<LaneGroup> group);

    // Queues `task`; `weight` (the bytes it holds) counts toward the lane's
    // backlog until it has run. Returns the backlog after queuing.
    std::size_t push(Task task, std::size_t weight = 0);

    // Once the backlog has gone above `high`, `on_relieved` is called (no
    // lock held) when it falls to `low` or below.
    void set_backpressure(std::size_t high, std::size_t low, std::function<void()> on_relieved);

private:
    struct Entry {
        Task task;
        std::size_t weight;
    };

    void schedule();
    // Runs up to `budget` tasks; true when tasks remain.
    bool run_some(unsigned budget);

    std::shared_ptr<LaneGroup> group_;
    std::mutex mutex_;
    std::vector<Entry> queue_;
    std::size_t head_ = 0;
    std::size_t backlog_ = 0;
    bool scheduled_ = false;
    bool pressured_ = false;
    std::size_t high_ = 0;
    std::size_t low_ = 0;
    std::function<void()> on_relieved_;
};

}  // namespace platform::dplay
