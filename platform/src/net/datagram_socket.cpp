/*
 * Sends and receives UDP datagrams on one Asio socket, and works out which local interfaces a
 * broadcast must leave from. Receiving runs on a strand: start() arms a readiness wait, whose
 * handler drains the socket with recvmsg, hands each datagram to the callback and arms the wait
 * again. Sending skips the strand and calls sendmsg on the caller's thread, so a mutex and a
 * closed flag of its own keep it apart from close(). The socket must be open before it is started,
 * and a pending wait holds a shared pointer that keeps the object alive until its handler has run.
 */
#include "net/datagram_socket.h"

#include "net/io_engine_internal.h"
#include "net/packet_info.h"
#include "net/socket_util.h"
#include "util/thread_checks.h"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::net {
namespace {

// Largest datagram read; bigger ones are cut and then fail their size check.
constexpr std::size_t receive_buffer_size = 2048;
// Datagrams read per wake-up before the thread serves other sockets.
constexpr int receive_batch = 64;

bool is_limited_broadcast(const Endpoint& address)
{
    const auto& b = address.bytes();
    return address.is_v4() && b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
}

// Where a broadcast to `to` goes out: each interface that is up, broadcasts
// and (unless `to` is 255.255.255.255) has `to` as its subnet's broadcast
// address, with its own address as the source.
// The interfaces a broadcast to `to` goes out on: the address to send it
// from, and the subnet that address is on.
struct BroadcastWay {
    LocalAddress source;
    // Host byte order, as the v4() helper below gives it: a /24 is 0xFFFFFF00.
    std::uint32_t mask = 0;
};

std::vector<BroadcastWay> broadcast_ways(const Endpoint& to)
{
    std::vector<BroadcastWay> ways;
    if (!to.is_v4()) {
        return ways;
    }
    const bool limited = is_limited_broadcast(to);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return ways;
    }
    // Host byte order lets masks be combined as plain numbers. A null or non-IPv4 address reads as
    // 0.
    const auto v4 = [](const sockaddr* a) {
        std::uint32_t value = 0;
        if (a != nullptr && a->sa_family == AF_INET) {
            value = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        }
        return value;
    };
    const std::uint32_t asked = to.v4_value();
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        const unsigned wanted = IFF_UP | IFF_BROADCAST;
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & wanted) != wanted) {
            continue;
        }
        const std::uint32_t own = v4(i->ifa_addr);
        const std::uint32_t mask = v4(i->ifa_netmask);
        // The kernel routes the subnet's all-ones address as a broadcast
        // whether or not the interface was given a broadcast address.
        const bool subnet = ~mask > 1 && asked == (own | ~mask);
        const bool named = asked != 0 && v4(i->ifa_broadaddr) == asked;
        if (!limited && !subnet && !named) {
            continue;
        }
        const std::array<std::uint8_t, 4> own_bytes = {static_cast<std::uint8_t>(own >> 24),
                                                       static_cast<std::uint8_t>(own >> 16),
                                                       static_cast<std::uint8_t>(own >> 8),
                                                       static_cast<std::uint8_t>(own)};
        // An address label ("eth0:1") has no index; its address alone picks the way out.
        const LocalAddress source{Endpoint::v4(own_bytes, 0), ::if_nametoindex(i->ifa_name)};
        // A second entry with the same address and index would send the same datagram twice; the
        // first one's mask is kept.
        const bool known = std::any_of(ways.begin(), ways.end(), [&](const BroadcastWay& w) {
            return w.source.address == source.address && w.source.interface_index == source.interface_index;
        });
        if (!known) {
            ways.push_back({source, mask});
        }
    }
    ::freeifaddrs(list);
    return ways;
}

// Empty both when `to` is no broadcast address here and when the interfaces cannot be listed.
std::vector<LocalAddress> broadcast_sources(const Endpoint& to)
{
    std::vector<LocalAddress> sources;
    for (const BroadcastWay& way : broadcast_ways(to)) {
        sources.push_back(way.source);
    }
    return sources;
}

