/*
 * Tries a list of endpoints one at a time and reports a single outcome through the done callback:
 * a connection, or an errno value. Each try opens a new socket and sets a timer against the
 * connect; the connect handler then either finishes or moves on to the next target. Handlers and
 * cancellation meet on one strand, so the fields need no lock. An empty done_ marks the whole
 * attempt as over, and attempt_ lets a late handler see that its try has passed.
 */
#include "net/tcp_connection.h"

#include "net/io_engine_internal.h"
#include "net/socket_util.h"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace platform::net {
namespace {

// Pending handlers share ownership, so dropping the returned pointer does not stop the attempt;
// cancel does.
class TcpConnect final : public PendingConnect, public std::enable_shared_from_this<TcpConnect> {
public:
    TcpConnect(IoEngine& engine, std::vector<Endpoint> targets, std::optional<Endpoint> local,
               std::chrono::milliseconds per_target, std::chrono::milliseconds unacknowledged_limit, Done done)
        : strand_(engine.make_strand()), socket_(strand_), timer_(strand_),
          targets_(std::move(targets)), local_(local), per_target_(per_target),
          unacknowledged_limit_(unacknowledged_limit), done_(std::move(done))
    {
    }

    void begin()
    {
        // Needs an owning shared_ptr already in place, so this cannot be done in the constructor.
        asio::dispatch(strand_, [self = shared_from_this()] { self->try_next(); });
    }

    void cancel() override
    {
        // Reports ECANCELED through done unless an outcome was already given. The lambda holds a
        // bare this, so the object must outlive it.
        run_and_wait(strand_, [this] { complete(nullptr, ECANCELED); });
    }

private:
    void try_next()
    {
        if (!done_) {
            return;
        }
        // The last failure is the one reported: if the first target refuses and the second times
        // out, the result is ETIMEDOUT. EHOSTUNREACH covers an empty list.
        if (next_ >= targets_.size()) {
            complete(nullptr, last_error_ != 0 ? last_error_ : EHOSTUNREACH);
            return;
        }
        // Advanced before anything can fail, so the retry below always ends.
        const Endpoint target = targets_[next_++];
        asio::error_code ec;
        socket_ = asio::ip::tcp::socket(strand_);
        socket_.open(target.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
        if (!ec && local_) {
            Endpoint from = *local_;
            if (from.is_v4() != target.is_v4() && from.is_unspecified()) {
                from = target.is_v4() ? Endpoint::v4({}, from.port()) : Endpoint::v6({}, from.port());
            }
            socket_.bind(to_asio<asio::ip::tcp>(from), ec);
        }
        if (ec) {
            last_error_ = ec.value();
            try_next();
            return;
        }
        bound_retransmissions(socket_.native_handle());
        if (unacknowledged_limit_.count() > 0) {
            const unsigned ms = static_cast<unsigned>(unacknowledged_limit_.count());
            ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
        }
        const unsigned attempt = ++attempt_;
        timer_.expires_after(per_target_);
        // Only closes the socket: the aborted connect handler then moves on, so there is one path
        // to the next target.
        timer_.async_wait([self = shared_from_this(), attempt](const asio::error_code& timer_ec) {
            if (!timer_ec && self->attempt_ == attempt && self->done_) {
                self->last_error_ = ETIMEDOUT;
                asio::error_code ignored;
                self->socket_.close(ignored);
            }
        });
        socket_.async_connect(to_asio<asio::ip::tcp>(target),
                              asio::bind_executor(strand_, [self = shared_from_this(), attempt](const asio::error_code& connect_ec) {
                                  if (self->attempt_ != attempt || !self->done_) {
                                      return;
                                  }
                                  self->timer_.cancel();
                                  if (connect_ec) {
                                      // An abort comes from the timer's close, and must not
                                      // overwrite its ETIMEDOUT.
                                      if (connect_ec != asio::error::operation_aborted) {
                                          self->last_error_ = connect_ec.value();
                                      }
                                      self->try_next();
                                      return;
                                  }
                                  tune(self->socket_);
                                  self->complete(
                                      make_tcp_connection(std::move(self->socket_)), 0);
                              }));
    }

    void complete(std::shared_ptr<StreamConnection> connection, int error)
    {
        if (!done_) {
            return;
        }
        // Makes handlers already queued stale, since cancelling the timer cannot recall them.
        ++attempt_;
        timer_.cancel();
        asio::error_code ignored;
        if (!connection) {
            socket_.close(ignored);
        }
        // Emptied before the call, so a cancel from inside the callback finds nothing left to
        // report.
        Done done = std::move(done_);
        done_ = nullptr;
        done(std::move(connection), error);
    }

    // Declared first, as the socket and timer are built from it.
    Strand strand_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::vector<Endpoint> targets_;
    std::optional<Endpoint> local_;
    std::chrono::milliseconds per_target_;
    std::chrono::milliseconds unacknowledged_limit_;
    Done done_;
    std::size_t next_ = 0;
    unsigned attempt_ = 0;
    int last_error_ = 0;
};

}  // namespace

std::shared_ptr<PendingConnect> PendingConnect::start(IoEngine& engine, std::vector<Endpoint> targets,
                                                      std::optional<Endpoint> local,
                                                      std::chrono::milliseconds per_target,
                                                      std::chrono::milliseconds unacknowledged_limit, Done done)
{
    auto attempt = std::make_shared<TcpConnect>(engine, std::move(targets), local, per_target, unacknowledged_limit,
                                                std::move(done));
    // The callback may run before this returns.
    attempt->begin();
    return attempt;
}

}  // namespace platform::net
