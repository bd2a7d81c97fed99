// Which answers one EnumHosts call takes. An answer is taken only if it
// answers a query of this enumeration, from where that query went, for the
// application asked for, naming the port it came from, while the call has
// not returned and within its share; each refusal has its own drop reason.
// Plain data, no lock: its enumeration (session/enumeration.h) holds one.
#pragma once

#include "dplay/machines/enum_schedule.h"
#include "dplay/machines/session_drops.h"
#include "wire/endpoint.h"
#include "wire/wire.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace platform::dplay {

class EnumAnswers {
public:
    using Clock = std::chrono::steady_clock;
    // An answer taken, with its round trip.
    using Taken = std::pair<net::wire::EnumResponse, std::chrono::milliseconds>;
    // What came: an answer taken, a busy host's retry, or why neither is.
    using Verdict = std::variant<SessionDrop, Taken, net::wire::EnumRetry>;

    // Asked at a broadcast address when `broadcast`: the answers come from
    // the hosts' own addresses, so any address of the subnets `reached` (those
    // of the interfaces the query went out on) at a port asked may answer.
    EnumAnswers(net::wire::Guid application, std::vector<net::Endpoint> targets, bool broadcast,
                std::vector<net::Subnet> reached = {});

    const std::vector<net::Endpoint>& targets() const { return targets_; }
    const net::wire::Guid& application() const { return application_; }
    bool broadcast() const { return broadcast_; }

    // A query is about to go out under `nonce`.
    void sent(std::uint64_t nonce, Clock::time_point at);

    // What `bytes` from `from` is. A retry (whose cookie goes with every
    // query to `from` from now on) passes the same checks of source and
    // nonce.
    Verdict take(std::span<const std::byte> bytes, const net::Endpoint& from, Clock::time_point now);
    // The cookie `to` gave, if any.
    std::optional<net::wire::Cookie> cookie_for(const net::Endpoint& to) const;
    // Where cookies came from that no query of a round goes to by itself:
    // hosts that answered a broadcast.
    std::vector<net::Endpoint> cookie_holders_beyond_targets() const;
    // Whether the query may go to `to` again at once, with its cookie: once
    // a round, so that retries cannot make this side send more than they do.
    bool resend_now(const net::Endpoint& to);

    // Every address asked has said all it can: each answered from every
    // port asked there, or said in an answer from the first port asked
    // there that no other port of the range is held there (a host that is
    // alone holds the first port; anyone else saying so may be lying to cut
    // the enumeration short). Never for a broadcast, whose answerers cannot
    // be known.
    bool complete() const;
    // The first answer taken, if one has been.
    std::optional<FirstAnswer> first_answer() const { return first_; }

    // The call has returned: no more answers are taken.
    void close() { open_ = false; }

private:
    struct Query {
        std::uint64_t nonce;
        Clock::time_point sent;
    };

    bool answers_from(const net::Endpoint& from) const;
    Verdict take_retry(const net::wire::EnumRetry& retry, const net::Endpoint& from);
    void note_answer(const net::Endpoint& from, bool alone_here);

    const net::wire::Guid application_;
    const std::vector<net::Endpoint> targets_;
    const bool broadcast_;
    const std::vector<net::Subnet> reached_;

    // The distinct addresses of targets_, and for each target the index of
    // its address.
    std::vector<net::Endpoint> addresses_;
    std::vector<std::size_t> address_of_;
    std::vector<std::uint16_t> first_port_;  // per address

    std::vector<bool> answered_;  // per target
    std::vector<bool> alone_;     // per address
    std::size_t settled_addresses_ = 0;
    std::vector<Query> queries_;
    bool open_ = true;
    std::size_t taken_ = 0;
    std::optional<FirstAnswer> first_;
    std::vector<std::pair<net::Endpoint, net::wire::Cookie>> cookies_;
    std::vector<net::Endpoint> resent_this_round_;
};

}  // namespace platform::dplay
