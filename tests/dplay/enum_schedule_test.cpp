// The timetable of one EnumHosts call without sockets or sleeps: each step
// gives the time, what the call knows (every address settled, its first
// answer) and what the schedule must say, and a round said is sent then.
#include "dplay/machines/enum_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace platform::dplay {
namespace {

using namespace std::chrono_literals;
using Clock = EnumSchedule::Clock;
using Action = EnumSchedule::Action;

const Clock::time_point t0{};
Clock::time_point at(int ms) { return t0 + std::chrono::milliseconds(ms); }

struct Step {
    int now;
    Action action;
    int until = -1;  // for wait
    bool complete = false;
    std::optional<FirstAnswer> first{};
};

FirstAnswer answer(int when, int round_trip) { return {at(when), std::chrono::milliseconds(round_trip)}; }

void run(const char* name, const EnumPlan& plan, const std::vector<Step>& steps)
{
    SCOPED_TRACE(name);
    EnumSchedule schedule(plan, t0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        const EnumSchedule::Next next = schedule.next(at(s.now), s.complete, s.first);
        EXPECT_EQ(next.action, s.action);
        if (s.action == Action::wait) {
            EXPECT_EQ(next.until, at(s.until));
        }
        if (next.action == Action::send_round) {
            schedule.sent_round(at(s.now));
        }
    }
}

const EnumPlan defaults{4, 150ms, 400ms, false};
const EnumPlan patient{4, 150ms, 400ms, true};

TEST(EnumSchedule, TheCallersRoundsAndWaitAreKept)
{
    run("a time-out of the caller's own: over at the end of its window, answered or not", defaults,
        {{0, Action::send_round}, {0, Action::wait, 150}, {150, Action::send_round}, {300, Action::send_round},
         {449, Action::wait, 450}, {450, Action::send_round}, {450, Action::wait, 850}, {850, Action::done}});
    run("every address settled: over at once", patient,
        {{0, Action::send_round}, {4, Action::done, -1, true}});
    run("patient, answered within the window: over at its end, as any other", patient,
        {{0, Action::send_round}, {150, Action::send_round}, {300, Action::send_round}, {450, Action::send_round},
         {460, Action::wait, 850, false, answer(452, 2)}, {850, Action::done, -1, false, answer(452, 2)}});
}

TEST(EnumSchedule, APatientCallThatHeardNothingAsksOnThenWaitsForTheFarHosts)
{
    const Step window[] = {{0, Action::send_round}, {150, Action::send_round}, {300, Action::send_round},
                           {450, Action::send_round}, {850, Action::wait, 950}};
    std::vector<Step> silent(std::begin(window), std::end(window));
    for (int round = 950; round < 4000; round += 500) {
        silent.push_back({round, Action::send_round});
    }
    // The round that would come at 4450 is past the limit: wait that out.
    silent.push_back({3950, Action::wait, 4000});
    silent.push_back({4000, Action::done});
    run("nobody there: a round every 500 ms until 4 s", patient, silent);

    std::vector<Step> far(std::begin(window), std::end(window));
    far.push_back({950, Action::send_round});
    // A host 600 ms away answers the round of 450; others that far are
    // waited for two of its round trips, at most a second.
    far.push_back({1050, Action::wait, 2050, false, answer(1050, 600)});
    far.push_back({2050, Action::done, -1, false, answer(1050, 600)});
    run("a far host answers late: the others get two of its round trips", patient, far);

    std::vector<Step> near(std::begin(window), std::end(window));
    near.push_back({950, Action::send_round});
    near.push_back({953, Action::wait, 1003, false, answer(953, 3)});
    near.push_back({1003, Action::done, -1, false, answer(953, 3)});
    run("an answer after an outage, from near: at least 50 ms for the others", patient, near);
}

}  // namespace
}  // namespace platform::dplay
