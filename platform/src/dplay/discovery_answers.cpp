/*
 * Turns a received query into an answer, a retry or a drop reason, and finds out whether another
 * host may be on the same machine. Only an answer takes a place in the queue, which the caller
 * gives back with settled(). take() uses no lock of its own, while the probe guards its remembered
 * result with a mutex.
 */
#include "dplay/discovery_answers.h"

#include "dplay/session_timing.h"
#include "net/datagram_socket.h"

namespace platform::dplay {

namespace wire = net::wire;
using net::Drop;

std::variant<Drop, wire::EnumResponse, wire::EnumRetry> DiscoveryAnswers::take(
    std::span<const std::byte> bytes, const net::Endpoint& from, std::chrono::steady_clock::time_point now,
    const HostedSession* session)
{
    const wire::DecodedDatagram decoded = wire::decode_datagram(bytes);
    if (decoded.check != wire::Check::ok || decoded.type != wire::DatagramType::enum_query) {
        return Drop::query_malformed;
    }
    if (session == nullptr) {
        return Drop::query_not_hosting;
    }
    if (!(decoded.query.application == session->application)) {
        return Drop::query_other_application;
    }
    // With a limit of 64 and a share of 8, queries without a valid cookie are refused from 56
    // queued on, verified ones from 64.
    const bool verified = decoded.query.cookie && cookies_.valid(*decoded.query.cookie, from, now);
    // A few places in the queue are kept for queries from real sources.
    if (queued_ >= max_queued_enum_queries || (!verified && queued_ >= max_queued_enum_queries - verified_queue_share)) {
        return Drop::query_queue_full;
    }
    if (verified) {
        if (!limiter_.allow(from, now, RateLimiter::Total::verified)) {
            return Drop::query_rate_limited;
        }
    } else if (!limiter_.allow(from, now, RateLimiter::Total::answers)) {
        if (!limiter_.allow(from, now, RateLimiter::Total::retries)) {
            return Drop::query_rate_limited;
        }
        net::count_drop(Drop::query_retried);
        // Returned before queued_ is raised, so settled() must not be called for a retry.
        return wire::EnumRetry{decoded.query.nonce, cookies_.make(from, now)};
    }
    ++queued_;
    wire::EnumResponse response;
    response.nonce = decoded.query.nonce;
    response.instance = session->instance;
    response.application = session->application;
    response.session_flags = session->flags;
    response.max_players = session->max_players;
    response.session_port = session->port;
    response.session_name = session->name;
    return response;
}

bool AloneProbe::alone(const net::Endpoint& address, std::uint16_t own_port, std::chrono::steady_clock::time_point now)
{
    {
        std::lock_guard lock(mutex_);
        if (known_ && address_ == address && port_ == own_port && now - asked_ < fresh_for) {
            return alone_;
        }
    }
    // Asked without the lock, so a slow probe does not block other callers. Two may probe at once,
    // and the later result stays.
    const bool alone = alone_in_port_range(address, own_port);
    std::lock_guard lock(mutex_);
    address_ = address;
    port_ = own_port;
    asked_ = now;
    alone_ = alone;
    known_ = true;
    return alone;
}

bool alone_in_port_range(const net::Endpoint& address, std::uint16_t own_port)
{
    const PortRange range = host_port_range();
    for (unsigned i = 0; i < range.count; ++i) {
        const auto port = static_cast<std::uint16_t>(range.first + i);
        // The host's own port is skipped because the host itself holds it.
        if (port != own_port && net::datagram_port_may_be_held(address.with_port(port))) {
            return false;
        }
    }
    return true;
}

}  // namespace platform::dplay
