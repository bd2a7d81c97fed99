// When one EnumHosts call sends its rounds of queries and when it returns.
// Nothing here touches a socket, a thread or a clock: time comes in as
// arguments, so the whole timetable is tested as a table.
//
// The caller's rounds go out `interval` apart and the call waits
// `wait_last` after the last, unless every address asked has said all it
// can. A caller that left the time-out to the layer (`patient`) is one that
// wants hosts found, however far: if nothing has answered by the end of
// that window, further rounds go out every patient_round_interval until an
// answer comes or patient_limit has passed since the first round, and once
// one comes the call waits settle_round_trips of its round trip for the
// others (hosts that far away answer about as late).
#pragma once

#include <dplay8.h>

#include <chrono>
#include <optional>

namespace platform::dplay {

inline constexpr std::chrono::milliseconds patient_round_interval{500};
inline constexpr std::chrono::milliseconds patient_limit{4000};
inline constexpr int settle_round_trips = 2;
inline constexpr std::chrono::milliseconds min_settle{50};
inline constexpr std::chrono::milliseconds max_settle{1000};

struct EnumPlan {
    DWORD rounds = 1;
    std::chrono::milliseconds interval{};
    std::chrono::milliseconds wait_last{};
    bool patient = false;
};

// The first answer taken: when it came, and its round trip.
struct FirstAnswer {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds round_trip{};
};

class EnumSchedule {
public:
    using Clock = std::chrono::steady_clock;

    enum class Action {
        send_round,  // now
        wait,        // until `until`, or until an answer comes
        done,        // return
    };
    struct Next {
        Action action = Action::done;
        Clock::time_point until{};
    };

    EnumSchedule(const EnumPlan& plan, Clock::time_point start) : plan_(plan), start_(start) {}

    // What to do at `now`: `complete` when every address asked has said all
    // it can.
    Next next(Clock::time_point now, bool complete, const std::optional<FirstAnswer>& first) const;
    void sent_round(Clock::time_point at);

    DWORD rounds_sent() const { return rounds_sent_; }

private:
    EnumPlan plan_;
    Clock::time_point start_;
    DWORD rounds_sent_ = 0;
    Clock::time_point last_round_{};
    // When the caller's own rounds and wait are over: set with its last round.
    Clock::time_point window_end_{};
};

}  // namespace platform::dplay
