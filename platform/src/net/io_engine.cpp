#include "net/io_engine_internal.h"

#include "util/immortal.h"
#include "util/signal_free_thread.h"

#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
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
    // Fires when this thread's blocking work has lasted held_delay.
    int timer = -1;
};
thread_local ThisThread this_thread;

void set_timer(int timer, std::chrono::nanoseconds after)
{
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
    ::timerfd_settime(timer, 0, &when, nullptr);
}

}  // namespace

IoEngine::IoEngine(unsigned threads) : max_threads_per_loop_(1 + threads)
{
    watcher_poll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (unsigned i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        for (unsigned t = 0; t < max_threads_per_loop_; ++t) {
            // Without its timer a thread never reports being held; it still
            // runs its loop.
            const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            if (timer < 0) {
                continue;
            }
            epoll_event interest{};
            // Edge-triggered: one report per expiry, with nothing to read.
            interest.events = EPOLLIN | EPOLLET;
            interest.data.u32 = i;
            ::epoll_ctl(watcher_poll_, EPOLL_CTL_ADD, timer, &interest);
            loop->free_timers.push_back(timer);
        }
        loops_.push_back(std::move(loop));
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

asio::io_context& IoEngine::home_context()
{
    const int here = this_thread_loop();
    return here >= 0 ? context_at(static_cast<unsigned>(here)) : next_context();
}

void IoEngine::start_thread(unsigned index, bool extra)
{
    Loop& loop = *loops_[index];
    int timer = -1;
    {
        std::lock_guard lock(loop.timers_mutex);
        if (!loop.free_timers.empty()) {
            timer = loop.free_timers.back();
            loop.free_timers.pop_back();
        }
    }
    ++loop.threads;
    util::start_signal_free_thread([this, &loop, index, extra, timer] {
        this_thread = {this, static_cast<int>(index), &loop.blocking, timer};
        if (!extra) {
            loop.context.run();
            return;
        }
        while (loop.context.run_one_for(extra_idle_limit) != 0) {
        }
        // The timer goes back before the count drops, so a thread started
        // in this one's place finds it.
        if (timer >= 0) {
            std::lock_guard lock(loop.timers_mutex);
            loop.free_timers.push_back(timer);
        }
        --loop.threads;
    });
}

void IoEngine::enter_blocking()
{
    if (this_thread.engine != this) {
        return;
    }
    ++*this_thread.blocking;
    if (this_thread.timer >= 0) {
        set_timer(this_thread.timer, held_delay);
    }
}

void IoEngine::leave_blocking()
{
    if (this_thread.engine != this) {
        return;
    }
    if (this_thread.timer >= 0) {
        set_timer(this_thread.timer, std::chrono::nanoseconds(0));
    }
    --*this_thread.blocking;
}

void IoEngine::watch()
{
    // Sleeps until some thread's blocking work has lasted held_delay; its
    // loop grows only if every thread of it is held.
    std::array<epoll_event, 16> fired;
    for (;;) {
        const int n = ::epoll_wait(watcher_poll_, fired.data(), static_cast<int>(fired.size()), -1);
        for (const epoll_event& e : std::span(fired.data(), static_cast<std::size_t>(std::max(n, 0)))) {
            const Loop& loop = *loops_[e.data.u32];
            if (loop.blocking.load() >= loop.threads.load() && loop.threads.load() < max_threads_per_loop_) {
                start_thread(e.data.u32, true);
            }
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

void post(IoEngine& engine, std::function<void()> task) { asio::post(engine.home_context(), std::move(task)); }

void post_to(IoEngine& engine, unsigned loop, std::function<void()> task)
{
    asio::post(engine.context_at(loop), std::move(task));
}

BlockingScope::BlockingScope(IoEngine& engine) : engine_(engine) { engine_.enter_blocking(); }

BlockingScope::~BlockingScope() { engine_.leave_blocking(); }

void run_soon(IoEngine& engine, std::function<void()> task)
{
    if (on_pool_thread(engine)) {
        asio::defer(engine.home_context(), std::move(task));
    } else {
        asio::post(engine.home_context(), std::move(task));
    }
}

}  // namespace platform::net