// Must be owned by a shared_ptr, since start() and wait() call shared_from_this().
class UdpSocket final : public DatagramSocket, public std::enable_shared_from_this<UdpSocket> {
public:
    explicit UdpSocket(IoEngine& engine) : strand_(engine.make_strand()), socket_(strand_) {}

    // Each step runs only if the ones before it succeeded, so `error` holds the first failure.
    bool open(const Endpoint& local, int& error)
    {
        asio::error_code ec;
        const bool v6 = !local.is_v4() || (local.is_unspecified() && ipv6_available());
        socket_.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
        // Lets the IPv6 socket carry IPv4 too. It has to be set before the bind.
        if (!ec && v6) {
            socket_.set_option(asio::ip::v6_only(false), ec);
        }
        if (!ec) {
            socket_.non_blocking(true, ec);
        }
        if (!ec) {
            ask_packet_info(socket_.native_handle(), v6);
            is_v6_ = v6;
            Endpoint bind_to = local;
            if (v6 && local.is_v4() && local.is_unspecified()) {
                bind_to = Endpoint::v6({}, local.port());
            }
            socket_.bind(to_asio<asio::ip::udp>(bind_to), ec);
        }
        error = ec ? ec.value() : 0;
        return !ec;
    }

    // The callback is stored on the strand because drain() reads it there without a lock.
    void start(OnDatagram on_datagram) override
    {
        asio::dispatch(strand_, [self = shared_from_this(), on = std::move(on_datagram)]() mutable {
            self->on_datagram_ = std::move(on);
            self->wait();
        });
    }

    bool send_to(std::span<const std::byte> bytes, const Endpoint& to, const std::optional<LocalAddress>& from) override
    {
        sockaddr_storage dest;
        const socklen_t dest_len = to_sockaddr(to, is_v6_, dest);
        if (dest_len == 0) {
            return false;
        }
        iovec iov{const_cast<std::byte*>(bytes.data()), bytes.size()};
        msghdr msg{};
        msg.msg_name = &dest;
        msg.msg_namelen = dest_len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) unsigned char control[packet_info_space] = {};
        // Without `from`, the kernel picks the source address by its routes.
        if (from) {
            send_from(*from, is_v6_, control, msg);
        }
        // Held over both the check and sendmsg, so the descriptor cannot be closed between them.
        std::lock_guard lock(send_mutex_);
        if (closed_for_send_) {
            return false;
        }
        // MSG_DONTWAIT makes a full send buffer a false result rather than a wait with the mutex
        // held.
        return ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    bool send_broadcast(std::span<const std::byte> bytes, const Endpoint& to) override
    {
        const std::vector<LocalAddress> sources = broadcast_sources(to);
        if (sources.empty()) {
            return false;
        }
        {
            // Allowed only once asked for: a reply to a forged source must
            // never reach a whole subnet.
            std::lock_guard lock(send_mutex_);
            if (!broadcast_allowed_) {
                const int on = 1;
                if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
                    return false;
                }
                broadcast_allowed_ = true;
            }
        }
        // send_to takes send_mutex_ itself, so the block above must have released it.
        bool sent = false;
        for (const LocalAddress& source : sources) {
            // send_to stands left of the || so that the remaining interfaces are still tried after
            // one has succeeded.
            sent = send_to(bytes, to, source) || sent;
        }
        return sent;
    }

    // Asks the kernel, so a socket opened with port 0 reports the port it was given. A failed
    // query gives a default Endpoint.
    Endpoint local_endpoint() const override
    {
        asio::error_code ec;
        const auto e = socket_.local_endpoint(ec);
        return ec ? Endpoint{} : from_asio(e);
    }

    void close() override
    {
        run_and_wait(strand_, [this] { shut(); });
    }

