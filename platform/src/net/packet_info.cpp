#include "net/packet_info.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace platform::net {
namespace {

std::array<std::uint8_t, 16> v4_mapped(const Endpoint& e)
{
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    std::memcpy(&mapped[12], e.bytes().data(), 4);
    return mapped;
}

}  // namespace

void ask_packet_info(int fd, bool v6_socket)
{
    const int on = 1;
    if (v6_socket) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

socklen_t to_sockaddr(const Endpoint& to, bool v6_socket, sockaddr_storage& out)
{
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

void send_from(const LocalAddress& from, bool v6_socket, unsigned char* control, msghdr& msg)
{
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (v6_socket) {
        // A v4-mapped source works for IPv4 replies on a dual-stack socket.
        in6_pktinfo info{};
        const std::array<std::uint8_t, 16> source = from.address.is_v4() ? v4_mapped(from.address) : from.address.bytes();
        std::memcpy(&info.ipi6_addr, source.data(), 16);
        info.ipi6_ifindex = from.interface_index;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        msg.msg_controllen = CMSG_SPACE(sizeof info);
        return;
    }
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, from.address.bytes().data(), 4);
    info.ipi_ifindex = static_cast<int>(from.interface_index);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
}

std::optional<LocalAddress> received_at(msghdr& msg)
{
    std::optional<LocalAddress> v6;
    std::optional<LocalAddress> v4;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            std::array<std::uint8_t, 16> a;
            std::memcpy(a.data(), &info.ipi6_addr, 16);
            v6 = LocalAddress{Endpoint::v6(a, 0), info.ipi6_ifindex};
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            std::array<std::uint8_t, 4> a;
            std::memcpy(a.data(), &info.ipi_spec_dst, 4);
            v4 = LocalAddress{Endpoint::v4(a, 0), static_cast<std::uint32_t>(info.ipi_ifindex)};
        }
    }
    return v4 ? v4 : v6;
}

}  // namespace platform::net
