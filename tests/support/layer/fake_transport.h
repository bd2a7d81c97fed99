// A transport without sockets, and a clock that moves only when told, under
// a real session (host or client): the session's rules (who is ended when, what is answered,
// what a player is sent) are driven event by event and read back, with no
// loopback traffic and no waiting on real time.
//
// One thread stands in for the network pool: every callback into the session
// (a connection accepted, a frame, a datagram, a tick, an end) runs on it, one
// at a time and in order, as the pool's strands would. The test's calls
// (accept, receive, query, tick) return once the session has handled them;
// what the session sends is recorded on each connection or socket.
#pragma once

#include "net/transport.h"
#include "wire/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::dplay::testing {

class FakeLoop {
public:
    FakeLoop() : thread_([this] { run_all(); }) {}
    ~FakeLoop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_all();
    }

    // Runs `task` on the loop, after what was posted before it, and waits
    // for it and for everything it posted in turn.
    void run(std::function<void()> task)
    {
        post(std::move(task));
        drain();
    }

    // Returns once nothing is queued or running.
    void drain()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
    }

private:
    void run_all()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            busy_ = true;
            lock.unlock();
            task();
            lock.lock();
            busy_ = false;
            if (tasks_.empty()) {
                idle_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// How a fake connection was ended by its owner, if it was (whether or not
// its peer had ended it first).
enum class Ended { no, gracefully, aborted };

class FakeConnection final : public net::StreamConnection, public std::enable_shared_from_this<FakeConnection> {
public:
    FakeConnection(FakeLoop& loop, net::Endpoint remote, net::Endpoint local, net::Clock::time_point now)
        : loop_(loop), remote_(remote), local_(local), last_received_(now)
    {
    }

    // The peer's side, from the test thread.

    // Handed to the owner as the real connection hands a frame it read:
    // held while the owner has paused reading or said `later`, and handed
    // out again once it resumes.
    void receive(const net::wire::Frame& frame, net::Clock::time_point now)
    {
        loop_.run([self = shared_from_this(), frame, now] {
            std::lock_guard lock(self->mutex_);
            self->last_received_ = now;
            self->held_.push_back(frame);
        });
        loop_.run([self = shared_from_this()] { self->deliver_held(); });
    }

    // The peer closed its side (or reset) and nothing more comes.
    void peer_ends(net::CloseCause cause = net::CloseCause::peer_closed)
    {
        loop_.run([self = shared_from_this(), cause] { self->finish(cause); });
    }

    // What the owner did, read back.

    std::vector<net::wire::Frame> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    Ended ended() const
    {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    net::CloseCause abort_cause() const
    {
        std::lock_guard lock(mutex_);
        return abort_cause_;
    }
    bool paused() const
    {
        std::lock_guard lock(mutex_);
        return paused_;
    }

    // The transport's side.

    void start(std::shared_ptr<Events> events) override
    {
        std::lock_guard lock(mutex_);
        events_ = std::move(events);
    }
    SendResult send(const net::wire::Frame& frame) override
    {
        std::lock_guard lock(mutex_);
        if (ended_ != Ended::no) {
            return SendResult::closed;
        }
        sent_.push_back(frame);
        return SendResult::sent;
    }
    SendResult send_soon(const net::wire::Frame& frame) override { return send(frame); }
    // Frames pass in the clear: what the session decides is what is read
    // back, and the sealing is the real connection's, tested on its own.
    void set_keys(const net::SessionKeys&) override
    {
        std::lock_guard lock(mutex_);
        keyed_ = true;
    }
    bool keyed() const
    {
        std::lock_guard lock(mutex_);
        return keyed_;
    }
    void pause_reading() override
    {
        std::lock_guard lock(mutex_);
        paused_ = true;
    }
    void resume_reading() override
    {
        {
            std::lock_guard lock(mutex_);
            paused_ = false;
        }
        loop_.post([self = shared_from_this()] { self->deliver_held(); });
    }
    void close_gracefully(std::optional<net::wire::Frame> last) override
    {
        std::lock_guard lock(mutex_);
        if (ended_ != Ended::no) {
            return;
        }
        if (last) {
            sent_.push_back(*last);
        }
        ended_ = Ended::gracefully;
        if (closed_) {
            return;
        }
        // The peer's end of the stream comes back later, on the loop.
        loop_.post([self = shared_from_this()] { self->finish(net::CloseCause::local); });
    }
    void abort(net::CloseCause cause) override
    {
        std::lock_guard lock(mutex_);
        if (ended_ != Ended::no) {
            return;
        }
        ended_ = Ended::aborted;
        abort_cause_ = cause;
        if (closed_) {
            return;
        }
        loop_.post([self = shared_from_this(), cause] { self->finish(cause); });
    }
    net::Endpoint remote_endpoint() const override { return remote_; }
    net::Endpoint local_endpoint() const override { return local_; }
    net::Clock::time_point last_received() const override
    {
        std::lock_guard lock(mutex_);
        return last_received_;
    }
    bool reading_paused() const override { return paused(); }
    bool bytes_waiting() const override
    {
        std::lock_guard lock(mutex_);
        return !held_.empty();
    }

private:
    // On the loop.
    void deliver_held()
    {
        for (;;) {
            std::shared_ptr<Events> events;
            net::wire::Frame frame;
            {
                std::lock_guard lock(mutex_);
                if (paused_ || stopped_ || held_.empty() || !events_) {
                    return;
                }
                events = events_;
                frame = held_.front();
            }
            // As the real connection hands it out: opened, its header's
            // size the plain body's.
            const net::wire::FrameHeader header{net::wire::frame_type(frame),
                                                static_cast<std::uint32_t>(frame.size - net::wire::frame_header_size)};
            const net::FrameResult result =
                events->on_frame(header, frame.view().subspan(net::wire::frame_header_size));
            std::lock_guard lock(mutex_);
            if (result == net::FrameResult::later) {
                return;  // kept, first, until the owner resumes
            }
            held_.pop_front();
            if (result == net::FrameResult::stop) {
                stopped_ = true;
                return;
            }
        }
    }

    void finish(net::CloseCause cause)
    {
        std::shared_ptr<Events> events;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            stopped_ = true;
            events = std::move(events_);
        }
        if (events) {
            events->on_closed(cause);
        }
    }

    FakeLoop& loop_;
    const net::Endpoint remote_;
    const net::Endpoint local_;
    mutable std::mutex mutex_;
    std::shared_ptr<Events> events_;
    std::vector<net::wire::Frame> sent_;
    std::deque<net::wire::Frame> held_;
    net::Clock::time_point last_received_;
    Ended ended_ = Ended::no;
    net::CloseCause abort_cause_ = net::CloseCause::local;
    bool paused_ = false;
    bool keyed_ = false;
    bool stopped_ = false;
    bool closed_ = false;
};

// What a listener or socket calls back, from start until close.
template <class Callback>
class CallbackSlot {
public:
    void set(Callback callback)
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    void clear() { set(nullptr); }
    // A copy, so that it is called without the slot's lock.
    Callback get() const
    {
        std::lock_guard lock(mutex_);
        return callback_;
    }
    bool started() const { return static_cast<bool>(get()); }

private:
    mutable std::mutex mutex_;
    Callback callback_;
};

class FakeListener final : public net::StreamListener {
public:
    explicit FakeListener(net::Endpoint local) : local_(local) {}

    void start(OnAccept on_accept) override { on_accept_.set(std::move(on_accept)); }
    net::Endpoint local_endpoint() const override { return local_; }
    void end_connections_when_unacknowledged(std::chrono::milliseconds) override {}
    void close() override { on_accept_.clear(); }
    bool started() const { return on_accept_.started(); }

    // On the loop; false when not listening.
    bool accept(std::shared_ptr<net::StreamConnection> connection)
    {
        const OnAccept on_accept = on_accept_.get();
        if (!on_accept) {
            return false;
        }
        on_accept(std::move(connection));
        return true;
    }

private:
    const net::Endpoint local_;
    CallbackSlot<OnAccept> on_accept_;
};

struct SentDatagram {
    std::vector<std::byte> bytes;
    net::Endpoint to;
};

class FakeDatagramSocket final : public net::DatagramSocket, public std::enable_shared_from_this<FakeDatagramSocket> {
public:
    // What answers a query sent from this socket, if anything: the session
    // the test plays the host of.
    using Responder = std::function<std::optional<net::wire::EnumResponse>(const net::wire::EnumQuery&)>;

    FakeDatagramSocket(FakeLoop& loop, net::Endpoint local, Responder responder = {})
        : loop_(loop), local_(local), responder_(std::move(responder))
    {
    }

    void start(OnDatagram on_datagram) override { on_datagram_.set(std::move(on_datagram)); }
    bool send_to(std::span<const std::byte> bytes, const net::Endpoint& to,
                 const std::optional<net::LocalAddress>&) override
    {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({{bytes.begin(), bytes.end()}, to});
        }
        const net::wire::DecodedDatagram d = net::wire::decode_datagram(bytes);
        if (responder_ && d.check == net::wire::Check::ok && d.type == net::wire::DatagramType::enum_query) {
            if (auto answer = responder_(d.query)) {
                answer->nonce = d.query.nonce;
                answer->session_port = to.port();
                auto out = std::make_shared<std::vector<std::byte>>(net::wire::enum_query_size);
                out->resize(net::wire::encode(*answer, *out));
                loop_.post([self = shared_from_this(), out, to] { self->arrive(net::Datagram{*out, to, {}}); });
            }
        }
        return true;
    }
    bool send_broadcast(std::span<const std::byte>, const net::Endpoint&) override { return false; }
    net::Endpoint local_endpoint() const override { return local_; }
    void close() override { on_datagram_.clear(); }
    bool started() const { return on_datagram_.started(); }

    // On the loop.
    void arrive(const net::Datagram& datagram)
    {
        if (const OnDatagram on_datagram = on_datagram_.get()) {
            on_datagram(datagram);
        }
    }

    std::vector<SentDatagram> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    FakeLoop& loop_;
    const net::Endpoint local_;
    const Responder responder_;
    CallbackSlot<OnDatagram> on_datagram_;
    mutable std::mutex mutex_;
    std::vector<SentDatagram> sent_;
};

