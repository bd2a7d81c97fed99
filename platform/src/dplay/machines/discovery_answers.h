// Which discovery queries a host answers: a valid query for its own
// application, while hosting, with room in the queue for the handler and
// within the rate limits. Checked in that order; each refusal has its own
// drop reason. When the answers' total is spent (a flood, most likely from
// forged sources), a query without a good cookie gets a retry with one
// instead, and one that brings it back is answered from a total of its own:
// a real client is answered whatever the flood, and nothing more is sent
// towards a forged source than the small retries. A query sent to a
// broadcast address reaches every host there at once, so it always gets a
// retry unless it brings a good cookie: however many hosts it reaches,
// each sends a twentieth of its size towards its source.
#pragma once

#include "dplay/machines/hosted_session.h"
#include "dplay/machines/rate_limiter.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/source_cookies.h"
#include "wire/endpoint.h"
#include "wire/wire.h"

#include <chrono>
#include <cstddef>
#include <span>
#include <variant>

namespace platform::dplay {

class DiscoveryAnswers {
public:
    // The answer `bytes` from `from` (sent to a broadcast address when
    // `to_broadcast`) would get, or why it gets none. A query taken waits for
    // the handler until settled() is called for it.
    std::variant<SessionDrop, net::wire::EnumResponse, net::wire::EnumRetry> take(
        std::span<const std::byte> bytes, const net::Endpoint& from, bool to_broadcast,
        std::chrono::steady_clock::time_point now, const HostedSession* session);
    void settled() { --queued_; }

private:
    // A retry to `from`, within the retries' limits, counted as `why`.
    std::variant<SessionDrop, net::wire::EnumResponse, net::wire::EnumRetry> retry(
        std::uint64_t nonce, const net::Endpoint& from, std::chrono::steady_clock::time_point now, SessionDrop why);

    std::size_t queued_ = 0;
    RateLimiter limiter_;
    SourceCookies cookies_;
};

}  // namespace platform::dplay
