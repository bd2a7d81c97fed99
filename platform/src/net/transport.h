// What a session asks of the network and of the clock, in one place: the
// real one over the process's network pool, or a test's stand-in, so that a
// session's rules can be driven without sockets or waiting.
#pragma once

#include "net/datagram_socket.h"
#include "net/descriptors.h"
#include "net/repeating_timer.h"
#include "net/stream_connection.h"
#include "wire/endpoint.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

class Transport {
public:
    virtual ~Transport() = default;

    virtual Clock::time_point now() const = 0;
    // How many loops carry connections: a host spreads its players over
    // that many shards.
    virtual unsigned loops() const = 0;
    // As StreamListener::open and DatagramSocket::open.
    virtual std::shared_ptr<StreamListener> listen(const Endpoint& local, int& error) = 0;
    virtual std::shared_ptr<DatagramSocket> open_datagram(const Endpoint& local, int& error) = 0;
    virtual std::shared_ptr<RepeatingTimer> repeat(std::chrono::milliseconds period, std::function<void()> tick) = 0;
    // As PendingConnect::start.
    virtual std::shared_ptr<PendingConnect> connect(std::vector<Endpoint> targets, std::optional<Endpoint> local,
                                                    std::chrono::milliseconds per_target,
                                                    std::chrono::milliseconds unacknowledged_limit,
                                                    PendingConnect::Done done) = 0;
    // Every address `host` names (a name or numeric text), each with `port`;
    // empty when it names none. May block on the system's resolver.
    virtual std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port) = 0;
    // As raise_descriptor_limit and datagram_port_may_be_held.
    virtual DescriptorBudget raise_descriptor_limit() = 0;
    virtual bool datagram_port_may_be_held(const Endpoint& at) = 0;
};

// Real sockets on the process's network pool, and the steady clock.
Transport& system_transport();

}  // namespace platform::net
