#include "net/tcp_connection.h"

#include "net/connection_machine.h"
#include "net/io_engine_internal.h"
#include "net/socket_util.h"
#include "net/unfinished_frames.h"
#include "util/fifo_queue.h"
#include "util/thread_checks.h"
#include "util/trace.h"
#include "wire/drop_counters.h"
#include "wire/frame_seal.h"
#include "wire/guarded_memory.h"
#include "wire/names.h"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::net {
namespace {

// Bytes looked at per read, room for the largest frame and more, and reads
// per wake-up before other sockets are served.
constexpr std::size_t read_chunk = 128 * 1024;
constexpr int reads_per_wake = 4;
// How often a paused connection asks the kernel whether its peer has gone.
constexpr auto pause_check_period = std::chrono::seconds(1);
// How long a graceful close waits for the peer to end its side.
constexpr auto close_linger = std::chrono::seconds(1);
constexpr int max_iovecs = 64;
// What a queued frame holds besides its bytes (its queue entry and its share
// of the buffer's control block), charged to the backlog with the bytes so
// that the smallest frames cannot queue more memory than the bound.
constexpr std::size_t queued_frame_overhead = 64;

std::int64_t to_ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point from_ticks(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

std::atomic<std::size_t> connections_alive{0};

// A buffer of this thread's, made on first use: most threads of a process
// never seal or open a frame, and a thread_local array would be zeroed for
// every one of them as it starts.
template <int Which, std::size_t Size>
std::span<std::byte, Size> thread_buffer()
{
    thread_local std::unique_ptr<std::byte[]> buffer;
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<std::byte[]>(Size);
    }
    return std::span<std::byte, Size>(buffer.get(), Size);
}
constexpr int opened_bodies = 0;
constexpr int sealed_frames = 1;
constexpr int peeked_bytes = 2;
constexpr std::size_t max_sealed_frame = wire::frame_header_size + wire::max_data_size + wire::seal_tag_size;
static_assert(read_chunk >= max_sealed_frame, "a read must hold any whole frame");

// Counts the connection it is a member of for as long as that lives.
struct Alive {
    Alive() { connections_alive.fetch_add(1, std::memory_order_relaxed); }
    ~Alive() { connections_alive.fetch_sub(1, std::memory_order_relaxed); }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
};

class TcpConnection;

// A frame the kernel could not hold whole, as far as it has come: made only
// then, and held to the process's budget for such frames while it lives.
struct Unfinished final : UnfinishedFrames::Holder {
    Unfinished(std::weak_ptr<TcpConnection> of, std::size_t frame_size);
    ~Unfinished() override { UnfinishedFrames::process().release(*this); }
    std::function<void()> pushed_out() override;

    std::weak_ptr<TcpConnection> connection;
    std::unique_ptr<std::byte[]> bytes;
    std::size_t have = 0;
    std::size_t size = 0;
};

class TcpConnection final : public StreamConnection, public std::enable_shared_from_this<TcpConnection> {
public:
    // A connection this process made: both addresses are asked at once.
    explicit TcpConnection(asio::ip::tcp::socket socket) : TcpConnection(std::move(socket), Endpoint{}, Endpoint{})
    {
        asio::error_code ec;
        const auto remote = socket_.remote_endpoint(ec);
        if (!ec) {
            remote_ = from_asio(remote);
        }
        local_endpoint();
    }

    // An accepted connection: the peer's address came with it, and the local
    // one is the listener's unless that is every address, when it is asked
    // of the kernel only if somebody wants it.
    TcpConnection(asio::ip::tcp::socket socket, const Endpoint& remote, const Endpoint& listening)
        // Its strand runs on the loop the socket was made on.
        : strand_(asio::make_strand(static_cast<asio::io_context&>(socket.get_executor().context()))),
          socket_(std::move(socket)), remote_(remote), local_(listening),
          local_known_(!listening.is_unspecified())
    {
        last_received_.store(to_ticks(Clock::now()), std::memory_order_relaxed);
        fd_ = socket_.native_handle();
    }

