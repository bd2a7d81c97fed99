// The network pool's loops: a loop whose every thread is held by blocking
// work gets another thread, even when the process has no descriptor left;
// work handed off inside a callback runs right after it, once.
#include "net/descriptors.h"
#include "net/io_engine_internal.h"

#include <chat_test_support/sanitizers.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// Tasks that hold a loop's thread in blocking work until the holders go.
struct Holders {
    explicit Holders(net::IoEngine& e, std::ptrdiff_t holds = 2) : engine(e), released(holds) {}
    ~Holders()
    {
        closed.unlock();
        released.wait();
    }
    Holders(const Holders&) = delete;
    Holders& operator=(const Holders&) = delete;

    std::function<void()> hold()
    {
        return [this] {
            {
                net::BlockingScope blocking(engine);
                std::lock_guard wait(gate);
            }
            released.count_down();
        };
    }

    net::IoEngine& engine;
    std::mutex gate;
    std::unique_lock<std::mutex> closed{gate};
    std::latch released;
};

// Whether thread `tid` of this process is waiting in epoll for its loop.
bool waiting_in_epoll(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    for (long waiting : {
#ifdef SYS_epoll_wait
             static_cast<long>(SYS_epoll_wait),
#endif
             static_cast<long>(SYS_epoll_pwait),
#ifdef SYS_epoll_pwait2
             static_cast<long>(SYS_epoll_pwait2),
#endif
         }) {
        if (number == waiting) {
            return true;
        }
    }
    return false;
}

TEST(IoEngine, ALoopHeldByEveryThreadItHasGetsAnotherEvenOutOfDescriptors)
{
    if (chat_test::addressSanitized) {
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check pointers";
    }
    // An engine of the test's own; its threads outlive the test, as the
    // process-wide one's do.
    static auto* engine = new net::IoEngine(2);
    Holders holders(*engine);
    auto hold = holders.hold();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = net::raise_descriptor_limit().in_use;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Whatever the count left free is taken too.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        taken.push_back(fd);
    }

    // The loop's own thread holds the first, a thread added for it the
    // second; only a third thread, added because the second is held too,
    // runs the last.
    auto ran = std::make_shared<std::promise<void>>();
    auto ran_future = ran->get_future();
    net::post_to(*engine, 0, hold);
    net::post_to(*engine, 0, hold);
    net::post_to(*engine, 0, [ran] { ran->set_value(); });
    const bool done = ran_future.wait_for(10s) == std::future_status::ready;

    for (int fd : taken) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(done);
}

TEST(IoEngine, ShortBlockingWorkBeforeAndBetweenDoesNotHideAHeldLoop)
{
    // Short blocking work just before and between the spans that hold the
    // loop's threads must not hide them: whatever it leaves of the thread's
    // timer, each held span is still seen.
    static auto* engine = new net::IoEngine(2);
    Holders holders(*engine);
    auto hold = holders.hold();
    auto brief = [engine = engine] {
        for (int i = 0; i < 1000; ++i) {
            net::BlockingScope blocking(*engine);
        }
    };

    auto ran = std::make_shared<std::promise<void>>();
    auto ran_future = ran->get_future();
    net::post_to(*engine, 0, brief);
    net::post_to(*engine, 0, hold);
    net::post_to(*engine, 0, brief);
    net::post_to(*engine, 0, hold);
    net::post_to(*engine, 0, [ran] { ran->set_value(); });
    const bool done = ran_future.wait_for(10s) == std::future_status::ready;

    EXPECT_TRUE(done);
}

TEST(IoEngine, AnExtraThreadLeavesOnceTheHeldWorkItCameForHasEndedThoughTheLoopStaysBusy)
{
    static auto* engine = new net::IoEngine(2);
    {
        Holders holders(*engine, 1);
        net::post_to(*engine, 0, holders.hold());
        for (int i = 0; i < 1000 && engine->threads_of(0) < 2; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(engine->threads_of(0), 2u) << "held, the loop got another thread";
    }
    // Short work keeps coming, so the loop is never idle for long.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (engine->threads_of(0) > 1 && std::chrono::steady_clock::now() < until) {
        net::post_to(*engine, 0, [] {});
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(engine->threads_of(0), 1u);
}

TEST(IoEngine, WorkAnExtraThreadHandsOnJustBeforeItLeavesStillRuns)
{
    // Work handed on by a callback waits in its thread's own queue until the
    // callback returns, and then joins the loop's without waking anyone: the
    // thread itself was to run it. An extra thread that leaves right then
    // must not strand it while the loop's own thread sleeps in the kernel.
    static auto* engine = new net::IoEngine(2);
    std::promise<pid_t> base_tid;
    std::promise<void> base_free;
    // Opened by another thread than the one that shut it, which a mutex
    // would not allow.
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    net::post_to(*engine, 0, [&] {
        base_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        {
            net::BlockingScope blocking(*engine);
            gate.wait();
        }
        base_free.set_value();
    });
    const pid_t base = base_tid.get_future().get();
    for (int i = 0; i < 2000 && engine->threads_of(0) < 2; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(engine->threads_of(0), 2u) << "held, the loop got another thread";

    auto ran = std::make_shared<std::promise<void>>();
    auto ran_future = ran->get_future();
    net::post_to(*engine, 0, [&, ran] {
        // On the extra thread: the base one is held.
        net::run_soon(*engine, [ran] { ran->set_value(); });
        open_gate.set_value();
        base_free.get_future().wait();
        // Until the base thread sleeps in the kernel, so that only a wake-up
        // can bring it to what this hands on.
        for (int i = 0; i < 2000 && !waiting_in_epoll(base); ++i) {
            std::this_thread::sleep_for(5ms);
        }
    });

    EXPECT_EQ(ran_future.wait_for(20s), std::future_status::ready);
}

TEST(IoEngine, WorkHandedOffInAScopeRunsAsItClosesAndWhatThatHandsOnWaitsItsTurn)
{
    static auto* engine = new net::IoEngine(2);
    // Touched on loop 0's one thread only.
    std::vector<std::string> order;
    std::promise<void> done;
    net::post_to(*engine, 0, [&] {
        {
            net::HandOffScope scope;
            net::run_soon(*engine, [&] {
                order.push_back("first");
                // Run in the same pass, this would keep the loop from its
                // sockets for as long as handed-off work hands on more.
                net::run_soon(*engine, [&] {
                    order.push_back("handed on");
                    done.set_value();
                });
            });
            net::run_soon(*engine, [&] { order.push_back("second"); });
            net::post_to(*engine, 0, [&] { order.push_back("loop work"); });
            order.push_back("in scope");
        }
        order.push_back("after scope");
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);

    EXPECT_EQ(order, (std::vector<std::string>{"in scope", "first", "second", "after scope", "loop work", "handed on"}));
}

TEST(IoEngine, WhatAScopeDoesAfterWorkHandedOffThatHoldsItsThreadRunsOnAnother)
{
    static auto* engine = new net::IoEngine(2);
    Holders holders(*engine, 1);
    std::promise<void> after;
    net::post_to(*engine, 0, [&] {
        net::HandOffScope scope([&] { after.set_value(); });
        net::run_soon(*engine, holders.hold());
    });

    // Still held: only another thread of the loop can have run it.
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
