// The socket calls behind a datagram socket that answers from the address
// it was asked at: the packet information (IP_PKTINFO, IPV6_PKTINFO) that names a datagram's
// local address on the way in and its source on the way out.
#pragma once

#include "net/local_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>

namespace platform::net {

// Room for the packet information of either family.
inline constexpr std::size_t packet_info_space = CMSG_SPACE(sizeof(in6_pktinfo));

// Asks the kernel to say where each datagram arrived; IPv4's on a
// dual-stack socket too, since only it names the receiving interface's own
// address for a broadcast.
void ask_packet_info(int fd, bool v6_socket);

// Makes `msg` send from `from`, with its packet information in `control`
// (packet_info_space bytes, aligned for cmsghdr).
void send_from(const LocalAddress& from, bool v6_socket, unsigned char* control, msghdr& msg);

// Where a received datagram came: the local address, IPv4's packet
// information first (for one sent to a broadcast address it is the
// receiving interface's own address, not the header's destination); and
// whether the header named another address than that one, a broadcast or
// multicast address, which every host listening there receives.
struct Arrival {
    std::optional<LocalAddress> at;
    bool broadcast = false;
};
Arrival received_at(msghdr& msg);

}  // namespace platform::net
