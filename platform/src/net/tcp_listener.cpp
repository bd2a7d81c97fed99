#include "net/tcp_connection.h"

#include "wire/drop_counters.h"
#include "net/io_engine_internal.h"
#include "net/socket_util.h"
#include "util/thread_checks.h"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace platform::net {
namespace {

// How long accepting pauses when the process is out of descriptors.
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// Connections accepted per wake-up before the loop serves its other sockets.
constexpr int accepts_per_wake = 64;

// What a failed accept means for the accepting loop.
enum class AcceptFailure { none_waiting, that_connection, out_of_descriptors, back_off };

AcceptFailure accept_failure(int error)
{
    switch (error) {
    case EAGAIN:
        return AcceptFailure::none_waiting;
    case EMFILE:
    case ENFILE:
        return AcceptFailure::out_of_descriptors;
    // A connection that failed before it was taken (Linux passes its pending
    // network error here), or an interrupted call.
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return AcceptFailure::that_connection;
    default:
        // Out of memory or buffers, or anything else: retrying at once
        // would spin.
        return AcceptFailure::back_off;
    }
}

// What the loops that take accepted connections over share with their
// listener: where connections come from, whom to hand them to, and whether
// that may still happen. The listener's close waits for the hand-overs in
// flight, so that no callback runs after it returns.
struct Adoption {
    asio::ip::tcp protocol = asio::ip::tcp::v4();
    Endpoint listening;
    StreamListener::OnAccept on_accept;
    util::RankedMutex<util::LockRank::leaf> mutex;
    util::ConditionFor<decltype(mutex)> settled;
    bool open = true;
    std::size_t in_flight = 0;  // posted to a loop, not yet done there

    // On the loop that will own it: the descriptor becomes a connection
    // there, registered with that loop's own reactor, and goes to the owner.
    void adopt(int fd, const Endpoint& from, asio::io_context& loop)
    {
        {
            std::lock_guard lock(mutex);
            if (!open) {
                ::close(fd);
                done_locked();
                return;
            }
        }
        bool assigned = false;
        try {
            asio::ip::tcp::socket socket(loop);
            asio::error_code assign_ec;
            socket.assign(protocol, fd, assign_ec);
            assigned = !assign_ec;
            if (assign_ec) {
                // Its loop could not watch it: the kernel is out of memory
                // or of watch slots, much as of descriptors.
                ::close(fd);
                count_drop(Drop::shed_no_descriptors);
            } else {
                on_accept(make_tcp_connection(std::move(socket), from, listening));
            }
        } catch (const std::exception&) {
            // Out of memory: this connection is shed. A socket made closes
            // the descriptor as it goes.
            if (!assigned) {
                ::close(fd);
            }
            count_drop(Drop::callback_failed);
        }
        std::lock_guard lock(mutex);
        done_locked();
    }

    void done_locked()
    {
        util::assert_held(mutex);
        if (--in_flight == 0) {
            settled.notify_all();
        }
    }
};

class TcpListener final : public StreamListener, public std::enable_shared_from_this<TcpListener> {
public:
    explicit TcpListener(IoEngine& engine)
        : engine_(engine), strand_(engine.make_strand()), acceptor_(strand_), backoff_(strand_)
    {
    }

    ~TcpListener() override
    {
        if (spare_ >= 0) {
            ::close(spare_);
        }
    }