    void start(std::shared_ptr<Events> events) override
    {
        started_.set();
        asio::dispatch(strand_, [self = shared_from_this(), events = std::move(events)]() mutable {
            if (self->state() == ConnectionState::closed) {
                // Ended before it began: the owner still hears of it once.
                events->on_closed(self->close_cause_);
                return;
            }
            self->events_ = std::move(events);
            // A joining client sends its request with its connection, so
            // it is usually here already: read before waiting.
            if (self->wants_read() && self->read_ready()) {
                if (self->frames_ == 0) {
                    self->events_->on_quiet();
                }
                self->arm_read();
            }
        });
    }

    SendResult send(const wire::Frame& frame) override { return submit(frame, true); }
    SendResult send_soon(const wire::Frame& frame) override { return submit(frame, false); }

    void set_keys(const SessionKeys& keys) override
    {
        auto sealing = make_guarded<Sealing>(keys);
        // The strand opens frames with it unlocked.
        assert(!started_.is_set() || strand_.running_in_this_thread());
        std::lock_guard lock(write_mutex_);
        // An ended connection holds no keys (they were wiped at its end).
        if (state() != ConnectionState::closed) {
            sealing_ = std::move(sealing);
        }
    }

    void pause_reading() override
    {
        if (!paused_.exchange(true, std::memory_order_acq_rel)) {
            // Watched while paused: a peer that has gone meanwhile must not
            // keep its place for as long as the pause lasts.
            asio::post(strand_, [self = shared_from_this()] { self->watch_pause(); });
        }
    }

    void resume_reading() override
    {
        if (!paused_.load(std::memory_order_acquire)) {
            return;
        }
        // Silence is counted from here: nothing could come while paused.
        // Stored first, so that nobody sees the pause gone with the old time.
        last_received_.store(to_ticks(Clock::now()), std::memory_order_relaxed);
        if (!paused_.exchange(false, std::memory_order_acq_rel)) {
            return;
        }
        // Posted, never run inline: it hands out held frames, and the caller
        // may hold the lock their owner takes for them.
        asio::post(strand_, [self = shared_from_this()] { self->read_again(); });
    }

    bool reading_paused() const override { return paused_.load(std::memory_order_acquire); }

    bool bytes_waiting() const override
    {
        // The descriptor is closed under this lock, so the one asked is ours.
        std::lock_guard lock(write_mutex_);
        if (state() == ConnectionState::closed) {
            return false;
        }
        // Readable only once what a frame begun there needs has all come:
        // the low mark set for it says so.
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
    }

    void close_gracefully(std::optional<wire::Frame> last) override
    {
        asio::post(strand_, [self = shared_from_this(), last = std::move(last)] {
            // Written like any frame, so it follows what is queued; refused
            // unless the connection is still open.
            if (last) {
                self->send(*last);
            }
            self->change(ConnectionEvent::close_gracefully);
        });
    }

    void abort(CloseCause cause) override
    {
        // Always deferred, so that on_closed never runs inside a callback of
        // the same connection (an owner may abort from on_frame).
        asio::post(strand_, [self = shared_from_this(), cause] { self->change(ConnectionEvent::abort, cause); });
    }

    Endpoint remote_endpoint() const override { return remote_; }
    Endpoint local_endpoint() const override
    {
        // Under the write lock: the descriptor is not closed meanwhile. Once
        // it is, the listener's address is what there is.
        std::lock_guard lock(write_mutex_);
        if (!local_known_ && state() != ConnectionState::closed) {
            sockaddr_storage local{};
            socklen_t size = sizeof local;
            if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
                local_ = from_sockaddr(local);
                local_known_ = true;
            }
        }
        return local_;
    }
    Clock::time_point last_received() const override
    {
        // A frame is taken only once it is whole: what has come of it since
        // it began to wait is news of the peer too.
        if (const std::size_t seen = partial_seen_.load(std::memory_order_relaxed); seen > 0) {
            std::lock_guard lock(write_mutex_);
            int held = 0;
            if (state() != ConnectionState::closed && ::ioctl(fd_, FIONREAD, &held) == 0 &&
                static_cast<std::size_t>(held) > seen) {
                partial_seen_.store(static_cast<std::size_t>(held), std::memory_order_relaxed);
                last_received_.store(to_ticks(Clock::now()), std::memory_order_relaxed);
            }
        }
        return from_ticks(last_received_.load(std::memory_order_relaxed));
    }

private:
    using WriteMutex = util::RankedMutex<util::LockRank::connection_write>;
    using WriteLock = std::unique_lock<WriteMutex>;

