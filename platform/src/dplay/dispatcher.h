// The threads that call message handlers, apart from the network threads.
//
// Work for handlers is queued on lanes: the tasks of one lane run in order,
// one at a time (one lane per connection keeps a client's messages in the
// order sent); different lanes run at once on different threads. A lane
// belongs to a group, one per DirectPlay object, which Close waits on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dplay {

class LaneGroup {
public:
    // Blocks until no task of the group is queued or running.
    void wait_idle();
    // True on a handler thread while it runs a task of this group.
    bool running_on_this_thread() const;

private:
    friend class Lane;
    void add();
    void done();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t outstanding_ = 0;
};

class Lane : public std::enable_shared_from_this<Lane> {
public:
    using Task = std::function<void()>;

    explicit Lane(std::shared_ptr<LaneGroup> group);

    // Queues `task`; `weight` (the bytes it holds) counts toward the lane's
    // backlog until it has run. Returns the backlog after queuing.
    std::size_t push(Task task, std::size_t weight = 0);

    // Once the backlog has gone above `high`, `on_relieved` is called (on a
    // handler thread, no lock held) when it falls to `low` or below.
    void set_backpressure(std::size_t high, std::size_t low, std::function<void()> on_relieved);

private:
    friend class Dispatcher;
    struct Entry {
        Task task;
        std::size_t weight;
    };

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

class Dispatcher {
public:
    static Dispatcher& instance();
    explicit Dispatcher(unsigned threads);

    void schedule(std::shared_ptr<Lane> lane);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::shared_ptr<Lane>> queue_;
    std::size_t head_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace platform::dplay
