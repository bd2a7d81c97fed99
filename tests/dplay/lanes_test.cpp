// How handler calls are run: a lane's tasks keep their order across the
// two handler pools, a word never runs on the control pool (so handlers
// stuck printing words cannot take the threads joins need), and an
// object's budget for queued work refuses more once spent and relieves the
// lanes it refused once it is back at its low mark.
#include "dplay/dispatch/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::dplay {
namespace {

using namespace std::chrono_literals;

TEST(Dispatcher, EachTaskRunsOnThePoolOfItsKindInTheLanesOrder)
{
    auto group = std::make_shared<LaneGroup>();
    auto lane = std::make_shared<Lane>(group);
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](const char* what, HandlerKind kind) {
        return [&, what, kind] {
            const bool right = WorkerPool::current() == &handler_pool(kind);
            std::lock_guard lock(mutex);
            seen.push_back(std::string(what) + (right ? "" : " on the wrong pool"));
        };
    };
    // Queued from a thread of no pool, so every task goes to a handler pool.
    lane->push(note("create", HandlerKind::control), HandlerKind::control);
    for (int i = 0; i < 3; ++i) {
        lane->push(note("word", HandlerKind::received), HandlerKind::received);
    }
    lane->push(note("destroy", HandlerKind::control), HandlerKind::control);
    group->wait_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"create", "word", "word", "word", "destroy"}));
}

TEST(Dispatcher, AWaitThatLastsSaysWhatItWaitsFor)
{
    auto group = std::make_shared<LaneGroup>();
    auto busy = std::make_shared<Lane>(group);
    auto idle = std::make_shared<Lane>(group);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> running;
    busy->push(
        [&running, released] {
            running.set_value();
            released.wait();
        },
        HandlerKind::received, 100);
    busy->push([] {}, HandlerKind::control, 10);
    running.get_future().wait();

    std::promise<std::string> reported;
    std::thread closer([&] { group->wait_idle(1ms, [&](const std::string& what) { reported.set_value(what); }); });
    auto report = reported.get_future();
    const bool said = report.wait_for(20s) == std::future_status::ready;
    release.set_value();
    closer.join();

    ASSERT_TRUE(said);
    const std::string what = report.get();
    EXPECT_NE(what.find("waits for 2 handler task(s), 110 bytes queued"), std::string::npos) << what;
    // The running task has left the queue; the one behind it is still there.
    EXPECT_NE(what.find(": 1 queued, 110 bytes, running on the received pool"), std::string::npos) << what;
    EXPECT_EQ(what.find("not scheduled"), std::string::npos) << "the idle lane is left out: " << what;
}

TEST(Dispatcher, ASpentBudgetPausesEveryLaneAndRelievesThemAtItsLowMark)
{
    auto group = std::make_shared<LaneGroup>(1000, 400);
    struct Watched final : LaneBackpressure {
        explicit Watched(std::shared_ptr<Lane> l) : lane(std::move(l)) {}
        void lane_pause() override { ++paused; }
        void lane_relieved() override { ++relieved; }
        std::shared_ptr<Lane> lane;
        std::atomic<int> paused{0};
        std::atomic<int> relieved{0};
    };
    auto watched = [&group] {
        auto w = std::make_shared<Watched>(std::make_shared<Lane>(group));
        w->lane->set_backpressure(1'000'000, 1'000'000, std::weak_ptr<LaneBackpressure>(w));
        return w;
    };
    auto talking_target = watched();
    auto quiet_target = watched();
    Watched& talking = *talking_target;
    Watched& quiet = *quiet_target;
    // Its lane lives on, but whom it held back has gone: it is told nothing.
    auto gone = watched();
    const std::shared_ptr<Lane> gone_lane = gone->lane;
    gone.reset();

    // Held work of 900 bytes, released one gate at a time.
    std::promise<void> first_gate;
    std::promise<void> second_gate;
    auto first = first_gate.get_future().share();
    auto second = second_gate.get_future().share();
    ASSERT_TRUE(group->admit(500));
    talking.lane->push([first] { first.wait(); }, HandlerKind::received, 500);
    ASSERT_TRUE(group->admit(400));
    talking.lane->push([second] { second.wait(); }, HandlerKind::received, 400);

    EXPECT_FALSE(group->admit(200)) << "900 + 200 is past 1000";
    // Every lane stops reading, not only the one refused.
    EXPECT_EQ(talking.paused, 1);
    EXPECT_EQ(quiet.paused, 1);
    EXPECT_FALSE(group->admit(1)) << "refused until back at the low mark";
    // A lane that joins meanwhile starts paused.
    auto late_target = watched();
    Watched& late = *late_target;
    EXPECT_EQ(late.paused, 1);
    EXPECT_EQ(talking.relieved + quiet.relieved + late.relieved, 0);

    first_gate.set_value();  // 400 left: the low mark
    for (int i = 0; i < 200 && late.relieved == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(talking.relieved, 1);
    EXPECT_EQ(quiet.relieved, 1);
    EXPECT_EQ(late.relieved, 1);
    EXPECT_TRUE(group->admit(200));
    second_gate.set_value();
    group->wait_idle();
    EXPECT_EQ(group->queued(), 0u);
}

}  // namespace
}  // namespace platform::dplay
