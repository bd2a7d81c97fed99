// How handler calls are run: a lane's tasks keep their order across the
// two handler pools, a word never runs on the control pool (so handlers
// stuck printing words cannot take the threads joins need), and an
// object's budget for queued work refuses more once spent and relieves the
// lanes it refused once it is back at its low mark.
#include "dplay/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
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

TEST(Dispatcher, ASpentBudgetRefusesMoreAndRelievesTheLanesItRefusedAtItsLowMark)
{
    auto group = std::make_shared<LaneGroup>(1000, 400);
    auto lane = std::make_shared<Lane>(group);
    std::atomic<int> relieved{0};
    lane->set_backpressure(1'000'000, 1'000'000, [&] { ++relieved; });
    int paused = 0;
    const auto pause = [&] { ++paused; };

    // Held work of 900 bytes, released one gate at a time.
    std::promise<void> first_gate;
    std::promise<void> second_gate;
    auto first = first_gate.get_future().share();
    auto second = second_gate.get_future().share();
    ASSERT_TRUE(group->admit(500, lane, pause));
    lane->push([first] { first.wait(); }, HandlerKind::received, 500);
    ASSERT_TRUE(group->admit(400, lane, pause));
    lane->push([second] { second.wait(); }, HandlerKind::received, 400);

    EXPECT_FALSE(group->admit(200, lane, pause)) << "900 + 200 is past 1000";
    EXPECT_EQ(paused, 1);
    EXPECT_FALSE(group->admit(1, lane, pause)) << "refused until back at the low mark";
    EXPECT_EQ(relieved, 0);

    first_gate.set_value();  // 400 left: the low mark
    for (int i = 0; i < 200 && relieved == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(relieved, 1);
    EXPECT_TRUE(group->admit(200, lane, pause));
    second_gate.set_value();
    group->wait_idle();
    EXPECT_EQ(group->queued(), 0u);
}

}  // namespace
}  // namespace platform::dplay