    struct Pending {
        wire::Frame frame;
        std::size_t offset;
    };

    // A connection's keys, once it has them: taken from guarded memory then,
    // so that the many connections that never join cost nothing for them.
    struct Sealing {
        explicit Sealing(const SessionKeys& keys) : sealer(keys.send), opener(keys.receive) {}
        FrameSealer sealer;  // under the write lock
        FrameOpener opener;  // strand only
    };

    // What became of a frame handed to the kernel or the queue.
    struct Written {
        std::optional<CloseCause> failed;  // the connection must end, for this
        bool start_write = false;          // queued with no write under way: start one
        bool window_shut = false;          // failed since the peer has taken nothing for too long
    };

    // Read anywhere without the lock. Only the strand moves the state past
    // failing, so on the strand a state once seen to be closing or closed
    // stays so; open and failing read alike.
    ConnectionState state() const { return state_.load(std::memory_order_relaxed); }

    bool wants_read() const { return reads(state(), events_ != nullptr, paused_.load(std::memory_order_acquire)); }

    void change(ConnectionEvent what, CloseCause cause = CloseCause::local)
    {
        WriteLock lock(write_mutex_);
        change(what, cause, lock);
    }

    // The one place the state changes, and where what the change implies is
    // done. Called with the write lock held; returns with it released.
    // Everything but posting the abort runs only on the strand, as step()
    // promises of the events that come from elsewhere.
    void change(ConnectionEvent what, CloseCause cause, WriteLock& lock)
    {
        assert(lock.mutex() == &write_mutex_);
        util::assert_held(write_mutex_);
        const ConnectionResult s = step(state(), what, cause);
        if (s.shut_write || s.start_linger || s.arm_read || s.finish) {
            util::assert_in_strand(strand_);
        }
        if (s.next != state() && util::trace::watched()) {
            util::trace::changed(
                {"connection", this, state_name(state()), {event_name(what), name(s.cause)}, state_name(s.next)});
        }
        state_.store(s.next, std::memory_order_relaxed);
        // The kernel refuses to end a stream the peer has reset: there is
        // nothing left to wait for (at a host's end, most of its players).
        const bool shut_failed = s.shut_write && queue_.empty() && !write_armed_ && ::shutdown(fd_, SHUT_WR) != 0;
        if (s.finish) {
            close_cause_ = s.cause;
            queue_.clear();
            backlog_ = 0;
            asio::error_code ignored;
            if (s.reset) {
                socket_.set_option(asio::socket_base::linger(true, 0), ignored);
            }
            // Under the write lock: no send may be using the descriptor, nor
            // the keys, which are wiped as the connection ends, however long
            // its object lives on. Only the strand opens with them.
            socket_.close(ignored);
            sealing_.reset();
        }
        lock.unlock();

        if (s.post_abort) {
            asio::post(strand_, [self = shared_from_this(), c = s.cause] { self->change(ConnectionEvent::abort, c); });
        }
        if (shut_failed) {
            change(ConnectionEvent::io_failed);
            return;
        }
        if (s.start_linger) {
            linger_ = std::make_unique<asio::steady_timer>(strand_, close_linger);
            linger_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
                if (!ec) {
                    self->change(ConnectionEvent::linger_over);
                }
            });
        }
        if (s.arm_read) {
            arm_read();
        }
        if (s.finish) {
            unfinished_.reset();
            if (linger_) {
                linger_->cancel();
            }
            if (pause_timer_) {
                pause_timer_->cancel();
            }
            if (auto events = std::move(events_)) {
                events->on_closed(s.cause);
            }
        }
    }

    void watch_pause()
    {
        util::assert_in_strand(strand_);
        if (pause_watched_ || state() == ConnectionState::closed || !paused_.load(std::memory_order_acquire)) {
            return;
        }
        pause_watched_ = true;
        gone_for_ = 0;
        if (!pause_timer_) {
            pause_timer_ = std::make_unique<asio::steady_timer>(strand_);
        }
        arm_pause_watch();
    }

    void arm_pause_watch()
    {
        pause_timer_->expires_after(pause_check_period);
        pause_timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) { self->check_pause(ec); });
    }

    // Once a period while paused: the kernel says whether the peer has
    // ended its side (its end of stream, or a reset) behind what waits unread.
    void check_pause(const asio::error_code& ec)
    {
        util::assert_in_strand(strand_);
        if (ec || state() == ConnectionState::closed || !paused_.load(std::memory_order_acquire)) {
            pause_watched_ = false;
            return;
        }
        tcp_info info{};
        socklen_t size = sizeof info;
        const bool gone = ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                          (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE ||
                           info.tcpi_state == TCP_LAST_ACK);
        gone_for_ = gone ? gone_for_ + 1 : 0;
        if (gone_for_ * pause_check_period >= gone_while_paused_limit) {
            pause_watched_ = false;
            count_drop(Drop::gone_while_paused);
            change(ConnectionEvent::abort, CloseCause::peer_closed);
            return;
        }
        arm_pause_watch();
    }

    // After a resume: what waits in the kernel is read at once, the frame
    // the owner could not take first.
    void read_again()
    {
        util::assert_in_strand(strand_);
        if (wants_read() && read_ready()) {
            arm_read();
        }
    }

    void arm_read()
    {
        util::assert_in_strand(strand_);
        if (read_armed_ || !wants_read()) {
            return;
        }
        read_armed_ = true;
        // Bound to the loop itself: the socket of a connection this process
        // made still has its connecting strand, which would otherwise take
        // the completion, and a held handler would hold it.
        socket_.async_wait(asio::ip::tcp::socket::wait_read,
                           asio::bind_executor(strand_.get_inner_executor(),
                                               [self = shared_from_this()](const asio::error_code& ec) {
                                                   readable(self, ec);
                                               }));
    }

    // Off the strand, which is entered for the reading only: the handler
    // calls that the frames hand off run on this thread right after it,
    // outside the strand, so that a handler which blocks holds neither this
    // connection's writes nor its end. Reading is armed again after them,
    // which keeps that call into the kernel off a frame's way to its
    // handler, or by another thread of the loop once they have held this one
    // long enough to be taken for blocked. Both steps are dispatched, so they
    // keep their order on the strand.
    static void readable(const std::shared_ptr<TcpConnection>& self, const asio::error_code& ec)
    {
        HandOffScope hand_off([self] {
            asio::dispatch(self->strand_, [self] {
                if (std::exchange(self->read_on_, false)) {
                    self->arm_read();
                }
            });
        });
        asio::dispatch(self->strand_, [self, ec] {
            self->read_armed_ = false;
            if (self->state() == ConnectionState::closed) {
                return;
            }
            if (ec) {
                self->change(ConnectionEvent::io_failed);
                return;
            }
            // Paused since the wait was armed: what came stays in the
            // kernel, where it costs this process nothing, until the
            // owner resumes.
            if (!self->wants_read()) {
                self->read_on_ = false;
                return;
            }
            self->read_on_ = self->read_ready();
        });
    }

    // What take_frames made of the bytes it was shown.
    struct Taken {
        std::size_t consumed = 0;  // the frames the owner took, from the front
        // What the frame after them takes, as far as its header says.
        std::size_t next_size = wire::frame_header_size;
        bool go_on = true;  // false: ended, ending, or paused
    };

    // Hands the whole frames at the front of `bytes` to the owner, until one
    // is not whole or the owner stops.
    Taken take_frames(std::span<const std::byte> bytes)
    {
        util::assert_in_strand(strand_);
        Taken t;
        for (;;) {
            const wire::FrontFrame front = wire::front_frame(bytes.subspan(t.consumed));
            if (front.check != wire::Check::ok) {
                count_drop(Drop::frame_malformed);
                change(ConnectionEvent::bad_frame);
                t.go_on = false;
                return t;
            }
            if (!front.whole) {
                t.next_size = front.size;
                return t;
            }
            if (state() == ConnectionState::closed) {
                t.go_on = false;
                return t;
            }
            ++frames_;
            const auto body = bytes.subspan(t.consumed + wire::frame_header_size, front.header.body_size);
            wire::FrameHeader plain_header = front.header;
            std::span<const std::byte> plain = body;
            const bool seal = wire::sealed(front.header.type);
            if (seal) {
                if (!open(front.header, body, plain)) {
                    count_drop(Drop::frame_unsealed);
                    change(ConnectionEvent::bad_frame);
                    t.go_on = false;
                    return t;
                }
                plain_header.body_size = static_cast<std::uint32_t>(plain.size());
            }
            const FrameResult result = events_->on_frame(plain_header, plain);
            if (result == FrameResult::later) {
                // The owner paused reading first; the frame stays where it
                // is, and comes again first once it resumes.
                t.go_on = false;
                return t;
            }
            // The owner may have ended the connection, and its keys with it.
            if (seal && sealing_) {
                sealing_->opener.taken();
            }
            t.consumed += front.size;
            // A paused reader takes nothing more, not even what is in view.
            if (result == FrameResult::stop || paused_.load(std::memory_order_acquire)) {
                t.go_on = false;
                return t;
            }
        }
    }

    // A sealed frame's body, opened into this thread's buffer; false when the
    // connection has no keys yet or the frame does not open as the next one.
    bool open(const wire::FrameHeader& header, std::span<const std::byte> body, std::span<const std::byte>& plain)
    {
        util::assert_in_strand(strand_);
        const auto buffer = thread_buffer<opened_bodies, wire::max_data_size>();
        if (!sealing_ || body.size() < wire::seal_tag_size) {
            return false;
        }
        std::array<std::byte, wire::frame_header_size> bytes;
        wire::write_frame_header(header, bytes);
        const std::size_t size = body.size() - wire::seal_tag_size;
        if (!sealing_->opener.open(bytes, body, std::span(buffer.data(), size))) {
            return false;
        }
        plain = std::span<const std::byte>(buffer.data(), size);
        return true;
    }

    // Takes the whole frames the kernel holds, within a budget, and leaves
    // the rest there: a frame not yet whole is looked at, not taken, and the
    // kernel wakes this side again only once all of it has come. A peer
    // that stops a byte short of a frame so costs this process nothing, and
    // the kernel bounds what all its sockets hold together. A kernel that
    // says the socket is readable before then cannot hold the frame whole
    // (its window for the peer is all but shut, or its memory short): the
    // frame is then taken in as it comes, under the process's budget for
    // such frames. True when reading is to go on, for the caller to arm.
    bool read_ready()
    {
        util::assert_in_strand(strand_);
        const auto buffer = thread_buffer<peeked_bytes, read_chunk>();
        for (int i = 0; i < reads_per_wake; ++i) {
            const bool draining = !delivers(state());
            if (draining) {
                // Towards the peer's end of stream: dropped unseen.
                unfinished_.reset();
                set_low_mark(1);
            } else if (unfinished_) {
                const Step step = take_in_unfinished();
                if (step != Step::more) {
                    return step == Step::wait;
                }
                continue;
            }
            const ssize_t n =
                ::recv(fd_, buffer.data(), buffer.size(), (draining ? MSG_TRUNC : MSG_PEEK) | MSG_DONTWAIT);
            if (n <= 0) {
                const Step step = after_failed_read(n);
                if (step == Step::wait) {
                    set_low_mark(1);  // the kernel holds nothing: any byte is news
                }
                if (step != Step::more) {
                    return step == Step::wait;
                }
                continue;
            }
            last_received_.store(to_ticks(Clock::now()), std::memory_order_relaxed);
            if (draining) {
                continue;
            }
            const auto seen = static_cast<std::size_t>(n);
            const Taken t = take_frames(std::span<const std::byte>(buffer.data(), seen));
            if (state() == ConnectionState::closed) {
                return false;
            }
            // Taken off the kernel's queue only now, unread a second time.
            if (t.consumed > 0 &&
                ::recv(fd_, buffer.data(), t.consumed, MSG_TRUNC | MSG_DONTWAIT) != static_cast<ssize_t>(t.consumed)) {
                change(ConnectionEvent::io_failed);
                return false;
            }
            if (!t.go_on) {
                return false;
            }
            if (seen == buffer.size()) {
                continue;  // more may wait behind what was in view
            }
            // All the kernel held was in view: what is left is the start of
            // a frame, if anything.
            const Step step = wait_for_frame(t.next_size, seen - t.consumed);
            if (step != Step::more) {
                return step == Step::wait;
            }
            start_unfinished(t.next_size);
        }
        // The budget is spent, with bytes perhaps still in the kernel: the
        // wait that follows wakes for them, whatever mark an earlier look
        // set for a frame since taken.
        set_low_mark(1);
        return true;
    }

    enum class Step { more, wait, stop };

    // A read found nothing (EAGAIN), the end of the stream, or an error.
    Step after_failed_read(ssize_t n)
    {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Step::wait;
        }
        if (n < 0 && errno == EINTR) {
            return Step::more;
        }
        change(n == 0 ? ConnectionEvent::peer_ended : ConnectionEvent::io_failed);
        return Step::stop;
    }

    // The kernel holds `held` bytes of a frame of `size` (0: nothing), and
    // is to wake this side once all of it is there. `more` when it says it
    // cannot hold that much: the frame is to be taken in. `stop` when the
    // peer has ended its side mid-frame.
    Step wait_for_frame(std::size_t size, std::size_t held)
    {
        set_low_mark(held == 0 ? 1 : size);
        partial_seen_.store(held, std::memory_order_relaxed);
        if (held == 0) {
            return Step::wait;
        }
        // Asked of the kernel now, with the mark set: a wake-up may be older
        // than the mark, and the peer's end may have come before it.
        pollfd ready{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&ready, 1, 0) <= 0) {
            return Step::wait;
        }
        if ((ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            change((ready.revents & POLLERR) != 0 ? ConnectionEvent::io_failed : ConnectionEvent::peer_ended);
            return Step::stop;
        }
        return (ready.revents & POLLIN) != 0 ? Step::more : Step::wait;
    }

    // Every way out of read_ready that leads to a wait sets the mark for what
    // the kernel then holds: a mark left from a frame since taken would keep
    // a smaller frame after it from waking this side.
    void set_low_mark(std::size_t mark)
    {
        if (mark != low_mark_) {
            const int value = static_cast<int>(mark);
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
                low_mark_ = mark;
            }
        }
    }

    // The frame of `size` at the front is taken in from here on as it comes.
    void start_unfinished(std::size_t size)
    {
        partial_seen_.store(0, std::memory_order_relaxed);
        unfinished_ = std::make_unique<Unfinished>(weak_from_this(), size);
        UnfinishedFrames::process().hold(*unfinished_, size);
    }

    // Reads on into the frame taken in unfinished; once it is whole, hands
    // it out. `more` when it is out and reading goes on past it.
    Step take_in_unfinished()
    {
        Unfinished& u = *unfinished_;
        if (u.have < u.size) {
            const ssize_t n = ::recv(fd_, u.bytes.get() + u.have, u.size - u.have, MSG_DONTWAIT);
            if (n <= 0) {
                const Step step = after_failed_read(n);
                if (step == Step::wait) {
                    set_low_mark(u.size - u.have);
                }
                return step;
            }
            last_received_.store(to_ticks(Clock::now()), std::memory_order_relaxed);
            u.have += static_cast<std::size_t>(n);
            if (u.have < u.size) {
                set_low_mark(u.size - u.have);
                return Step::wait;
            }
        }
        const Taken t = take_frames(std::span<const std::byte>(u.bytes.get(), u.size));
        if (state() == ConnectionState::closed) {
            return Step::stop;
        }
        if (t.consumed > 0) {
            unfinished_.reset();
        }
        return t.go_on ? Step::more : Step::stop;
    }

    // `now`: hand the frame to the kernel on this thread when nothing waits
    // ahead of it; otherwise it is queued and the connection's own thread
    // writes it.
    SendResult submit(const wire::Frame& plain, bool now)
    {
        WriteLock lock(write_mutex_);
        if (state() != ConnectionState::open) {
            return SendResult::closed;
        }
        const bool seal = wire::sealed(wire::frame_type(plain));
        if (seal && !sealing_) {
            // Never sent in the clear: before its keys, a connection has no
            // session to send it in.
            return SendResult::closed;
        }
        // Sealed under the lock, so that frames are numbered in the order
        // they are written; into this thread's buffer, and copied only if
        // the kernel does not take it all at once. Whatever fails after
        // this ends the connection, so no number is lost to a live one.
        Written w;
        if (seal) {
            const auto scratch = thread_buffer<sealed_frames, max_sealed_frame>();
            const auto sealed = std::span(scratch.data(), FrameSealer::sealed_size(plain));
            util::assert_held(write_mutex_);
            sealing_->sealer.seal(plain, sealed);
            w = write_or_queue(sealed, now, [&] { return copy_of(sealed); });
        } else {
            w = write_or_queue(plain.view(), now, [&] { return plain; });
        }
        if (w.failed) {
            if (w.window_shut) {
                count_drop(Drop::window_shut);
            } else if (*w.failed == CloseCause::backlog_full) {
                count_drop(Drop::backlog_full);
            }
            change(ConnectionEvent::send_failed, *w.failed, lock);
            return *w.failed == CloseCause::backlog_full ? SendResult::backlog_full : SendResult::closed;
        }
        lock.unlock();
        if (w.start_write && now) {
            // The kernel took only part of it, or nothing: wait until it can
            // take more.
            asio::dispatch(strand_, [self = shared_from_this()] { self->arm_write(); });
        } else if (w.start_write) {
            // Most likely writable at once: write first, wait only if not.
            asio::post(strand_, [self = shared_from_this()] {
                if (self->state() != ConnectionState::closed) {
                    self->write_ready();
                }
            });
        }
        return SendResult::sent;
    }

    static wire::Frame copy_of(std::span<const std::byte> bytes)
    {
        auto copy = std::make_shared_for_overwrite<std::byte[]>(bytes.size());
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        return wire::Frame{std::move(copy), static_cast<std::uint32_t>(bytes.size())};
    }

    // Under the write lock: with `now`, straight to the kernel when nothing
    // waits ahead of it; the rest queued within the backlog bound, as the
    // frame `to_queue` gives (the same bytes, kept).
    template <class ToQueue>
    Written write_or_queue(std::span<const std::byte> bytes, bool now, ToQueue&& to_queue)
    {
        util::assert_held(write_mutex_);
        std::size_t written = 0;
        if (now && queue_.empty() && !write_armed_) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(bytes.size())) {
                return {};
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return {.failed = CloseCause::peer_reset};
            }
            written = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (queue_.empty()) {
            // Waiting for the kernel starts now.
            kernel_took_ = Clock::now();
        } else if (Clock::now() - kernel_took_ > shut_window_limit) {
            // A peer whose window has stayed shut this long is reading
            // nothing; zero-window probes it acknowledges would keep it for
            // hours, until the backlog filled.
            return {.failed = CloseCause::backlog_full, .window_shut = true};
        }
        const std::size_t cost = bytes.size() - written + queued_frame_overhead;
        if (backlog_ + cost > default_backlog_limit) {
            return {.failed = CloseCause::backlog_full};
        }
        queue_.push_back({to_queue(), written});
        backlog_ += cost;
        if (write_armed_) {
            return {};
        }
        write_armed_ = true;
        return {.failed = std::nullopt, .start_write = true};
    }

    void arm_write()
    {
        util::assert_in_strand(strand_);
        if (state() == ConnectionState::closed) {
            return;
        }
        socket_.async_wait(asio::ip::tcp::socket::wait_write,
                           asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                               if (self->state() == ConnectionState::closed) {
                                   return;
                               }
                               if (ec) {
                                   self->change(ConnectionEvent::io_failed);
                                   return;
                               }
                               self->write_ready();
                           }));
    }

    void write_ready()
    {
        util::assert_in_strand(strand_);
        WriteLock lock(write_mutex_);
        while (!queue_.empty()) {
            std::array<iovec, max_iovecs> iov;
            int count = 0;
            for (std::size_t i = 0; i < queue_.size() && count < max_iovecs; ++i, ++count) {
                const Pending& p = queue_[i];
                iov[count].iov_base = const_cast<std::byte*>(p.frame.bytes.get()) + p.offset;
                iov[count].iov_len = p.frame.size - p.offset;
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    break;
                }
                change(ConnectionEvent::io_failed, CloseCause::local, lock);
                return;
            }
            std::size_t left = static_cast<std::size_t>(n);
            backlog_ -= left;
            if (n > 0) {
                kernel_took_ = Clock::now();
            }
            while (left > 0) {
                Pending& p = queue_.front();
                const std::size_t rest = p.frame.size - p.offset;
                if (left < rest) {
                    p.offset += left;
                    left = 0;
                } else {
                    left -= rest;
                    backlog_ -= queued_frame_overhead;
                    queue_.pop_front();
                }
            }
        }
        if (!queue_.empty()) {
            lock.unlock();
            arm_write();
            return;
        }
        write_armed_ = false;
        // The end of stream a graceful close left to the flush.
        if (state() == ConnectionState::closing && ::shutdown(fd_, SHUT_WR) != 0) {
            change(ConnectionEvent::io_failed, CloseCause::local, lock);
        }
    }

    Strand strand_;
    asio::ip::tcp::socket socket_;
    int fd_ = -1;
    Endpoint remote_;
    // Under the write lock.
    mutable Endpoint local_;
    mutable bool local_known_ = false;
    // Set by start and given up when the owner is told of the end.
    std::shared_ptr<Events> events_;
    // The kernel's low mark for reading (SO_RCVLOWAT), strand only: 1, or
    // what a frame begun and not yet whole still needs.
    std::size_t low_mark_ = 1;
    // A frame the kernel could not hold whole, if one is coming (strand only).
    std::unique_ptr<Unfinished> unfinished_;
    // Bytes of that frame the kernel held when it began to wait (0: none
    // waits); moved on by last_received as more of it comes.
    mutable std::atomic<std::size_t> partial_seen_{0};
    std::unique_ptr<asio::steady_timer> linger_;
    // While paused (strand only): the watch for a peer that has gone.
    std::unique_ptr<asio::steady_timer> pause_timer_;
    bool pause_watched_ = false;
    // A wait for bytes is under way (strand only).
    bool read_armed_ = false;
    // Read, and reading goes on once the handler calls the frames handed
    // off have run (strand only).
    bool read_on_ = false;
    int gone_for_ = 0;  // checks in a row that found the peer gone
    mutable std::atomic<std::int64_t> last_received_{0};
    // The owner's latest word, from any thread; the strand reads it where it
    // decides whether to hand out the next frame or wait for more bytes.
    std::atomic<bool> paused_{false};
    // Changed only by change(), under the write lock.
    std::atomic<ConnectionState> state_{ConnectionState::open};
    CloseCause close_cause_ = CloseCause::local;
    // Frames handed to the owner (strand only).
    std::size_t frames_ = 0;

    mutable WriteMutex write_mutex_;
    // Frees each frame's entry as it is written: a queue that never empties
    // still holds only what waits.
    util::FifoQueue<Pending> queue_;
    std::size_t backlog_ = 0;
    // A write of the queue is under way: later frames queue behind it.
    bool write_armed_ = false;
    Alive alive_;
    // When the kernel last took bytes of the queue, or it began waiting.
    Clock::time_point kernel_took_{};
    // Set under the write lock, on the strand or before start; read by
    // senders under the lock and by the strand.
    Guarded<Sealing> sealing_;
    [[no_unique_address]] util::DebugFlag started_;
};

