#include "dplay/dispatcher.h"

#include "util/immortal.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>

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

void LaneGroup::add()
{
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void LaneGroup::done()
{
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) {
        idle_.notify_all();
    }
}

void LaneGroup::wait_idle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

bool LaneGroup::running_on_this_thread() const { return current_group == this; }

Lane::Lane(std::shared_ptr<LaneGroup> group) : group_(std::move(group)) {}

std::size_t Lane::push(Task task, std::size_t weight)
{
    group_->add();
    bool schedule = false;
    std::size_t backlog = 0;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(task), weight});
        backlog_ += weight;
        backlog = backlog_;
        if (high_ != 0 && backlog_ > high_) {
            pressured_ = true;
        }
        schedule = !std::exchange(scheduled_, true);
    }
    if (schedule) {
        Dispatcher::instance().schedule(shared_from_this());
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
                scheduled_ = false;
                return false;
            }
            entry = std::move(queue_[head_++]);
            compact(queue_, head_);
        }
        current_group = group_.get();
        entry.task();
        entry.task = nullptr;
        current_group = nullptr;

        std::function<void()> relieved;
        {
            std::lock_guard lock(mutex_);
            backlog_ -= entry.weight;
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

Dispatcher& Dispatcher::instance()
{
    static util::Immortal<Dispatcher> dispatcher(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return dispatcher.get();
}

Dispatcher::Dispatcher(unsigned threads)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Dispatcher::schedule(std::shared_ptr<Lane> lane)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(lane));
    }
    ready_.notify_one();
}

void Dispatcher::work()
{
    for (;;) {
        std::shared_ptr<Lane> lane;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return head_ < queue_.size(); });
            lane = std::move(queue_[head_++]);
            compact(queue_, head_);
        }
        // A busy lane yields after a while so that others are served too.
        if (lane->run_some(32)) {
            schedule(std::move(lane));
        }
    }
}

}  // namespace platform::dplay