    bool open(const Endpoint& local, int& error)
    {
        asio::error_code ec;
        const bool v6 = !local.is_v4() || (local.is_unspecified() && ipv6_available());
        acceptor_.open(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
        if (!ec && v6) {
            acceptor_.set_option(asio::ip::v6_only(false), ec);
        }
        if (!ec) {
            // Lets a host restart at once over connections still in TIME_WAIT;
            // Linux still refuses a port another socket is listening on.
            acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            Endpoint bind_to = local;
            if (v6 && local.is_v4() && local.is_unspecified()) {
                bind_to = Endpoint::v6({}, local.port());
            }
            acceptor_.bind(to_asio<asio::ip::tcp>(bind_to), ec);
        }
        if (!ec) {
            // Inherited by every connection accepted, so none needs its own.
            acceptor_.set_option(asio::ip::tcp::no_delay(true), ec);
            bound_retransmissions(acceptor_.native_handle());
            // A client speaks first: the kernel hands a connection over once
            // its first bytes are in, or after a second without any. A real
            // join is then read whole at its first read however slow its
            // sender, and a silent flood waits in the kernel instead of in
            // the handshake table. Where the option is missing this is only
            // slower, never wrong.
            const int defer_seconds = 1;
            ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                         sizeof defer_seconds);
        }
        if (!ec) {
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
            adoption_->protocol = v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
            adoption_->listening = local_endpoint();
            acceptor_.non_blocking(true, ec);
            spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        error = ec ? ec.value() : 0;
        return !ec;
    }

    void start(OnAccept on_accept) override
    {
        asio::dispatch(strand_, [self = shared_from_this(), on = std::move(on_accept)]() mutable {
            self->on_accept_ = on;
            self->adoption_->on_accept = std::move(on);
            self->accept();
        });
    }

    Endpoint local_endpoint() const override
    {
        asio::error_code ec;
        const auto e = acceptor_.local_endpoint(ec);
        return ec ? Endpoint{} : from_asio(e);
    }

    void end_connections_when_unacknowledged(std::chrono::milliseconds limit) override
    {
        // Inherited by the connections it accepts from then on.
        const unsigned ms = static_cast<unsigned>(limit.count());
        ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }

    void close() override
    {
        run_and_wait(strand_, [this] { shut(); });
        // Hand-overs already posted to their loops find it closed, or are
        // done: either way none calls back once this returns.
        std::unique_lock lock(adoption_->mutex);
        adoption_->open = false;
        adoption_->settled.wait(lock, [this] { return adoption_->in_flight == 0; });
        adoption_->on_accept = nullptr;
    }

private:
    void shut()
    {
        closed_ = true;
        on_accept_ = nullptr;
        asio::error_code ignored;
        acceptor_.close(ignored);
        backoff_.cancel();
        if (spare_ >= 0) {
            ::close(spare_);
            spare_ = -1;
        }
    }

    void accept()
    {
        if (closed_) {
            return;
        }
        acceptor_.async_wait(asio::socket_base::wait_read,
                             asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                                 self->ready(ec);
                             }));
    }

    // Takes what is waiting, a batch at a time so that the loop's other
    // sockets are served between batches, then waits again. Each connection
    // comes with its peer's address and the listener's TCP options, so the
    // kernel is not asked for them again.
    void ready(const asio::error_code& ec)
    {
        if (closed_) {
            return;
        }
        if (ec) {
            back_off();
            return;
        }
        for (int i = 0; i < accepts_per_wake; ++i) {
            sockaddr_storage from{};
            socklen_t size = sizeof from;
            const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&from), &size,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const AcceptFailure failure = accept_failure(errno);
                if (failure == AcceptFailure::none_waiting) {
                    break;
                }
                if (failure == AcceptFailure::that_connection) {
                    continue;
                }
                // Left in the kernel's queue, waiting connections would keep
                // every later one out: shed the first with the spare
                // descriptor, and let the owner free one of its own.
                if (failure == AcceptFailure::out_of_descriptors && shed_one()) {
                    on_accept_(nullptr);
                    continue;
                }
                back_off();
                return;
            }
            // The rest of its making is the loop's that will own it: the
            // accepting thread only takes connections, so that joins use
            // every loop.
            const unsigned loop = next_loop_++ % engine_.base_threads();
            {
                std::lock_guard lock(adoption_->mutex);
                ++adoption_->in_flight;
            }
            try {
                asio::post(engine_.context_at(loop),
                           [adoption = adoption_, fd, remote = from_sockaddr(from), &context = engine_.context_at(loop)] {
                               adoption->adopt(fd, remote, context);
                           });
            } catch (const std::exception&) {
                ::close(fd);
                count_drop(Drop::callback_failed);
                std::lock_guard lock(adoption_->mutex);
                adoption_->done_locked();
            }
            if (closed_) {
                return;
            }
        }
        accept();
    }

    // Retrying at once would spin: give the process time to free some.
    void back_off()
    {
        backoff_.expires_after(accept_backoff);
        backoff_.async_wait([self = shared_from_this()](const asio::error_code& timer_ec) {
            if (!timer_ec) {
                self->accept();
            }
        });
    }

    // Accepts one waiting connection on the spare descriptor and closes it.
    bool shed_one()
    {
        if (spare_ < 0) {
            return false;
        }
        ::close(spare_);
        const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            count_drop(Drop::shed_no_descriptors);
        }
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd >= 0 && spare_ >= 0;
    }

    IoEngine& engine_;
    Strand strand_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Adoption> adoption_ = std::make_shared<Adoption>();
    unsigned next_loop_ = 0;
    asio::steady_timer backoff_;
    OnAccept on_accept_;
    // Held open so that a descriptor can be had when the process is out of
    // them.
    int spare_ = -1;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<StreamListener> StreamListener::open(IoEngine& engine, const Endpoint& local, int& error)
{
    auto listener = std::make_shared<TcpListener>(engine);
    if (!listener->open(local, error)) {
        return nullptr;
    }
    return listener;
}

}  // namespace platform::net
