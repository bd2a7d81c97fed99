// One EnumHosts call: where its queries went, which answers it takes, and
// how many of those are still with the handler. An answer is taken only if
// it answers a query of this enumeration, from where that query went, for
// the application asked for, naming the port it came from, while the call
// has not returned and within its share; each refusal has its own drop
// reason.
#pragma once

#include "dplay/dispatch/lanes.h"
#include "dplay/machines/enum_schedule.h"
#include "dplay/machines/session_drops.h"
#include "net/datagram_socket.h"
#include "net/endpoint.h"
#include "net/wire.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace platform::dplay {

class Enumeration {
public:
    using Clock = std::chrono::steady_clock;

    // Asked at a broadcast address when `broadcast`: the answers come from
    // the hosts' own addresses, so any address of the subnets `reached` (those
    // of the interfaces the query went out on) at a port asked may answer.
    Enumeration(GUID application, std::vector<net::Endpoint> targets, bool broadcast,
                std::vector<net::Subnet> reached = {});

    const std::vector<net::Endpoint>& targets() const { return targets_; }
    const GUID& application() const { return application_; }
    bool broadcast() const { return broadcast_; }

    // A query is about to go out under `nonce`.
    void sent(std::uint64_t nonce, Clock::time_point at);

    // The answer in `bytes` from `from` with its round trip, a busy host's
    // retry (whose cookie goes with every query to `from` from now on), or
    // why neither is taken. An answer taken is with the handler until
    // delivered(). A retry passes the same checks of source and nonce.
    std::variant<Drop, std::pair<net::wire::EnumResponse, std::chrono::milliseconds>, net::wire::EnumRetry>
    take(std::span<const std::byte> bytes, const net::Endpoint& from, Clock::time_point now);
    // The cookie `to` gave, if any.
    std::optional<net::wire::Cookie> cookie_for(const net::Endpoint& to) const;
    // Where cookies came from that no query of a round goes to by itself:
    // hosts that answered a broadcast.
    std::vector<net::Endpoint> cookie_holders_beyond_targets() const;
    // Whether the query may go to `to` again at once, with its cookie: once
    // a round, so that retries cannot make this side send more than they do.
    bool resend_now(const net::Endpoint& to);
    void delivered();

    // Every address asked has said all it can: each answered from every
    // port asked there, or said in an answer from the first port asked
    // there that no other port of the range is held there (a host that is
    // alone holds the first port; anyone else saying so may be lying to cut
    // the enumeration short). Never for a broadcast, whose answerers cannot
    // be known.
    bool complete() const;
    // The first answer taken, if one has been.
    std::optional<FirstAnswer> first_answer() const;

    // Takes no more answers, and returns once the handler has every one it
    // was given.
    void finish();

    // For the socket and lane the caller runs it with.
    std::shared_ptr<net::DatagramSocket> socket;
    net::Endpoint local;
    std::shared_ptr<Lane> lane;
    void* user_context = nullptr;

private:
    struct Query {
        std::uint64_t nonce;
        Clock::time_point sent;
    };

    bool answers_from(const net::Endpoint& from) const;
    std::variant<Drop, std::pair<net::wire::EnumResponse, std::chrono::milliseconds>, net::wire::EnumRetry>
    take_retry(const net::wire::EnumRetry& retry, const net::Endpoint& from);
    // Under mutex_.
    void note_answer(const net::Endpoint& from, bool alone_here);

    const GUID application_;
    const std::vector<net::Endpoint> targets_;
    const bool broadcast_;
    const std::vector<net::Subnet> reached_;

    // The distinct addresses of targets_, and for each target the index of
    // its address.
    std::vector<net::Endpoint> addresses_;
    std::vector<std::size_t> address_of_;
    std::vector<std::uint16_t> first_port_;  // per address

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::vector<bool> answered_;  // per target
    std::vector<bool> alone_;     // per address
    std::size_t settled_addresses_ = 0;
    std::vector<Query> queries_;
    bool open_ = true;
    std::size_t in_flight_ = 0;
    std::size_t delivered_ = 0;
    std::optional<FirstAnswer> first_;
    std::vector<std::pair<net::Endpoint, net::wire::Cookie>> cookies_;
    std::vector<net::Endpoint> resent_this_round_;
};

}  // namespace platform::dplay
