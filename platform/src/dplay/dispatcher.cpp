/*
 * Runs queued tasks in order within a lane by keeping at most one batch per lane posted to the
 * network pool. A push that finds the lane unscheduled posts a batch, which takes entries off the
 * queue one by one and reposts itself while some remain. The group's count rises before a task is
 * queued and falls after it has finished, which is what waiters rely on.
 */
#include "dplay/dispatcher.h"

#include "net/io_engine.h"

#include <utility>

namespace platform::dplay {
namespace {

thread_local const LaneGroup* current_group = nullptr;

// Drops the queue's consumed front once it is all consumed, and gives back
// a grown buffer, so that an idle lane holds no memory.
template <class T>
void compact(std::vector<T>& queue, std::size_t& head)
{
    if (head == queue.size()) {
        queue.clear();
        head = 0;
        if (queue.capacity() > 64) {
            queue.shrink_to_fit();
        }
    }
}

}  // namespace

void LaneGroup::add() { outstanding_.fetch_add(1, std::memory_order_relaxed); }

void LaneGroup::done()
{
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking the lock keeps the notify from falling between a waiter's check of the count and
        // its sleep, where it would be lost.
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }
}

void LaneGroup::wait_idle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_.load(std::memory_order_acquire) == 0; });
}

bool LaneGroup::running_on_this_thread() const { return current_group == this; }

Lane::Lane(std::shared_ptr<LaneGroup> group) : group_(std::move(group)) {}

std::size_t Lane::push(Task task, std::size_t weight)
{
    // Counted before it is queued, so the count cannot reach zero while the task waits.
    group_->add();
    bool start = false;
    std::size_t backlog = 0;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(task), weight});
        backlog_ += weight;
        backlog = backlog_;
        if (high_ != 0 && backlog_ > high_) {
            pressured_ = true;
        }
        // Only the push that flips this flag schedules; a second batch at once would break the
        // order.
        start = !std::exchange(scheduled_, true);
    }
    if (start) {
        schedule();
    }
    return backlog;
}

void Lane::set_backpressure(std::size_t high, std::size_t low, std::function<void()> on_relieved)
{
    std::lock_guard lock(mutex_);
    high_ = high;
    low_ = low;
    on_relieved_ = std::move(on_relieved);
}

bool Lane::run_some(unsigned budget)
{
    for (unsigned i = 0; i < budget; ++i) {
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            if (head_ == queue_.size()) {
                // Cleared under the same lock that found the queue empty, so a later push sees it
                // and schedules anew.
                scheduled_ = false;
                return false;
            }
            entry = std::move(queue_[head_++]);
            compact(queue_, head_);
        }
        {
            // A task runs the application's handler, which may block: the
            // pool makes up for the thread it holds.
            net::ApplicationScope scope(net::io_engine());
            current_group = group_.get();
            entry.task();
            // Destroys the captures while the thread still counts as inside the group, and before
            // the task is reported done.
            entry.task = nullptr;
            current_group = nullptr;
        }

        std::function<void()> relieved;
        {
            std::lock_guard lock(mutex_);
            backlog_ -= entry.weight;
            // With marks 100 and 40, two pushes of 60 reach 120; the first run leaves 60, the
            // second 0, and relief comes once.
            if (pressured_ && backlog_ <= low_) {
                pressured_ = false;
                relieved = on_relieved_;
            }
        }
        if (relieved) {
            relieved();
        }
        group_->done();
    }
    std::lock_guard lock(mutex_);
    if (head_ == queue_.size()) {
        scheduled_ = false;
        return false;
    }
    return true;
}

void Lane::schedule()
{
    // A busy lane yields after a while so that others are served too.
    net::run_soon(net::io_engine(), [self = shared_from_this()] {
        if (self->run_some(32)) {
            self->schedule();
        }
    });
}

}  // namespace platform::dplay
