// A host that answers discovery but is gone by the time the client joins:
// its answer names its own port, where a TCP socket is bound and never
// listens, so the connection is refused. The answer is a real host's, key
// and all, so that the join fails only for the host being gone.
//
//   stand_in_host N    answers only the Nth query it receives (1: the first)
//
// It prints "answering <udp port>" once its socket is bound, and ends when
// its standard input ends, or after a minute in any case.
#include "sealed_peer.h"

#include <wire/wire.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wire = platform::net::wire;

namespace {

constexpr std::uint16_t firstHostPort = 2302;
constexpr std::uint16_t lastHostPort = 2317;
constexpr int lifetimeMs = 60000;
constexpr int pollMs = 1000;

constexpr wire::Guid standInInstance = {0x60AE60AE, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

sockaddr_in AnyAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

int BindTo(int type, std::uint16_t port)
{
    const int fd = socket(AF_INET, type, 0);
    const sockaddr_in address = AnyAddress(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

std::uint16_t PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv)
{
    const int answered = argc > 1 ? std::atoi(argv[1]) : 1;

    // The TCP port is held for the whole run, so no one else can listen on
    // the port named.
    int udp = -1;
    int deadPort = -1;
    for (std::uint16_t port = firstHostPort; port <= lastHostPort && deadPort < 0; ++port) {
        udp = BindTo(SOCK_DGRAM, port);
        if (udp < 0) {
            continue;
        }
        deadPort = BindTo(SOCK_STREAM, port);
        if (deadPort < 0) {
            close(udp);
            udp = -1;
        }
    }
    if (udp < 0) {
        std::perror("no free port");
        return 1;
    }
    std::printf("answering %u\n", PortOf(udp));
    std::fflush(stdout);

    const sealed::Hoster hoster(standInInstance);
    int queries = 0;
    for (int waited = 0; waited < lifetimeMs; waited += pollMs) {
        pollfd fds[] = {{udp, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, pollMs) <= 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            char ignored[256];
            if (read(STDIN_FILENO, ignored, sizeof ignored) <= 0) {
                break;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        std::array<std::byte, 2048> datagram;
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got =
            recvfrom(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got <= 0) {
            continue;
        }
        const wire::DecodedDatagram decoded =
            wire::decode_datagram(std::span(datagram.data(), static_cast<std::size_t>(got)));
        if (decoded.check != wire::Check::ok || decoded.type != wire::DatagramType::enum_query) {
            continue;
        }
        if (++queries != answered) {
            continue;
        }
        wire::EnumResponse response;
        response.nonce = decoded.query.nonce;
        response.instance = standInInstance;
        response.application = decoded.query.application;
        response.session_flags = 1;  // client/server
        response.current_players = 1;
        response.session_port = PortOf(deadPort);
        response.session_name = u"gone";
        response.host_key = hoster.key();
        std::array<std::byte, 1024> answer;
        const std::size_t size = wire::encode(response, answer);
        sendto(udp, answer.data(), size, 0, reinterpret_cast<const sockaddr*>(&from), fromSize);
    }
    close(udp);
    close(deadPort);
    return 0;
}
