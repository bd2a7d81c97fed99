// A UDP socket for discovery. Datagrams are handed to the callback on a
// thread of the pool, one at a time; a reply goes out from the local address the
// datagram it answers was sent to, so a host with several addresses answers
// from the one its client asked (from the receiving interface's own address
// when it was sent to a broadcast address).
#pragma once

#include "net/io_engine.h"
#include "net/local_address.h"
#include "wire/endpoint.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::net {

struct Datagram {
    std::span<const std::byte> bytes;
    Endpoint from;
    std::optional<LocalAddress> to;
    // Sent to a broadcast (or multicast) address, not to this machine's own:
    // every host listening there has it too.
    bool to_broadcast = false;
};

class DatagramSocket {
public:
    using OnDatagram = std::function<void(const Datagram&)>;

    // Binds `local` (an unspecified address binds every local address, IPv6
    // and IPv4 alike where the machine has IPv6). Never shares a port with
    // another socket. Null with `error` set (an errno value) on failure.
    static std::shared_ptr<DatagramSocket> open(IoEngine& engine, const Endpoint& local, int& error);

    virtual ~DatagramSocket() = default;

    virtual void start(OnDatagram on_datagram) = 0;
    // Best effort, as UDP is: false when the datagram could not be handed
    // to the kernel.
    virtual bool send_to(std::span<const std::byte> bytes, const Endpoint& to,
                         const std::optional<LocalAddress>& from = std::nullopt) = 0;
    // Sends to a broadcast address (is_broadcast_address) once on each local
    // interface it reaches, from that interface's address: 255.255.255.255
    // on every IPv4 interface that broadcasts, a subnet's broadcast address
    // on the interfaces of that subnet. False when no interface took it.
    // Only this call broadcasts: send_to to a broadcast address fails.
    virtual bool send_broadcast(std::span<const std::byte> bytes, const Endpoint& to) = 0;
    virtual Endpoint local_endpoint() const = 0;
    // When it returns, no callback runs and none will start.
    virtual void close() = 0;
};

// False only when a datagram socket could be bound at `at` just now: no
// socket of this machine holds that port there. Any other outcome, the port
// taken or the bind refused for another reason, is true: the port may be in
// use.
bool datagram_port_may_be_held(const Endpoint& at);

// 255.255.255.255, or the broadcast address of a subnet of a local IPv4
// interface; the port is not looked at.
bool is_broadcast_address(const Endpoint& address);

// The subnets of the interfaces send_broadcast(…, to) goes out on: where
// the answers to a broadcast may come from.
std::vector<Subnet> broadcast_subnets(const Endpoint& to);

}  // namespace platform::net
