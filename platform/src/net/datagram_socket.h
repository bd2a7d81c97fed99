// A UDP socket for discovery. Datagrams are handed to the callback on a
// thread of the pool, one at a time; a reply goes out from the local address the
// datagram it answers was sent to, so a host with several addresses answers
// from the one its client asked.
#pragma once

#include "net/endpoint.h"
#include "net/io_engine.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace platform::net {

struct LocalAddress {
    Endpoint address;
    std::uint32_t interface_index = 0;
};

struct Datagram {
    std::span<const std::byte> bytes;
    Endpoint from;
    std::optional<LocalAddress> to;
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
    virtual Endpoint local_endpoint() const = 0;
    // When it returns, no callback runs and none will start.
    virtual void close() = 0;
};

}  // namespace platform::net
