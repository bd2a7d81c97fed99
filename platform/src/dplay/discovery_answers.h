// Which discovery queries a host answers: a valid query for its own
// application, while hosting, with room in the queue for the handler and
// within the rate limits. Checked in that order; each refusal has its own
// drop reason.
#pragma once

#include "dplay/admission.h"
#include "dplay/rate_limiter.h"
#include "net/drop_counters.h"
#include "net/endpoint.h"
#include "net/wire.h"

#include <chrono>
#include <cstddef>
#include <span>
#include <variant>

namespace platform::dplay {

class DiscoveryAnswers {
public:
    // The answer `bytes` from `from` would get, or why it gets none. A query
    // taken waits for the handler until settled() is called for it.
    std::variant<net::Drop, net::wire::EnumResponse> take(std::span<const std::byte> bytes, const net::Endpoint& from,
                                                          std::chrono::steady_clock::time_point now,
                                                          const HostedSession* session);
    void settled() { --queued_; }

private:
    std::size_t queued_ = 0;
    RateLimiter limiter_;
};

// True when no port of the host port range but `own_port` may be held at
// `address` on this machine: an answer from there can say that no other
// host will answer from that address.
bool alone_in_port_range(const net::Endpoint& address, std::uint16_t own_port);

}  // namespace platform::dplay
