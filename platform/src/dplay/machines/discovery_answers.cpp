/*
 * Judges one discovery query at a time: refuse it, answer it with the hosted session's details, or
 * send a cookie for the asker to bring back. take() settles what the bytes and the session decide
 * before it asks the rate limiter. An answer holds a place in queued_ until settled() frees it,
 * while drops and retries hold none.
 */
#include "dplay/machines/discovery_answers.h"

#include "dplay/machines/session_bounds.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/wire_guid.h"

namespace platform::dplay {

namespace wire = net::wire;

std::variant<SessionDrop, wire::EnumResponse, wire::EnumRetry> DiscoveryAnswers::take(
    std::span<const std::byte> bytes, const net::Endpoint& from, bool to_broadcast,
    std::chrono::steady_clock::time_point now, const HostedSession* session)
{
    const wire::DecodedDatagram decoded = wire::decode_datagram(bytes);
    if (decoded.check != wire::Check::ok || decoded.type != wire::DatagramType::enum_query) {
        return SessionDrop::query_malformed;
    }
    if (session == nullptr) {
        return SessionDrop::query_not_hosting;
    }
    if (!(to_guid(decoded.query.application) == session->application)) {
        return SessionDrop::query_other_application;
    }
    // A missing cookie and one that does not hold for this source and time count alike: the query
    // is unverified, not refused.
    const bool verified = decoded.query.cookie && cookies_.valid(*decoded.query.cookie, from, now);
    // Ahead of the queue check, since a retry takes no place in the queue.
    if (to_broadcast && !verified) {
        return retry(decoded.query.nonce, from, now, SessionDrop::query_broadcast_retried);
    }
    // A few places in the queue are kept for queries from real sources.
    if (queued_ >= max_queued_enum_queries || (!verified && queued_ >= max_queued_enum_queries - verified_queue_share)) {
        return SessionDrop::query_queue_full;
    }
    if (verified) {
        if (!limiter_.allow(from, now, RateLimiter::Total::verified)) {
            return SessionDrop::query_rate_limited;
        }
    } else if (!limiter_.allow(from, now, RateLimiter::Total::answers)) {
        return retry(decoded.query.nonce, from, now, SessionDrop::query_retried);
    }
    // Counted once no refusal can follow: a place taken by a query that is then refused would have
    // no settled() to free it.
    ++queued_;
    wire::EnumResponse response;
    response.nonce = decoded.query.nonce;
    response.instance = to_wire(session->instance);
    response.application = to_wire(session->application);
    response.session_flags = session->flags;
    response.max_players = session->max_players;
    // EnumAnswers::take() refuses an answer whose named port is not the one it was sent from.
    response.session_port = session->port;
    response.session_name = session->name;
    if (session->keys) {
        response.host_key = session->keys->public_key;
    }
    return response;
}

std::variant<SessionDrop, wire::EnumResponse, wire::EnumRetry> DiscoveryAnswers::retry(std::uint64_t nonce,
                                                                               const net::Endpoint& from,
                                                                               std::chrono::steady_clock::time_point now,
                                                                               SessionDrop why)
{
    if (!limiter_.allow(from, now, RateLimiter::Total::retries)) {
        return SessionDrop::query_rate_limited;
    }
    // Counted here because the returned retry has no room for the reason.
    count_drop(why);
    return wire::EnumRetry{nonce, cookies_.make(from, now)};
}

}  // namespace platform::dplay