class FakeTimer final : public net::RepeatingTimer {
public:
    explicit FakeTimer(std::function<void()> tick) : tick_(std::move(tick)) {}

    // Held while a tick runs, so that once stop returns none runs.
    void stop() override
    {
        std::lock_guard lock(mutex_);
        tick_ = nullptr;
    }
    void fire()
    {
        std::lock_guard lock(mutex_);
        if (tick_) {
            tick_();
        }
    }

private:
    std::mutex mutex_;
    std::function<void()> tick_;
};

// An outgoing connection the test makes, or fails, when it chooses.
class FakePendingConnect final : public net::PendingConnect {
public:
    FakePendingConnect(std::vector<net::Endpoint> targets, Done done)
        : targets_(std::move(targets)), done_(std::move(done))
    {
    }

    const std::vector<net::Endpoint>& targets() const { return targets_; }

    // Calls `done` once, with `connection` or `error`; false when it was
    // called already (the attempt was cancelled).
    bool finish(std::shared_ptr<net::StreamConnection> connection, int error)
    {
        Done done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(done_);
            done_ = nullptr;
        }
        if (!done) {
            return false;
        }
        done(std::move(connection), error);
        return true;
    }

    void cancel() override { finish(nullptr, ECANCELED); }

private:
    const std::vector<net::Endpoint> targets_;
    std::mutex mutex_;
    Done done_;
};

