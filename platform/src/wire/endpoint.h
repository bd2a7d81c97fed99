// An IP address and port, IPv4 or IPv6, independent of the socket library.
// IPv4-mapped IPv6 addresses are kept as the IPv4 address they carry, so an
// endpoint compares equal however a dual-stack socket reported it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

class Endpoint {
public:
    Endpoint() = default;

    static Endpoint v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
    static Endpoint v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t scope_id = 0);

    bool is_v4() const { return v4_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t scope_id() const { return scope_id_; }
    // The four bytes of an IPv4 address, or the sixteen of an IPv6 one.
    const std::array<std::uint8_t, 16>& bytes() const { return address_; }
    // An IPv4 address as one number, in host order.
    std::uint32_t v4_value() const
    {
        return std::uint32_t{address_[0]} << 24 | std::uint32_t{address_[1]} << 16 | std::uint32_t{address_[2]} << 8 |
               address_[3];
    }
    bool is_unspecified() const;

    Endpoint with_port(std::uint16_t port) const;
    // Who a connection from here counts as in per-source shares: the IPv4
    // address, or the /64 network of an IPv6 one, which one machine or
    // household typically holds whole. No port.
    Endpoint source() const;
    // The address without the port, as the address objects carry it.
    std::string address_text() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;

private:
    std::array<std::uint8_t, 16> address_{};
    std::uint16_t port_ = 0;
    std::uint32_t scope_id_ = 0;
    bool v4_ = true;
};

// An IPv4 subnet of a local interface.
struct Subnet {
    Endpoint address;        // an IPv4 address of it
    std::uint32_t mask = 0;  // its netmask, host order
    bool contains(const Endpoint& e) const;
};

struct EndpointHash {
    std::size_t operator()(const Endpoint& e) const noexcept;
};

}  // namespace platform::net
