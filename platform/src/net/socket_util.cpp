/*
 * Converts endpoints to and from Asio addresses and the kernel's socket addresses, and tests
 * whether IPv6 can be used. The kernel's structures hold ports in network byte order, so those
 * conversions swap them, while Asio's take them as they are. An IPv6 socket is given IPv4 targets
 * in mapped form, built by v4_mapped.
 */
#include "net/socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace platform::net {

asio::ip::address to_asio_address(const Endpoint& e)
{
    if (e.is_v4()) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), e.bytes().data(), 4);
        return asio::ip::address_v4(b);
    }
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), e.bytes().data(), 16);
    return asio::ip::address_v6(b, e.scope_id());
}

Endpoint from_asio(const asio::ip::address& address, unsigned short port)
{
    if (address.is_v4()) {
        return Endpoint::v4(address.to_v4().to_bytes(), port);
    }
    const auto v6 = address.to_v6();
    return Endpoint::v6(v6.to_bytes(), port, static_cast<std::uint32_t>(v6.scope_id()));
}

Endpoint from_sockaddr(const sockaddr_storage& storage)
{
    if (storage.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(storage);
        std::array<std::uint8_t, 4> a;
        std::memcpy(a.data(), &sin.sin_addr, 4);
        return Endpoint::v4(a, ntohs(sin.sin_port));
    }
    // Any family other than AF_INET is read as IPv6, so the caller must pass only an address of
    // these two.
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), &sin6.sin6_addr, 16);
    return Endpoint::v6(a, ntohs(sin6.sin6_port), sin6.sin6_scope_id);
}

std::array<std::uint8_t, 16> v4_mapped(const Endpoint& e)
{
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    std::memcpy(&mapped[12], e.bytes().data(), 4);
    return mapped;
}

socklen_t to_sockaddr(const Endpoint& to, bool v6_socket, sockaddr_storage& out)
{
    // Clearing everything first leaves the flow label, and the scope id of a mapped address, at
    // zero.
    out = {};
    if (v6_socket) {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(to.port());
        if (to.is_v4()) {
            const auto mapped = v4_mapped(to);
            std::memcpy(&sin6.sin6_addr, mapped.data(), 16);
        } else {
            std::memcpy(&sin6.sin6_addr, to.bytes().data(), 16);
            sin6.sin6_scope_id = to.scope_id();
        }
        // The length is that of the family's own structure, not of the larger storage, as the
        // socket calls expect.
        return sizeof(sockaddr_in6);
    }
    if (!to.is_v4()) {
        return 0;
    }
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(to.port());
    std::memcpy(&sin.sin_addr, to.bytes().data(), 4);
    return sizeof(sockaddr_in);
}

bool ipv6_available()
{
    // Asked each time: a namespace or a machine may have IPv6 turned off.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The address and port stay zero, so the bind asks for any free port and cannot fail because a
    // particular one is taken. IPv6 counts as available only if both the socket and the bind
    // succeed.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ::close(fd);
    return ok;
}

}  // namespace platform::net