private:
    void shut()
    {
        {
            // Sends go straight to the descriptor; none may be under way when
            // it closes, or one could land on a descriptor reused meanwhile.
            std::lock_guard lock(send_mutex_);
            closed_for_send_ = true;
        }
        closed_ = true;
        // Frees whatever the callback captured, which may include a reference to this socket.
        on_datagram_ = nullptr;
        asio::error_code ignored;
        socket_.close(ignored);
    }

    void wait()
    {
        if (closed_) {
            return;
        }
        // Waits for readiness only; drain() reads with recvmsg itself because it needs the control
        // data.
        socket_.async_wait(asio::ip::udp::socket::wait_read,
                           asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                               // Closing the socket completes the pending wait; returning here
                               // ends the chain and lets go of `self`.
                               if (self->closed_) {
                                   return;
                               }
                               if (!ec) {
                                   self->drain();
                               }
                               // With 100 datagrams queued, one wake-up reads 64 and this wait
                               // then completes for the other 36, after other handlers had a
                               // chance to run.
                               self->wait();
                           }));
    }

    void drain()
    {
        for (int i = 0; i < receive_batch && !closed_; ++i) {
            sockaddr_storage from{};
            iovec iov{buffer_.data(), buffer_.size()};
            alignas(cmsghdr) unsigned char control[256];
            // Built afresh each turn, since recvmsg overwrites the name length, control length and
            // flags.
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
            if (n < 0) {
                // EAGAIN ends the batch; errors queued by ICMP are dropped.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return;
                }
                // A failed read uses up a turn of the batch, so a run of errors cannot hold the
                // thread.
                continue;
            }
            Datagram d;
            // Points into buffer_, which the next read overwrites: a callback that keeps the bytes
            // must copy them.
            d.bytes = std::span<const std::byte>(buffer_.data(), static_cast<std::size_t>(n));
            if ((msg.msg_flags & MSG_TRUNC) != 0) {
                d.bytes = std::span<const std::byte>(buffer_.data(), buffer_.size());
            }
            d.from = from_sockaddr(from);
            const Arrival arrival = received_at(msg);
            // Given back to send_to as `from`, this makes a reply leave from the address that was
            // asked.
            d.to = arrival.at;
            d.to_broadcast = arrival.broadcast;
            if (on_datagram_) {
                on_datagram_(d);
            }
        }
    }

    // Declared before socket_, which is constructed from it.
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::socket socket_;
    std::array<std::byte, receive_buffer_size> buffer_{};
    OnDatagram on_datagram_;
    // Touched only on the strand; senders, which run off it, look at closed_for_send_ instead.
    bool closed_ = false;
    // Set in open(), before the socket is shared, and constant afterwards, so send_to reads it
    // without a lock.
    bool is_v6_ = false;
    // Guards the two flags below and the sendmsg call.
    util::RankedMutex<util::LockRank::leaf> send_mutex_;
    bool closed_for_send_ = false;
    bool broadcast_allowed_ = false;
};

}  // namespace

bool is_broadcast_address(const Endpoint& address)
{
    return is_limited_broadcast(address) || !broadcast_sources(address).empty();
}

// Tries a real bind and gives the port up at once, so the answer describes only that moment.
bool datagram_port_may_be_held(const Endpoint& at)
{
    const auto endpoint = to_asio<asio::ip::udp>(at);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Out of descriptors, for instance: nothing was learned, so the port counts as possibly
        // held.
        return true;
    }
    const bool bound = ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0;
    ::close(fd);
    return !bound;
}

std::shared_ptr<DatagramSocket> DatagramSocket::open(IoEngine& engine, const Endpoint& local, int& error)
{
    auto socket = std::make_shared<UdpSocket>(engine);
    if (!socket->open(local, error)) {
        return nullptr;
    }
    return socket;
}

std::vector<Subnet> broadcast_subnets(const Endpoint& to)
{
    std::vector<Subnet> subnets;
    for (const BroadcastWay& way : broadcast_ways(to)) {
        subnets.push_back({way.source.address, way.mask});
    }
    return subnets;
}

}  // namespace platform::net
