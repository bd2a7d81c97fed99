/*
 * Keeps each address in one normal form, so that member-wise equality and the hash agree: an IPv4
 * address fills the first four of the sixteen bytes and leaves the rest zero, with no scope. The
 * methods that derive an endpoint change a copy.
 */
#include "wire/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::net {

Endpoint Endpoint::v4(std::array<std::uint8_t, 4> address, std::uint16_t port)
{
    Endpoint e;
    std::copy(address.begin(), address.end(), e.address_.begin());
    e.port_ = port;
    e.v4_ = true;
    return e;
}

Endpoint Endpoint::v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t scope_id)
{
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), address.begin())) {
        return v4({address[12], address[13], address[14], address[15]}, port);
    }
    Endpoint e;
    e.address_ = address;
    e.port_ = port;
    e.scope_id_ = scope_id;
    e.v4_ = false;
    return e;
}

bool Endpoint::is_unspecified() const
{
    const std::size_t n = v4_ ? 4 : 16;
    return std::all_of(address_.begin(), address_.begin() + n, [](std::uint8_t b) { return b == 0; });
}

Endpoint Endpoint::with_port(std::uint16_t port) const
{
    Endpoint e = *this;
    e.port_ = port;
    return e;
}

bool Subnet::contains(const Endpoint& e) const
{
    return e.is_v4() && address.is_v4() && (e.v4_value() & mask) == (address.v4_value() & mask);
}

std::size_t EndpointHash::operator()(const Endpoint& e) const noexcept
{
    // FNV-1a over what tells endpoints apart.
    std::size_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    for (std::uint8_t b : e.bytes()) {
        mix(b);
    }
    mix(e.port());
    mix(e.scope_id());
    mix(e.is_v4() ? 1 : 0);
    return h;
}

Endpoint Endpoint::source() const
{
    Endpoint e = with_port(0);
    if (!e.v4_) {
        // Clears the lower 64 bits: 2001:db8:1:2::5 becomes 2001:db8:1:2::, as does every other
        // host of that network.
        std::fill(e.address_.begin() + 8, e.address_.end(), std::uint8_t{0});
        e.scope_id_ = 0;
    }
    return e;
}

std::string Endpoint::address_text() const
{
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    inet_ntop(v4_ ? AF_INET : AF_INET6, address_.data(), text, sizeof text);
    std::string out = text;
    if (!v4_ && scope_id_ != 0) {
        char name[IF_NAMESIZE] = {};
        out += '%';
        // An index that no longer names an interface is written as its number, such as fe80::1%2.
        out += if_indextoname(scope_id_, name) != nullptr ? std::string(name) : std::to_string(scope_id_);
    }
    return out;
}

}  // namespace platform::net
