// Which discovery queries a host answers: a valid query for its own
// application, while hosting, with room in the queue for the handler and
// within the rate limits. Checked in that order; each refusal has its own
// drop reason. When the answers' total is spent (a flood, most likely from
// forged sources), a query without a good cookie gets a retry with one
// instead, and one that brings it back is answered from a total of its own:
// a real client is answered whatever the flood, and nothing more is sent
// towards a forged source than the small retries.
#pragma once

#include "dplay/hosted_session.h"
#include "dplay/rate_limiter.h"
#include "dplay/source_cookies.h"
#include "net/drop_counters.h"
#include "net/endpoint.h"
#include "net/wire.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <variant>

namespace platform::dplay {

class DiscoveryAnswers {
public:
    // The answer `bytes` from `from` would get, or why it gets none. A query
    // taken waits for the handler until settled() is called for it.
    std::variant<net::Drop, net::wire::EnumResponse, net::wire::EnumRetry> take(
        std::span<const std::byte> bytes, const net::Endpoint& from, std::chrono::steady_clock::time_point now,
        const HostedSession* session);
    void settled() { --queued_; }

private:
    std::size_t queued_ = 0;
    RateLimiter limiter_;
    SourceCookies cookies_;
};

// True when no port of the host port range but `own_port` may be held at
// `address` on this machine: an answer from there can say that no other
// host will answer from that address.
bool alone_in_port_range(const net::Endpoint& address, std::uint16_t own_port);

// The same, asked of the kernel at most once per `fresh_for` for the last
// address asked: its fifteen binds were most of what an answer cost. A host
// that starts within that time is seen a little later, as one that starts
// just after an answer is.
class AloneProbe {
public:
    static constexpr std::chrono::milliseconds fresh_for{250};
    bool alone(const net::Endpoint& address, std::uint16_t own_port, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    net::Endpoint address_;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point asked_{};
    bool alone_ = false;
    bool known_ = false;
};

}  // namespace platform::dplay
