// The budget for frames taken in before they were whole: who is pushed out
// when, and that what leaves stops counting.
#include "wire/drop_counters.h"
#include "net/unfinished_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace platform::net {
namespace {

struct Connection final : UnfinishedFrames::Holder {
    Connection(std::string called, std::vector<std::string>& evictions) : name(std::move(called)), out(evictions) {}
    std::function<void()> pushed_out() override
    {
        return [this] { out.push_back(name); };
    }
    std::string name;
    std::vector<std::string>& out;
};

TEST(UnfinishedFrames, PastTheBudgetTheLongestWaitingGoFirstAndNeverTheNewcomer)
{
    std::vector<std::string> out;
    UnfinishedFrames frames(100);
    Connection a("a", out), b("b", out), c("c", out), d("d", out);
    frames.hold(a, 40);
    frames.hold(b, 30);
    frames.hold(c, 30);
    EXPECT_TRUE(out.empty()) << "at the budget, not past it";
    EXPECT_EQ(frames.held(), 100u);

    const auto before = drops(Drop::frame_unfinished);
    frames.hold(d, 50);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(frames.held(), 80u);
    EXPECT_EQ(drops(Drop::frame_unfinished) - before, 2u);

    // One frame larger than the rest together: all the others go, not it.
    Connection big("big", out);
    frames.hold(big, 150);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(frames.held(), 150u);
    frames.release(big);
}

TEST(UnfinishedFrames, AFrameHandedOnStopsCountingAndIsNeverPushedOut)
{
    std::vector<std::string> out;
    UnfinishedFrames frames(100);
    Connection a("a", out), b("b", out), c("c", out);
    frames.hold(a, 60);
    frames.hold(a, 60);  // holds one already: nothing more
    frames.hold(b, 30);
    frames.release(a);
    frames.release(a);
    EXPECT_EQ(frames.held(), 30u);
    frames.hold(c, 70);
    EXPECT_TRUE(out.empty());
    // Held again later, it waits behind those before it.
    frames.hold(a, 10);
    EXPECT_EQ(out, (std::vector<std::string>{"b"}));
    EXPECT_EQ(frames.held(), 80u);
    frames.release(c);
    frames.release(a);
    EXPECT_EQ(frames.held(), 0u);
}

}  // namespace
}  // namespace platform::net