Unfinished::Unfinished(std::weak_ptr<TcpConnection> of, std::size_t frame_size)
    : connection(std::move(of)), bytes(std::make_unique_for_overwrite<std::byte[]>(frame_size)), size(frame_size)
{
}

std::function<void()> Unfinished::pushed_out()
{
    return [c = connection.lock()] {
        if (c) {
            c->abort(CloseCause::timed_out);
        }
    };
}

}  // namespace

void bound_retransmissions(int fd)
{
    constexpr int tcp_rto_max_ms = 44;  // TCP_RTO_MAX_MS, Linux 6.15
    constexpr int cap_ms = 1000;        // the least the kernel takes
    constexpr int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_THIN_LINEAR_TIMEOUTS, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, tcp_rto_max_ms, &cap_ms, sizeof cap_ms);
}

void tune(asio::ip::tcp::socket& socket)
{
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
}

std::shared_ptr<StreamConnection> make_tcp_connection(asio::ip::tcp::socket socket)
{
    return std::make_shared<TcpConnection>(std::move(socket));
}

std::shared_ptr<StreamConnection> make_tcp_connection(asio::ip::tcp::socket socket, const Endpoint& remote,
                                                      const Endpoint& listening)
{
    return std::make_shared<TcpConnection>(std::move(socket), remote, listening);
}

std::size_t live_stream_connections() { return connections_alive.load(std::memory_order_relaxed); }

}  // namespace platform::net
