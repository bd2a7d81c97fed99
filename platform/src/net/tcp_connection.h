// The TCP connection behind StreamConnection, made by the connector of a
// joining side or by the listener of a host; and the socket options both
// give their sockets.
#pragma once

#include "wire/endpoint.h"
#include "net/stream_connection.h"

#include <asio/ip/tcp.hpp>

#include <memory>

namespace platform::net {

// A connection this process made: both addresses are asked of the kernel.
std::shared_ptr<StreamConnection> make_tcp_connection(asio::ip::tcp::socket socket);

// An accepted connection: the peer's address came with it, and the local one
// is the listener's unless that is every address, when it is asked of the
// kernel only if somebody wants it.
std::shared_ptr<StreamConnection> make_tcp_connection(asio::ip::tcp::socket socket, const Endpoint& remote,
                                                      const Endpoint& listening);

// What the peer has not acknowledged is sent again at most a second apart,
// however long an outage lasts: with TCP's own doubling, a link back after
// ten seconds could wait as long again for the next try, and a session that
// outlived the outage would still time out. Kernels before 6.15 cannot cap
// it; there linear timeouts for thin streams keep the first few tries a
// round trip apart.
void bound_retransmissions(int fd);

// No delay for small frames; non-blocking, as Asio keeps it in its books.
void tune(asio::ip::tcp::socket& socket);

}  // namespace platform::net
