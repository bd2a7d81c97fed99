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
#include <utility>
#include <vector>

namespace platform::net {
namespace {

// How long every thread of a loop must have been in blocking work before
// the loop gets another, and how long an extra thread idles before it leaves.
constexpr auto held_delay = std::chrono::milliseconds(5);
constexpr auto extra_idle_limit = std::chrono::seconds(10);

// A thread's timer due later than this is left as it is when blocking work
// begins: it fires while the work is young, and the watcher then sets it for
// the rest of the delay.
constexpr auto rearm_within = std::chrono::milliseconds(4);

struct ThisThread {
    const IoEngine* engine = nullptr;
    int loop = -1;
    std::atomic<unsigned>* blocking = nullptr;
    // This thread's timer and report, or null if it has none.
    void* watch = nullptr;
};
thread_local ThisThread this_thread;

// What run_soon was handed inside this thread's open HandOffScope.
struct HandOff {
    bool open = false;
    std::vector<std::function<void()>> tasks;
};
thread_local HandOff hand_off;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sets `timer` to fire at `at` (steady clock, ns).
void set_timer_at(int timer, std::int64_t at)
{
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

constexpr std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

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
            auto watch = std::make_unique<Watch>();
            watch->loop = i;
            watch->timer = timer;
            epoll_event interest{};
            // Edge-triggered: one report per expiry, with nothing to read.
            interest.events = EPOLLIN | EPOLLET;
            interest.data.ptr = watch.get();
            ::epoll_ctl(watcher_poll_, EPOLL_CTL_ADD, timer, &interest);
            loop->free_watches.push_back(watch.get());
            watches_.push_back(std::move(watch));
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
    Watch* watch = nullptr;
    {
        std::lock_guard lock(loop.watches_mutex);
        if (!loop.free_watches.empty()) {
            watch = loop.free_watches.back();
            loop.free_watches.pop_back();
        }
    }
    ++loop.threads;
    util::start_signal_free_thread([this, &loop, index, extra, watch] {
        this_thread = {this, static_cast<int>(index), &loop.blocking, watch};
        if (!extra) {
            loop.context.run();
            return;
        }
        while (loop.context.run_one_for(extra_idle_limit) != 0) {
        }
        // The timer goes back before the count drops, so a thread started
        // in this one's place finds it.
        if (watch != nullptr) {
            std::lock_guard lock(loop.watches_mutex);
            loop.free_watches.push_back(watch);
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
    if (this_thread.watch == nullptr) {
        return;
    }
    Watch& watch = *static_cast<Watch*>(this_thread.watch);
    const std::int64_t now = now_ns();
    watch.since.store(now);
    // Due within the delay and not too soon: it fires in time for this
    // work, and its watcher sets it again if the work is still young then.
    // One that has fired is due before now.
    const std::int64_t soonest = now + ns(rearm_within);
    if (watch.due.load() < soonest) {
        std::lock_guard lock(watch.mutex);
        if (watch.due.load() < soonest) {
            const std::int64_t due = now + ns(held_delay);
            watch.due.store(due);
            set_timer_at(watch.timer, due);
        }
    }
}

void IoEngine::leave_blocking()
{
    if (this_thread.engine != this) {
        return;
    }
    // The timer is left to fire: it finds the thread free and does nothing.
    if (this_thread.watch != nullptr) {
        static_cast<Watch*>(this_thread.watch)->since.store(0);
    }
    --*this_thread.blocking;
}

void IoEngine::judge(Watch& watch)
{
    const std::int64_t since = watch.since.load();
    if (since == 0) {
        return;
    }
    const std::int64_t held_until = since + ns(held_delay);
    if (now_ns() < held_until) {
        // Set for earlier work: fire again once this work has been held for
        // the delay, unless the thread has set it later since.
        std::lock_guard lock(watch.mutex);
        if (watch.due.load() < held_until) {
            watch.due.store(held_until);
            set_timer_at(watch.timer, held_until);
        }
        return;
    }
    Loop& loop = *loops_[watch.loop];
    if (loop.blocking.load() >= loop.threads.load() && loop.threads.load() < max_threads_per_loop_) {
        start_thread(watch.loop, true);
    }
    // What the held work's callback was to do after it is done by the loop.
    std::function<void()> after;
    {
        std::lock_guard lock(watch.mutex);
        after = std::exchange(watch.after, nullptr);
    }
    if (after) {
        asio::post(loop.context, std::move(after));
    }
}

void IoEngine::watch()
{
    // Sleeps until some thread's timer fires; its loop grows only if every
    // thread of it is held, and this one has been for held_delay.
    std::array<epoll_event, 16> fired;
    for (;;) {
        const int n = ::epoll_wait(watcher_poll_, fired.data(), static_cast<int>(fired.size()), -1);
        for (const epoll_event& e : std::span(fired.data(), static_cast<std::size_t>(std::max(n, 0)))) {
            judge(*static_cast<Watch*>(e.data.ptr));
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

HandOffScope::HandOffScope(std::function<void()> after)
    : outermost_(!std::exchange(hand_off.open, true)), after_(std::move(after))
{
}

HandOffScope::~HandOffScope()
{
    if (!outermost_) {
        // After what this scope handed off, which the outermost one runs.
        if (after_) {
            hand_off.tasks.push_back(std::move(after_));
        }
        return;
    }
    hand_off.open = false;
    if (hand_off.tasks.empty()) {
        if (after_) {
            after_();
        }
        return;
    }
    std::vector<std::function<void()>> tasks;
    tasks.swap(hand_off.tasks);
    // Null off the pool, and on a thread that has no timer.
    auto* watch = static_cast<IoEngine::Watch*>(this_thread.watch);
    if (watch != nullptr && after_) {
        std::lock_guard lock(watch->mutex);
        watch->after = std::move(after_);
    }
    for (auto& task : tasks) {
        task();
    }
    if (watch != nullptr) {
        // Unless the watcher has handed it on already.
        std::lock_guard lock(watch->mutex);
        after_ = std::exchange(watch->after, nullptr);
    }
    if (after_) {
        after_();
    }
    // The storage is kept for the next scope of this thread.
    tasks.clear();
    if (hand_off.tasks.empty()) {
        hand_off.tasks.swap(tasks);
    }
}

void run_soon(IoEngine& engine, std::function<void()> task)
{
    if (hand_off.open) {
        hand_off.tasks.push_back(std::move(task));
        return;
    }
    if (on_pool_thread(engine)) {
        asio::defer(engine.home_context(), std::move(task));
    } else {
        asio::post(engine.home_context(), std::move(task));
    }
}

}  // namespace platform::net
