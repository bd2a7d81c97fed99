// Why the session dropped a query, an answer, a frame or a connection: one
// process-wide counter per reason, as the transport keeps its own
// (wire/drop_counters.h), never printed, read by tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::dplay {

enum class SessionDrop : std::size_t {
    // Discovery, host side: a query not answered.
    query_malformed,        // header, type or size check failed
    query_other_application,
    query_not_hosting,
    query_queue_full,       // too many already waiting for the handler
    query_rate_limited,
    query_retried,          // busy: a retry with a cookie went out instead of an answer
    query_broadcast_retried, // to a broadcast address without a good cookie: a retry went out instead
    // Discovery, client side: an answer not handed to the handler.
    answer_malformed,
    answer_other_application,
    answer_unknown_source,  // not from an address and port a query went to
    answer_port_mismatch,   // names a session port other than its source's
    answer_unknown_nonce,   // to no query of this enumeration
    answer_after_end,       // the enumeration has returned
    answer_over_limit,      // the enumeration has handed out its share
    // Session connections.
    body_malformed,         // a frame whose header passed: its body failed its content checks
    frame_out_of_state,     // valid, but not allowed in the connection's state
    silent,                 // nothing heard for the silence timeout
    handshake_timed_out,    // never asked to join
    handshake_evicted,      // oldest waiting when the table was full
    handshake_source_share, // oldest of a source that holds its whole share
    over_capacity,          // accepted with every connection slot taken
    handshake_unopened,     // a join's first message not made for this host's key (and password)
    // The joining side.
    reply_unopened,         // a join's reply not from the host whose key the answer gave
    player_ousted,          // the machine full: its slot went to a newcomer from an address below its share
    count_,
};

void count_drop(SessionDrop reason);
std::uint64_t drops(SessionDrop reason);

}  // namespace platform::dplay
