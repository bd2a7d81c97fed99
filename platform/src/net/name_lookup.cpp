/*
 * Resolves a host name into endpoints by asking getaddrinfo for both address families and copying
 * each result, with the caller's port, into a list in the resolver's own order.
 */
#include "net/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::net {

std::vector<Endpoint> resolve_host(const std::string& host, std::uint16_t port)
{
    std::vector<Endpoint> out;
    if (host.empty()) {
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With no socket type given, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return out;
    }
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        Endpoint e;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            std::array<std::uint8_t, 4> a;
            std::memcpy(a.data(), &sin->sin_addr, 4);
            e = Endpoint::v4(a, port);
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            std::array<std::uint8_t, 16> a;
            std::memcpy(a.data(), &sin6->sin6_addr, 16);
            // The scope id is kept because a link-local address such as fe80::1 means nothing
            // without its interface.
            e = Endpoint::v6(a, port, sin6->sin6_scope_id);
        } else {
            continue;
        }
        // Equal endpoints are kept once, at their first place, so the resolver's order of
        // preference stands.
        if (std::find(out.begin(), out.end(), e) == out.end()) {
            out.push_back(e);
        }
    }
    freeaddrinfo(found);
    return out;
}

}  // namespace platform::net
