/*
 * Lets a datagram socket learn which local address a datagram reached and answer from that
 * address. ask_packet_info must come first on the socket; received_at then reads the control data
 * of a received message, and the address it gives can be passed to send_from, which writes the
 * control data for the reply. With no packet information in the message, received_at leaves the
 * address empty.
 */
#include "net/packet_info.h"

#include "net/socket_util.h"

#include <array>
#include <cstring>

namespace platform::net {

void ask_packet_info(int fd, bool v6_socket)
{
    const int on = 1;
    if (v6_socket) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

void send_from(const LocalAddress& from, bool v6_socket, unsigned char* control, msghdr& msg)
{
    // The message only points at the buffer, so `control` must stay alive until the message has
    // been sent.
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
        // cmsg_len counts the header and data without trailing padding; msg_controllen below
        // counts the padding too.
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        msg.msg_controllen = CMSG_SPACE(sizeof info);
        return;
    }
    in_pktinfo info{};
    // On sending, the kernel takes the source address from ipi_spec_dst. Only four bytes are
    // copied, so `from` must be IPv4 here.
    std::memcpy(&info.ipi_spec_dst, from.address.bytes().data(), 4);
    info.ipi_ifindex = static_cast<int>(from.interface_index);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
}

Arrival received_at(msghdr& msg)
{
    // One datagram may carry both kinds, in either order, so each is held until all have been
    // read.
    Arrival v6;
    Arrival v4;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            std::array<std::uint8_t, 16> a;
            std::memcpy(a.data(), &info.ipi6_addr, 16);
            v6.at = LocalAddress{Endpoint::v6(a, 0), info.ipi6_ifindex};
            // IPv6 has no broadcast; a multicast group reaches many alike.
            v6.broadcast = a[0] == 0xFF;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            std::array<std::uint8_t, 4> a;
            std::memcpy(a.data(), &info.ipi_spec_dst, 4);
            v4.at = LocalAddress{Endpoint::v4(a, 0), static_cast<std::uint32_t>(info.ipi_ifindex)};
            // The kernel names the header's destination as the local
            // address only when that is one of this machine's own.
            v4.broadcast = info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr;
        }
    }
    return v4.at ? v4 : v6;
}

}  // namespace platform::net