class FakeTransport final : public net::Transport {
public:
    // The address every fake socket is bound at; its port is the one asked
    // for.
    static constexpr std::array<std::uint8_t, 4> host_address{198, 18, 0, 1};
    // Where the connections a session makes come from.
    static constexpr std::array<std::uint8_t, 4> client_address{198, 18, 0, 2};

    net::Clock::time_point now() const override { return now_.load(); }
    unsigned loops() const override { return 1; }
    std::shared_ptr<net::StreamListener> listen(const net::Endpoint& local, int&) override
    {
        std::lock_guard lock(mutex_);
        listener_ = std::make_shared<FakeListener>(net::Endpoint::v4(host_address, local.port()));
        return listener_;
    }
    std::shared_ptr<net::DatagramSocket> open_datagram(const net::Endpoint& local, int&) override
    {
        std::lock_guard lock(mutex_);
        discovery_ = std::make_shared<FakeDatagramSocket>(loop_, net::Endpoint::v4(host_address, local.port()),
                                                          responder_);
        return discovery_;
    }
    std::shared_ptr<net::RepeatingTimer> repeat(std::chrono::milliseconds, std::function<void()> tick) override
    {
        std::lock_guard lock(mutex_);
        timers_.push_back(std::make_shared<FakeTimer>(std::move(tick)));
        return timers_.back();
    }
    std::shared_ptr<net::PendingConnect> connect(std::vector<net::Endpoint> targets, std::optional<net::Endpoint>,
                                                 std::chrono::milliseconds, std::chrono::milliseconds,
                                                 net::PendingConnect::Done done) override
    {
        auto pending = std::make_shared<FakePendingConnect>(std::move(targets), std::move(done));
        {
            std::lock_guard lock(mutex_);
            connects_.push_back(pending);
        }
        connecting_.notify_all();
        return pending;
    }
    // Numeric IPv4 text and the names the test gave; nothing reaches the
    // system's resolver.
    std::vector<net::Endpoint> resolve(const std::string& host, std::uint16_t port) override
    {
        std::lock_guard lock(mutex_);
        resolved_.push_back(host);
        if (const auto named = names_.find(host); named != names_.end()) {
            std::vector<net::Endpoint> out;
            for (const net::Endpoint& e : named->second) {
                out.push_back(e.with_port(port));
            }
            return out;
        }
        in_addr numeric{};
        if (inet_pton(AF_INET, host.c_str(), &numeric) != 1) {
            return {};
        }
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &numeric, bytes.size());
        return {net::Endpoint::v4(bytes, port)};
    }
    net::DescriptorBudget raise_descriptor_limit() override { return {4096, 16}; }
    bool datagram_port_may_be_held(const net::Endpoint& at) override
    {
        std::lock_guard lock(mutex_);
        return held_ports_.contains(at.port());
    }

    // The test's side.

    void advance(std::chrono::milliseconds by) { now_.store(now_.load() + by); }

    // Queries sent from sockets opened from now on are answered with this,
    // its nonce and port those of the query: the host a client joins. The
    // first `unanswered` queries go unanswered, as a busy or far host's
    // would.
    void answer_queries(net::wire::EnumResponse answer, std::size_t unanswered = 0)
    {
        std::lock_guard lock(mutex_);
        responder_ = [answer, unanswered, asked = std::make_shared<std::atomic<std::size_t>>(0)](
                         const net::wire::EnumQuery& q) -> std::optional<net::wire::EnumResponse> {
            if (!(q.application == answer.application) || asked->fetch_add(1) < unanswered) {
                return std::nullopt;
            }
            return answer;
        };
    }

    // `host` names these addresses from now on (their ports are ignored).
    void name(const std::string& host, std::vector<net::Endpoint> addresses)
    {
        std::lock_guard lock(mutex_);
        names_[host] = std::move(addresses);
    }

    // Every name or address text asked of resolve, in order.
    std::vector<std::string> resolved() const
    {
        std::lock_guard lock(mutex_);
        return resolved_;
    }

    // Another host holds `port` on this machine.
    void hold_port(std::uint16_t port)
    {
        std::lock_guard lock(mutex_);
        held_ports_.insert(port);
    }

    // Whether the session has started listening and answering.
    bool serving() const
    {
        std::lock_guard lock(mutex_);
        return listener_ && listener_->started() && discovery_ && discovery_->started();
    }

    // A connection from `from`, accepted and handed to the session; null
    // when the session is not listening.
    std::shared_ptr<FakeConnection> connect(const net::Endpoint& from)
    {
        auto listener = listener_now();
        if (!listener) {
            return nullptr;
        }
        auto connection = std::make_shared<FakeConnection>(loop_, from, listener->local_endpoint(), now());
        bool taken = false;
        loop_.run([&] { taken = listener->accept(connection); });
        return taken ? connection : nullptr;
    }

    // Waits for the session's next outgoing connection and makes it: the
    // host at its first target accepts. Null if none was asked for.
    std::shared_ptr<FakeConnection> accept_connect()
    {
        std::shared_ptr<FakePendingConnect> pending;
        {
            std::unique_lock lock(mutex_);
            if (!connecting_.wait_for(lock, std::chrono::seconds(20), [this] { return !connects_.empty(); })) {
                return nullptr;
            }
            pending = connects_.front();
            connects_.erase(connects_.begin());
        }
        auto connection = std::make_shared<FakeConnection>(loop_, pending->targets().front(),
                                                           net::Endpoint::v4(client_address, 50000), now());
        bool made = false;
        loop_.run([&] { made = pending->finish(connection, 0); });
        return made ? connection : nullptr;
    }

    // A datagram to the session's discovery socket, from `from`.
    void query(std::span<const std::byte> bytes, const net::Endpoint& from)
    {
        std::shared_ptr<FakeDatagramSocket> socket;
        {
            std::lock_guard lock(mutex_);
            socket = discovery_;
        }
        if (socket) {
            const net::LocalAddress to{socket->local_endpoint(), 1};
            loop_.run([&] { socket->arrive(net::Datagram{bytes, from, to}); });
        }
    }

    std::vector<SentDatagram> answers() const
    {
        std::lock_guard lock(mutex_);
        return discovery_ ? discovery_->sent() : std::vector<SentDatagram>{};
    }

    // Every timer's tick, once, on the loop.
    void tick()
    {
        std::vector<std::shared_ptr<FakeTimer>> timers;
        {
            std::lock_guard lock(mutex_);
            timers = timers_;
        }
        loop_.run([&] {
            for (const auto& t : timers) {
                t->fire();
            }
        });
    }

    // Waits until what the session queued on the loop has run.
    void settle() { loop_.drain(); }

private:
    std::shared_ptr<FakeListener> listener_now()
    {
        std::lock_guard lock(mutex_);
        return listener_;
    }

    // Starts at the real time, so that a session's waits on real time (how
    // long Connect waits for an answer, EnumHosts' rounds) stay as long as
    // they are; it only moves on when told.
    std::atomic<net::Clock::time_point> now_{net::Clock::now()};
    FakeLoop loop_;
    mutable std::mutex mutex_;
    std::shared_ptr<FakeListener> listener_;
    std::shared_ptr<FakeDatagramSocket> discovery_;
    std::vector<std::shared_ptr<FakeTimer>> timers_;
    std::condition_variable connecting_;
    std::vector<std::shared_ptr<FakePendingConnect>> connects_;
    std::set<std::uint16_t> held_ports_;
    std::map<std::string, std::vector<net::Endpoint>> names_;
    std::vector<std::string> resolved_;
    FakeDatagramSocket::Responder responder_;
};

}  // namespace platform::dplay::testing
