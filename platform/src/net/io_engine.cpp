#include "net/io_engine_internal.h"

#include "util/immortal.h"
#include "util/signal_free_thread.h"

#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform::net {
namespace {

// How long every thread must have been in blocking work before the pool
// grows, and how long an extra thread idles before it leaves.
constexpr auto held_delay = std::chrono::milliseconds(5);
constexpr auto extra_idle_limit = std::chrono::seconds(10);

thread_local IoEngine* pool_of_this_thread = nullptr;

}  // namespace

IoEngine::IoEngine(unsigned threads)
    : context_(static_cast<int>(threads)), work_(asio::make_work_guard(context_)), base_threads_(threads),
      max_threads_(2 * threads)
{
    for (unsigned i = 0; i < threads; ++i) {
        start_thread(false);
    }
    util::start_signal_free_thread([this] { watch(); });
}

void IoEngine::start_thread(bool extra)
{
    ++threads_;
    util::start_signal_free_thread([this, extra] {
        pool_of_this_thread = this;
        if (!extra) {
            context_.run();
            return;
        }
        while (context_.run_one_for(extra_idle_limit) != 0) {
        }
        --threads_;
    });
}

void IoEngine::enter_blocking()
{
    if (++blocking_ >= threads_.load()) {
        std::lock_guard lock(mutex_);
        held_.notify_one();
    }
}

void IoEngine::leave_blocking() { --blocking_; }

void IoEngine::watch()
{
    // Sleeps until every thread is in blocking work; only then does it look
    // at the clock.
    std::unique_lock lock(mutex_);
    for (;;) {
        held_.wait(lock, [this] { return blocking_.load() >= threads_.load() && threads_.load() < max_threads_; });
        const bool recovered =
            held_.wait_for(lock, held_delay, [this] { return blocking_.load() < threads_.load(); });
        if (!recovered && threads_.load() < max_threads_) {
            lock.unlock();
            start_thread(true);
            lock.lock();
        }
    }
}

IoEngine& io_engine()
{
    static util::Immortal<IoEngine> engine(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return engine.get();
}

unsigned io_thread_count(IoEngine& engine) { return engine.base_threads(); }

bool on_pool_thread(IoEngine& engine) { return pool_of_this_thread == &engine; }

void post(IoEngine& engine, std::function<void()> task) { asio::post(engine.context(), std::move(task)); }

BlockingScope::BlockingScope(IoEngine& engine) : engine_(engine) { engine_.enter_blocking(); }

BlockingScope::~BlockingScope() { engine_.leave_blocking(); }

void run_soon(IoEngine& engine, std::function<void()> task)
{
    if (pool_of_this_thread == &engine) {
        asio::defer(engine.context(), std::move(task));
    } else {
        asio::post(engine.context(), std::move(task));
    }
}

}  // namespace platform::net
