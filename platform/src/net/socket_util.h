// Conversions between endpoints and socket addresses, for the transport.
#pragma once

#include "wire/endpoint.h"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include <array>
#include <cstdint>

namespace platform::net {

asio::ip::address to_asio_address(const Endpoint& e);
Endpoint from_asio(const asio::ip::address& address, unsigned short port);

template <class Protocol>
typename Protocol::endpoint to_asio(const Endpoint& e)
{
    return typename Protocol::endpoint(to_asio_address(e), e.port());
}

template <class AsioEndpoint>
Endpoint from_asio(const AsioEndpoint& e)
{
    return from_asio(e.address(), e.port());
}

Endpoint from_sockaddr(const sockaddr_storage& storage);
// `to` as a socket of the family takes it (IPv4 mapped on a dual-stack
// socket); 0 where it cannot go (IPv6 on an IPv4 socket).
socklen_t to_sockaddr(const Endpoint& to, bool v6_socket, sockaddr_storage& out);

// The IPv4-mapped IPv6 form of an IPv4 address.
std::array<std::uint8_t, 16> v4_mapped(const Endpoint& e);

// Where a socket bound to the unspecified address should go: IPv6 with
// IPv4 mapped in when the machine can, IPv4 otherwise.
bool ipv6_available();

}  // namespace platform::net
