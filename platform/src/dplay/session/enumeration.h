// One EnumHosts call as it runs: its socket and lane, which answers it takes
// (machines/enum_answers.h, under its lock), and how many of those are still
// with the handler, so that the call returns only once every one has been.
#pragma once

#include "dplay/dispatch/lanes.h"
#include "dplay/machines/enum_answers.h"
#include "net/datagram_socket.h"
#include "wire/endpoint.h"
#include "wire/wire.h"
#include "util/thread_checks.h"

#include <condition_variable>
#include <cstdint>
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

}  // namespace platform::dplay
