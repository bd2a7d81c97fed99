#include "net/io_engine_internal.h"

#include "wire/drop_counters.h"
#include "net/usable_cpus.h"
#include "util/held_delay.h"
#include "util/immortal.h"
#include "util/signal_free_thread.h"

#include <asio/defer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform::net {
namespace {

// Every thread of a loop in blocking work for this long gives the loop
// another; an extra thread looks this often whether it is still needed.
using util::held_delay;
constexpr auto extra_check_period = std::chrono::seconds(1);
// When a loop should have had another thread and could not (the process
// out of threads), how long until it tries again.
constexpr auto retry_thread_after = std::chrono::milliseconds(100);

constexpr unsigned min_threads = 2;
constexpr unsigned max_threads = 8;

struct ThisThread {
    const IoEngine* engine = nullptr;
    int loop = -1;
    // This thread's loop and seat, as the engine's opaque records.
    void* loop_record = nullptr;
    void* seat = nullptr;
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

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Descriptors the engine owns until it is fully made.
struct OwnedDescriptors {
    std::vector<int> fds;
    ~OwnedDescriptors()
    {
        for (int fd : fds) {
            ::close(fd);
        }
    }
};

std::atomic<unsigned> fixed_thread_count{0};
std::atomic<bool> engine_started{false};

}  // namespace

IoEngine::IoEngine(unsigned threads) : max_threads_per_loop_(1 + threads)
{
    OwnedDescriptors owned;
    std::vector<std::thread> started;
    try {
        watcher_poll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (watcher_poll_ < 0) {
            fail("epoll_create1");
        }
        owned.fds.push_back(watcher_poll_);
        for (unsigned i = 0; i < threads; ++i) {
            auto loop = std::make_unique<Loop>();
            loop->index = i;
            {
                // Asio makes a loop's reactor (its epoll, wake-up and timer
                // descriptors) for the first socket or timer made on it, and
                // throws if it cannot: these are that first.
                asio::steady_timer timer(loop->context);
                asio::ip::tcp::acceptor acceptor(loop->context);
                asio::ip::tcp::socket tcp(loop->context);
                asio::ip::udp::socket udp(loop->context);
            }
            loop->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            if (loop->timer < 0) {
                fail("timerfd_create");
            }
            owned.fds.push_back(loop->timer);
            epoll_event interest{};
            // Edge-triggered: one report per expiry, with nothing to read.
            interest.events = EPOLLIN | EPOLLET;
            interest.data.ptr = loop.get();
            if (::epoll_ctl(watcher_poll_, EPOLL_CTL_ADD, loop->timer, &interest) != 0) {
                fail("epoll_ctl");
            }
            for (unsigned t = 0; t < max_threads_per_loop_; ++t) {
                loop->seats.push_back(std::make_unique<Seat>());
                loop->free_seats.push_back(loop->seats.back().get());
            }
            loops_.push_back(std::move(loop));
        }
        for (auto& loop : loops_) {
            Seat* seat = loop->free_seats.back();
            loop->free_seats.pop_back();
            ++loop->threads;
            started.push_back(util::make_signal_free_thread([this, &loop = *loop, seat] { run_loop(loop, seat, false); }));
        }
        started.push_back(util::make_signal_free_thread([this] { watch(); }));
    } catch (...) {
        // Only base threads can have started: the watcher is the last thing made.
        for (auto& loop : loops_) {
            loop->context.stop();
        }
        for (auto& thread : started) {
            thread.join();
        }
        throw;
    }
    for (auto& thread : started) {
        thread.detach();
    }
    owned.fds.clear();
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

bool IoEngine::leave_if_spare(Loop& loop)
{
    // Spare once another thread of the loop is free besides this one: the
    // held work it came for has ended, however busy the loop still is.
    unsigned threads = loop.threads.load();
    while (loop.blocking.load() + 1 < threads) {
        if (loop.threads.compare_exchange_weak(threads, threads - 1)) {
            return true;
        }
    }
    return false;
}

void IoEngine::run_loop(Loop& loop, Seat* seat, bool extra)
{
    this_thread = {this, static_cast<int>(loop.index), &loop, seat};
    for (;;) {
        try {
            if (!extra) {
                // Returns only when the engine failed to start and stopped it.
                loop.context.run();
                return;
            }
            // Tried after each callback, and at least once a period.
            loop.context.run_one_for(extra_check_period);
            if (leave_if_spare(loop)) {
                // What the last callback handed on (Asio's defer, a read that
                // completed at once) joined the loop's queue as it returned,
                // with no thread woken for it: this one was to run it. Posted
                // from outside a callback, this wakes a thread of the loop
                // that may be asleep in the kernel.
                asio::post(loop.context, [] {});
                break;
            }
        } catch (...) {
            // A callback ran out of memory: what it was doing is dropped,
            // and the loop goes on rather than end the process.
            count_drop(Drop::callback_failed);
        }
    }
    // The count dropped already; the seat goes back for a thread started
    // in this one's place, which takes one only below the cap.
    std::lock_guard lock(loop.seats_mutex);
    loop.free_seats.push_back(seat);
}

bool IoEngine::start_extra_thread(Loop& loop)
{
    Seat* seat = nullptr;
    {
        std::lock_guard lock(loop.seats_mutex);
        if (loop.free_seats.empty()) {
            return false;
        }
        seat = loop.free_seats.back();
        loop.free_seats.pop_back();
    }
    ++loop.threads;
    try {
        util::start_signal_free_thread([this, &loop, seat] { run_loop(loop, seat, true); });
        return true;
    } catch (...) {
        --loop.threads;
        std::lock_guard lock(loop.seats_mutex);
        loop.free_seats.push_back(seat);
        return false;
    }
}

void IoEngine::fire_by(Loop& loop, std::int64_t at, std::int64_t now)
{
    std::lock_guard lock(loop.timer_mutex);
    const std::int64_t due = loop.due.load();
    if (due > now && due <= at) {
        return;
    }
    loop.due.store(at);
    set_timer_at(loop.timer, at);
}

void IoEngine::enter_blocking()
{
    if (this_thread.engine != this) {
        return;
    }
    Loop& loop = *static_cast<Loop*>(this_thread.loop_record);
    ++loop.blocking;
    const std::int64_t now = now_ns();
    static_cast<Seat*>(this_thread.seat)->since.store(now);
    // A timer yet to fire covers this work too: the watcher then sets it
    // again for whatever it finds younger than the delay. So a thread
    // running many short handlers sets it about once per delay, and never
    // disarms it.
    if (loop.due.load() <= now) {
        fire_by(loop, now + ns(held_delay), now);
    }
}

void IoEngine::leave_blocking()
{
    if (this_thread.engine != this) {
        return;
    }
    // The timer is left to fire: it finds the thread free and does nothing.
    static_cast<Seat*>(this_thread.seat)->since.store(0);
    --static_cast<Loop*>(this_thread.loop_record)->blocking;
}

void IoEngine::judge(Loop& loop)
{
    const std::int64_t now = now_ns();
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    bool held = false;
    for (auto& seat : loop.seats) {
        const std::int64_t since = seat->since.load();
        if (since == 0) {
            continue;
        }
        const std::int64_t held_until = since + ns(held_delay);
        if (now < held_until) {
            next = std::min(next, held_until);
            continue;
        }
        held = true;
        // What the held work's callback was to do after it is done by the loop.
        std::function<void()> after;
        {
            std::lock_guard lock(seat->mutex);
            after = std::exchange(seat->after, nullptr);
        }
        if (after) {
            asio::post(loop.context, std::move(after));
        }
    }
    if (held && loop.blocking.load() >= loop.threads.load() && loop.threads.load() < max_threads_per_loop_ &&
        !start_extra_thread(loop)) {
        next = std::min(next, now + ns(retry_thread_after));
    }
    if (next != std::numeric_limits<std::int64_t>::max()) {
        fire_by(loop, next, now);
    }
}

void IoEngine::watch()
{
    // Sleeps until some loop's timer fires; the loop grows only if every
    // thread of it is held, one of them for held_delay.
    std::array<epoll_event, 16> fired;
    for (;;) {
        const int n = ::epoll_wait(watcher_poll_, fired.data(), static_cast<int>(fired.size()), -1);
        for (const epoll_event& e : std::span(fired.data(), static_cast<std::size_t>(std::max(n, 0)))) {
            try {
                judge(*static_cast<Loop*>(e.data.ptr));
            } catch (...) {
                // Out of memory: the loop is judged again the next time
                // blocking work begins on it.
                count_drop(Drop::callback_failed);
            }
        }
    }
}

IoEngine& io_engine()
{
    static util::Immortal<IoEngine> engine([] {
        engine_started.store(true);
        const unsigned fixed = fixed_thread_count.load();
        return fixed != 0 ? fixed : std::clamp(usable_cpus(), min_threads, max_threads);
    }());
    return engine.get();
}

unsigned io_thread_count(IoEngine& engine) { return engine.base_threads(); }

bool set_io_thread_count(unsigned threads)
{
    if (engine_started.load() || threads == 0) {
        return false;
    }
    fixed_thread_count.store(std::min(threads, 64u));
    return !engine_started.load();
}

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
    // Null off the pool.
    auto* seat = static_cast<IoEngine::Seat*>(this_thread.seat);
    if (seat != nullptr && after_) {
        std::lock_guard lock(seat->mutex);
        seat->after = std::move(after_);
    }
    for (auto& task : tasks) {
        // A destructor must not throw: a task that ran out of memory is
        // dropped, as a callback would be.
        try {
            task();
        } catch (...) {
            count_drop(Drop::callback_failed);
        }
    }
    if (seat != nullptr) {
        // Unless the watcher has handed it on already.
        std::lock_guard lock(seat->mutex);
        after_ = std::exchange(seat->after, nullptr);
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
