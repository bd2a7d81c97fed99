// A client's discovery. Enumeration: one EnumHosts call (or Connect's
// question for a host's key) as it runs: its socket and lane, which answers
// it takes (machines/enum_answers.h, under its lock), and how many of those
// are still with the handler, so that the call returns only once every one
// has been. Discovery: the client session's rounds of them and what it does
// with their answers.
#pragma once

#include "dplay/dispatch/handler_target.h"
#include "dplay/dispatch/lanes.h"
#include "dplay/machines/enum_answers.h"
#include "dplay/machines/enum_schedule.h"
#include "dplay/machines/session_timing.h"
#include "dplay/session/known_hosts.h"
#include "dplay/session/requests.h"
#include "net/datagram_socket.h"
#include "net/transport.h"
#include "wire/endpoint.h"
#include "wire/wire.h"
#include "util/thread_checks.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::dplay {

class Enumeration {
public:
    using Clock = EnumAnswers::Clock;

    Enumeration(net::wire::Guid application, std::vector<net::Endpoint> targets, bool broadcast,
                std::vector<net::Subnet> reached = {});

    const std::vector<net::Endpoint>& targets() const { return answers_.targets(); }
    const net::wire::Guid& application() const { return answers_.application(); }
    bool broadcast() const { return answers_.broadcast(); }

    // As EnumAnswers's, under the lock; an answer taken is with the handler
    // until delivered().
    void sent(std::uint64_t nonce, Clock::time_point at);
    EnumAnswers::Verdict take(std::span<const std::byte> bytes, const net::Endpoint& from, Clock::time_point now);
    std::optional<net::wire::Cookie> cookie_for(const net::Endpoint& to) const;
    std::vector<net::Endpoint> cookie_holders_beyond_targets() const;
    bool resend_now(const net::Endpoint& to);
    bool complete() const;
    std::optional<FirstAnswer> first_answer() const;
    void delivered();

    // Takes no more answers, and returns once the handler has every one it
    // was given.
    void finish();

    // For the socket and lane the caller runs it with.
    std::shared_ptr<net::DatagramSocket> socket;
    net::Endpoint local;
    std::shared_ptr<Lane> lane;
    void* user_context = nullptr;

private:
    mutable util::RankedMutex<util::LockRank::leaf> mutex_;
    util::ConditionFor<decltype(mutex_)> settled_;
    EnumAnswers answers_;
    std::size_t in_flight_ = 0;
};

// The client session's discovery: it sends an enumeration's rounds on their
// timetable (machines/enum_schedule.h), takes its answers, remembers each
// in the session's known hosts, and hands EnumHosts's to the handler on a
// lane of the session's group. Its rounds wait on the session's own lock
// and condition, so whatever wakes the session (Close) wakes them too, and
// so does an answer that may end or change the timetable.
class Discovery {
public:
    using SessionMutex = util::RankedMutex<util::LockRank::core>;
    using SessionCondition = util::ConditionFor<SessionMutex>;
    // Asked under the session's lock; whatever makes it hold notifies the
    // session's condition.
    using Stop = std::function<bool()>;

    // All of these are the session's and outlive this.
    Discovery(net::Transport& transport, const HandlerTarget& target, std::shared_ptr<LaneGroup> group,
              KnownHosts& known, SessionMutex& mutex, SessionCondition& changed, const SessionTiming& timing);

    // EnumHosts's enumeration with its socket open, not yet started: every
    // address `request` names, at its port or at every port of the host
    // range.
    HRESULT open(const EnumRequest& request, std::shared_ptr<Enumeration>& op);
    // Runs `op` as open() made it until it is done or `stop` holds, its
    // answers handed to the handler; true when `stop` ended it. When it
    // returns no answer reaches the handler any more. `owner` is held by
    // its callbacks.
    bool run(const std::shared_ptr<Enumeration>& op, const EnumRequest& request,
             const std::shared_ptr<const void>& owner, const Stop& stop);

    // For a Connect that names no session an answer told of: asks the host
    // at `targets` as EnumHosts would with its default timetable and the
    // time-out left to the layer, so a host slow to answer (busy, or far) is
    // still asked, and takes the first answer for the session asked for,
    // until `stop` holds. No handler hears of it.
    // `error`: the errno value when its socket could not be opened.
    std::optional<KnownHost> look_up_host(const JoinRequest& request, const std::vector<net::Endpoint>& targets,
                                          const net::Endpoint& local, const std::shared_ptr<const void>& owner,
                                          const Stop& stop, int& error);

private:
    void send_round(Enumeration& op, net::Clock::time_point now);
    static void send_query(Enumeration& op, std::uint64_t nonce, const net::wire::Cookie& cookie,
                           const net::Endpoint& to);
    bool run_rounds(Enumeration& op, const EnumPlan& plan, const Stop& stop);
    std::optional<EnumAnswers::Taken> take_answer(Enumeration& op, const net::Datagram& d);
    void enum_answer(const std::shared_ptr<Enumeration>& op, const std::shared_ptr<const void>& owner,
                     const net::Datagram& d);
    void deliver_answer(Enumeration& op, const net::wire::EnumResponse& answer, const net::Endpoint& from,
                        std::chrono::milliseconds latency);

    net::Transport& transport_;
    const HandlerTarget& target_;
    std::shared_ptr<LaneGroup> group_;
    KnownHosts& known_;
    SessionMutex& mutex_;
    SessionCondition& changed_;
    const SessionTiming timing_;
};

}  // namespace platform::dplay
