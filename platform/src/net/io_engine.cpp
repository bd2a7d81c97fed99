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

// How long every thread of a loop must have been in blocking work before
// the loop gets another, and how long an extra thread idles before it leaves.
constexpr auto held_delay = std::chrono::milliseconds(5);
constexpr auto extra_idle_limit = std::chrono::seconds(10);

struct ThisThread {
    const IoEngine* engine = nullptr;
    int loop = -1;
    std::atomic<unsigned>* blocking = nullptr;
    std::atomic<unsigned>* threads = nullptr;
};
thread_local ThisThread this_thread;

}  // namespace

IoEngine::IoEngine(unsigned threads) : max_threads_per_loop_(1 + threads)
{
    for (unsigned i = 0; i < threads; ++i) {
        loops_.push_back(std::make_unique<Loop>());
    }
    for (unsigned i = 0; i < threads; ++i) {
        start_thread(i, false);
    }
    util::start_signal_free_thread([this] { watch(); });
}

asio::io_context& IoEngine::next_context()
{
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

int IoEngine::this_thread_loop() const { return this_thread.engine == this ? this_thread.loop : -1; }

void IoEngine::start_thread(unsigned index, bool extra)
{
    Loop& loop = *loops_[index];
    ++loop.threads;
    util::start_signal_free_thread([this, &loop, index, extra] {
        this_thread = {this, static_cast<int>(index), &loop.blocking, &loop.threads};
        if (!extra) {
            loop.context.run();
            return;
        }
        while (loop.context.run_one_for(extra_idle_limit) != 0) {
        }
        --loop.threads;
    });
}

void IoEngine::enter_blocking()
{
    if (this_thread.engine != this) {
        return;
    }
    if (++*this_thread.blocking >= this_thread.threads->load()) {
        std::lock_guard lock(mutex_);
        held_.notify_one();
    }
}

void IoEngine::leave_blocking()
{
    if (this_thread.engine == this) {
        --*this_thread.blocking;
    }
}

unsigned IoEngine::held_loop() const
{
    for (unsigned i = 0; i < loops_.size(); ++i) {
        const Loop& loop = *loops_[i];
        if (loop.blocking.load() >= loop.threads.load() && loop.threads.load() < max_threads_per_loop_) {
            return i;
        }
    }
    return static_cast<unsigned>(loops_.size());
}

void IoEngine::watch()
{
    // Sleeps until every thread of some loop is in blocking work; only then
    // does it look at the clock.
    std::unique_lock lock(mutex_);
    for (;;) {
        unsigned index = 0;
        held_.wait(lock, [&] { return (index = held_loop()) < loops_.size(); });
        Loop& loop = *loops_[index];
        const bool recovered =
            held_.wait_for(lock, held_delay, [&loop] { return loop.blocking.load() < loop.threads.load(); });
        if (!recovered && loop.threads.load() < max_threads_per_loop_) {
            lock.unlock();
            start_thread(index, true);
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

bool on_pool_thread(IoEngine& engine) { return engine.this_thread_loop() >= 0; }

int this_thread_loop(IoEngine& engine) { return engine.this_thread_loop(); }

void post(IoEngine& engine, std::function<void()> task)
{
    // From a pool thread, its own loop: the work stays where its data is warm.
    const int here = engine.this_thread_loop();
    asio::post(here >= 0 ? engine.context_at(static_cast<unsigned>(here)) : engine.next_context(), std::move(task));
}

void post_to(IoEngine& engine, unsigned loop, std::function<void()> task)
{
    asio::post(engine.context_at(loop), std::move(task));
}

BlockingScope::BlockingScope(IoEngine& engine) : engine_(engine) { engine_.enter_blocking(); }

BlockingScope::~BlockingScope() { engine_.leave_blocking(); }

void run_soon(IoEngine& engine, std::function<void()> task)
{
    const int here = engine.this_thread_loop();
    if (here >= 0) {
        asio::defer(engine.context_at(static_cast<unsigned>(here)), std::move(task));
    } else {
        asio::post(engine.next_context(), std::move(task));
    }
}

}  // namespace platform::net
