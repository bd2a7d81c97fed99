#include "dplay/dispatch/handler_pool.h"

#include "util/held_delay.h"
#include "util/immortal.h"
#include "util/signal_free_thread.h"

#include <chrono>
#include <system_error>

namespace platform::dplay {
namespace {

constexpr auto idle_limit = std::chrono::seconds(10);

thread_local const WorkerPool* this_pool = nullptr;

}  // namespace

const WorkerPool* WorkerPool::current() { return this_pool; }

WorkerPool::WorkerPool(unsigned eager, unsigned max_threads) : eager_(eager), max_threads_(max_threads) {}

void WorkerPool::post(Task task)
{
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ > claimed_) {
        ++claimed_;
        wake_.notify_one();
        return;
    }
    if (threads_ < eager_) {
        start_thread();
        return;
    }
    if (threads_ < max_threads_) {
        start_watcher();
        stuck_.notify_one();
    }
}

WorkerPool::Load WorkerPool::load() const
{
    std::lock_guard lock(mutex_);
    return {tasks_.size(), threads_, idle_, watching_};
}

void WorkerPool::start_thread()
{
    ++threads_;
    try {
        util::start_signal_free_thread([this] { work(); });
    } catch (const std::system_error&) {
        // Out of threads: the task waits, and the watcher tries again while
        // it does.
        --threads_;
        start_watcher();
    }
}

void WorkerPool::start_watcher()
{
    if (watching_) {
        return;
    }
    try {
        util::start_signal_free_thread([this] { watch(); });
        watching_ = true;
    } catch (const std::system_error&) {
        // The next task posted tries again.
    }
}

void WorkerPool::work()
{
    this_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            ++started_;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        ++idle_;
        const bool woken = wake_.wait_for(lock, idle_limit, [this] { return claimed_ > 0; });
        --idle_;
        if (woken) {
            --claimed_;
            continue;
        }
        if (tasks_.empty()) {
            --threads_;
            return;
        }
    }
}

void WorkerPool::watch()
{
    // Sleeps until work waits with every thread busy; grows the pool only
    // when no task has started for a while, so quick handlers never make it
    // grow and blocked ones do.
    std::unique_lock lock(mutex_);
    for (;;) {
        stuck_.wait(lock, [this] { return !tasks_.empty() && idle_ <= claimed_ && threads_ < max_threads_; });
        const std::size_t before = started_;
        stuck_.wait_for(lock, util::held_delay, [&] { return tasks_.empty() || started_ != before; });
        if (!tasks_.empty() && started_ == before && idle_ <= claimed_ && threads_ < max_threads_) {
            start_thread();
        }
    }
}

WorkerPool& handler_pool(HandlerKind kind)
{
    // Enough threads for the received messages of 64 players blocked at
    // once; beyond that they wait, each connection held back by its own
    // bound. The control pool is never taken by those.
    static util::Immortal<WorkerPool> received(2u, 64u);
    static util::Immortal<WorkerPool> control(2u, 16u);
    return kind == HandlerKind::received ? received.get() : control.get();
}

}  // namespace platform::dplay
