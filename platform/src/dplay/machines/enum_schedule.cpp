/*
 * Works out, from the times passed in, whether an enumeration should send a round, wait or return.
 * next() changes nothing, so the caller has to report each round through sent_round(); until it
 * does, next() keeps asking for the same one.
 */
#include "dplay/machines/enum_schedule.h"

#include <algorithm>

namespace platform::dplay {

using Clock = EnumSchedule::Clock;

namespace {

EnumSchedule::Next at(Clock::time_point when, Clock::time_point now)
{
    if (now >= when) {
        return {EnumSchedule::Action::send_round, now};
    }
    return {EnumSchedule::Action::wait, when};
}

}  // namespace

void EnumSchedule::sent_round(Clock::time_point when)
{
    ++rounds_sent_;
    last_round_ = when;
    // Equality, not at least: the extra rounds of a patient call must not move the end of the
    // window.
    if (rounds_sent_ == plan_.rounds) {
        window_end_ = when + plan_.wait_last;
    }
}

EnumSchedule::Next EnumSchedule::next(Clock::time_point now, bool complete,
                                      const std::optional<FirstAnswer>& first) const
{
    if (complete) {
        return {Action::done, now};
    }
    if (rounds_sent_ == 0) {
        return {Action::send_round, now};
    }
    if (rounds_sent_ < plan_.rounds) {
        return at(last_round_ + plan_.interval, now);
    }
    if (now < window_end_) {
        return {Action::wait, window_end_};
    }
    // The caller's window is over.
    if (!plan_.patient || (first && first->at <= window_end_)) {
        return {Action::done, now};
    }
    if (first) {
        // A round trip of 120 ms gives a wait of 240 ms; 10 ms is raised to 50, and 800 ms is cut
        // from 1600 to 1000.
        const auto settle = std::clamp<std::chrono::milliseconds>(first->round_trip * settle_round_trips,
                                                                  min_settle, max_settle);
        const Clock::time_point settled = first->at + settle;
        return now >= settled ? Next{Action::done, now} : Next{Action::wait, settled};
    }
    const Clock::time_point limit = start_ + patient_limit;
    if (now >= limit) {
        return {Action::done, now};
    }
    const Clock::time_point next_round = last_round_ + patient_round_interval;
    // With the last round at 3600 ms after the start, the next would fall at 4100, past the limit
    // of 4000, so the call just waits out the rest.
    if (next_round >= limit) {
        return {Action::wait, limit};
    }
    return at(next_round, now);
}

}  // namespace platform::dplay
