// Plain sockets for tests that play a misbehaving peer: they speak whatever
// bytes the test gives them, valid or not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nettest {

inline sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class RawTcp {
public:
    // `source`: an address of 127/8 to connect from (0: the kernel's choice),
    // so that one machine can play many clients' addresses.
    explicit RawTcp(std::uint16_t port, int receive_buffer = 0, std::uint32_t source = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        if (source != 0) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(source);
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
        const sockaddr_in a = Loopback(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawTcp()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawTcp(const RawTcp&) = delete;
    RawTcp& operator=(const RawTcp&) = delete;

    bool Connected() const { return connected_; }

    bool Send(std::span<const std::byte> bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Sends `bytes` as segments of `piece` bytes each, none waiting for the
    // next.
    bool SendInPieces(std::span<const std::byte> bytes, std::size_t piece)
    {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            if (!Send(bytes.subspan(at, std::min(piece, bytes.size() - at)))) {
                return false;
            }
        }
        return true;
    }

    // Reads exactly `n` bytes, or fewer when the stream ends or the time is up.
    std::vector<std::byte> Receive(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::vector<std::byte> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::byte buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) {
                break;
            }
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }

    // True once the peer has ended the connection (end of stream or reset),
    // reading and discarding whatever comes first.
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            std::byte buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                return true;
            }
        }
    }

    // Ends the stream towards the peer, still reading what it sends.
    void EndSending() { ::shutdown(fd_, SHUT_WR); }

    // Ends the connection with a reset instead of an end of stream.
    void Reset()
    {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }

    // True while the host has neither closed nor reset the connection.
    bool StillOpen()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return true;
        }
        std::byte buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class RawUdp {
public:
    explicit RawUdp(std::uint16_t bind_port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Loopback(bind_port);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawUdp() { ::close(fd_); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    bool Bound() const { return bound_; }

    void SendTo(std::span<const std::byte> bytes, const sockaddr_in& to)
    {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    struct Received {
        std::vector<std::byte> bytes;
        sockaddr_in from{};
    };

    // The next datagram, or an empty one when none comes in time.
    Received Receive(std::chrono::milliseconds limit)
    {
        Received r;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            return r;
        }
        std::byte buffer[2048];
        socklen_t length = sizeof r.from;
        const ssize_t got =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&r.from), &length);
        if (got > 0) {
            r.bytes.assign(buffer, buffer + got);
        }
        return r;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace nettest
