// As on the host side, network callbacks only queue work and the handler
// runs as a task of a lane with no lock of this file held
// (docs/threading.md).

#include "dplay/client_session.h"

#include "com/com_ptr.h"
#include "dplay/address_endpoint.h"
#include "dplay/dispatcher.h"
#include "dplay/object_support.h"
#include "dplay/session_timing.h"
#include "net/datagram_socket.h"
#include "net/drop_counters.h"
#include "net/repeating_timer.h"
#include "net/stream_connection.h"
#include "net/wire.h"

#include <dplay8.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace platform::dplay {
namespace {

using net::CloseCause;
using net::Drop;
using net::StreamConnection;
using Clock = std::chrono::steady_clock;
namespace wire = net::wire;

class ClientCore;

// One EnumHosts call: the queries it sent and the answers it hands out.
struct Enumeration {
    // One round of queries. The nonce is the same for every target of the round, so the answers of
    // several hosts match one entry, and latency is counted from the round answered, not from the
    // first.
    struct Query {
        std::uint64_t nonce;
        Clock::time_point sent;
    };

    GUID application{};
    void* user_context = nullptr;
    std::vector<net::Endpoint> targets;
    // Asked at a broadcast address: the answers come from the hosts' own
    // addresses, so any address at a port asked may answer.
    bool broadcast = false;
    // This and the fields around it are filled in before the socket starts and only read
    // afterwards, so enum_answer uses them without the mutex.
    std::shared_ptr<net::DatagramSocket> socket;
    net::Endpoint local;
    std::shared_ptr<Lane> lane;

    // Guards the fields below, which the calling thread, the network callback and the handler's
    // lane share.
    std::mutex mutex;
    std::condition_variable settled;
    std::vector<Query> queries;
    bool open = true;
    // Answers accepted but not yet through deliver_answer. It is raised before the push and
    // lowered after the handler, and enum_hosts waits for zero.
    std::size_t in_flight = 0;
    std::size_t delivered = 0;
};

// Connection events of one join attempt; events of an attempt that has
// been given up are ignored by its generation.
struct Link final : StreamConnection::Events {
    bool on_frame(const wire::FrameHeader& header, std::span<const std::byte> body) override;
    void on_closed(CloseCause cause) override;

    // Keeps the core alive until on_closed moves it out. on_frame uses it unchecked, so no frame
    // may follow on_closed.
    std::shared_ptr<ClientCore> core;
    unsigned generation = 0;
};

// EnumHosts and Connect block their caller on changed_ while network callbacks record results
// under mutex_ and wake them. Messages for the application go through lanes of group_. close()
// ends everything and is final, since cancelled_ is never cleared.
class ClientCore final : public ClientSession, public std::enable_shared_from_this<ClientCore> {
public:
    ClientCore(PFNDPNMESSAGEHANDLER handler, void* context)
        : target_(handler, context), group_(std::make_shared<LaneGroup>()),
          session_lane_(std::make_shared<Lane>(group_)), timing_(session_timing())
    {
    }

    // True inside a handler of the session lane or of an enumeration's lane, as both are made from
    // group_.
    bool called_from_handler() const override { return group_->running_on_this_thread(); }

    // Blocks for the whole enumeration: it sends the rounds of queries and waits between them,
    // while enum_answer checks what arrives and deliver_answer hands it out. Finding no host is
    // still S_OK.
    HRESULT enum_hosts(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                       const void* user_data, DWORD user_data_size, DWORD count, DWORD retry, DWORD timeout,
                       void* user_context, DPNHANDLE* handle, DWORD flags) override
    {
        if ((flags & ~DWORD{DPNENUMHOSTS_SYNC}) != 0) {
            return DPNERR_INVALIDFLAGS;
        }
        if ((flags & DPNENUMHOSTS_SYNC) == 0 || user_data != nullptr || user_data_size != 0) {
            return DPNERR_UNSUPPORTED;
        }
        if (desc == nullptr || host == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        // Zero passes these limits because it selects a default below.
        if (desc->dwSize != sizeof(DPN_APPLICATION_DESC) || handle != nullptr || count > max_enum_count ||
            retry > max_enum_milliseconds || timeout > max_enum_milliseconds) {
            return DPNERR_INVALIDPARAM;
        }
        const SessionTiming defaults = session_timing();
        // With count 3, retry 500 and timeout 0, three rounds go out: 500 ms of waiting follow the
        // first and the second, and the default enum_timeout follows the third.
        const DWORD tries = count != 0 ? count : defaults.enum_count;
        const auto interval = retry != 0 ? milliseconds(retry) : defaults.enum_retry_interval;
        const auto wait_last = timeout != 0 ? milliseconds(timeout) : defaults.enum_timeout;

        AddressParts parts;
        net::Endpoint local;
        bool port_given = false;
        const HRESULT hr = read_host_and_device(host, device, parts, local, port_given);
        if (FAILED(hr)) {
            return hr;
        }

        auto op = std::make_shared<Enumeration>();
        op->application = desc->guidApplication;
        op->user_context = user_context;
        op->lane = std::make_shared<Lane>(group_);
        // With no port named, every port a host may have taken is asked.
        const PortRange range = host_port_range();
        // Port 0 is only a placeholder here; with_port sets the real one for each target below.
        auto addresses = net::resolve_host(*parts.hostname, 0);
        if (addresses.empty()) {
            return DPNERR_INVALIDHOSTADDRESS;
        }
        // Every address is asked at every port: keep that bounded.
        if (addresses.size() > max_enum_addresses) {
            addresses.resize(max_enum_addresses);
        }
        // Broadcast rules apply only if the name gives a single address and that one is a
        // broadcast address.
        op->broadcast = addresses.size() == 1 && net::is_broadcast_address(addresses.front());
        for (const net::Endpoint& address : addresses) {
            if (parts.port) {
                op->targets.push_back(address.with_port(*parts.port));
                continue;
            }
            for (std::uint16_t i = 0; i < range.count; ++i) {
                // Without a named port, two addresses and a range of 16 ports make 32 targets,
                // each sent one datagram a round. The cast is needed because the sum is an int.
                op->targets.push_back(address.with_port(static_cast<std::uint16_t>(range.first + i)));
            }
        }
        int error = 0;
        op->socket = net::DatagramSocket::open(net::io_engine(), local, error);
        if (!op->socket) {
            return DPNERR_INVALIDDEVICEADDRESS;
        }
        op->local = op->socket->local_endpoint();

        // Refused once close() has begun. Every return before this point needs no end_operation;
        // every one after it does.
        if (!begin_operation()) {
            op->socket->close();
            return DPNERR_USERCANCEL;
        }
        auto self = shared_from_this();
        op->socket->start([self, op](const net::Datagram& d) { self->enum_answer(op, d); });

        bool cancelled = false;
        for (DWORD i = 0; i < tries && !cancelled; ++i) {
            wire::EnumQuery query{random_u64(), op->application};
            {
                std::lock_guard lock(op->mutex);
                // Recorded before anything is sent, or a quick answer would find its nonce unknown
                // and be dropped.
                op->queries.push_back({query.nonce, Clock::now()});
            }
            std::byte bytes[wire::enum_query_size];
            const std::size_t size = wire::encode(query, bytes);
            for (const net::Endpoint& to : op->targets) {
                if (op->broadcast) {
                    op->socket->send_broadcast(std::span(bytes, size), to);
                } else {
                    op->socket->send_to(std::span(bytes, size), to);
                }
            }
            const auto until = Clock::now() + (i + 1 < tries ? interval : wait_last);
            std::unique_lock lock(mutex_);
            // Gives the predicate's value, so a timeout yields false and only close() yields true.
            // Wakeups meant for other waiters of changed_ do not shorten the interval.
            cancelled = changed_.wait_until(lock, until, [this] { return cancelled_; });
        }

        // No answer reaches the handler once this returns.
        op->socket->close();
        {
            std::unique_lock lock(op->mutex);
            // From here enum_answer drops what it gets, so in_flight can only fall and the wait
            // below ends once the handler has returned from the answers already queued.
            op->open = false;
            op->settled.wait(lock, [&] { return op->in_flight == 0; });
        }
        // Comes after the wait, so close() cannot go on to shut the target while answers of this
        // call are still being handed out.
        end_operation();
        return cancelled ? DPNERR_USERCANCEL : S_OK;
    }

    // Joins in two steps, each a wait on changed_: first the TCP connection, reported by tcp_done,
    // then the host's answer to ConnectRequest, reported by link_frame or link_closed. A failed
    // join returns to idle and may be tried again.
    HRESULT connect(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                    const void* security, const void* credentials, const void* user_data, DWORD user_data_size,
                    DPNHANDLE* handle, DWORD flags) override
    {
        if ((flags & ~DWORD{DPNCONNECT_SYNC}) != 0) {
            return DPNERR_INVALIDFLAGS;
        }
        if ((flags & DPNCONNECT_SYNC) == 0 || user_data != nullptr || user_data_size != 0) {
            return DPNERR_UNSUPPORTED;
        }
        if (desc == nullptr || host == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        if (desc->dwSize != sizeof(DPN_APPLICATION_DESC) || security != nullptr || credentials != nullptr ||
            handle != nullptr) {
            return DPNERR_INVALIDPARAM;
        }
        AddressParts parts;
        net::Endpoint local;
        bool local_port_given = false;
        const HRESULT hr = read_host_and_device(host, device, parts, local, local_port_given);
        if (FAILED(hr)) {
            return hr;
        }
        // Without a named port only the first port of the host range is tried, where enum_hosts
        // asks them all.
        const auto targets = net::resolve_host(*parts.hostname, parts.port.value_or(host_port_range().first));
        if (targets.empty()) {
            return DPNERR_INVALIDHOSTADDRESS;
        }

        unsigned generation = 0;
        {
            // The state check, the claim of the joining state and the operation count share one
            // lock. Two calls therefore cannot both start a join, and close() either waits for
            // this one or turns it away. A session that has ended also counts as already
            // connected.
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return DPNERR_USERCANCEL;
            }
            if (state_ == State::joining) {
                return DPNERR_CONNECTING;
            }
            if (state_ != State::idle) {
                return DPNERR_ALREADYCONNECTED;
            }
            state_ = State::joining;
            // A new number and a fresh join_ go together: a late callback of an earlier attempt
            // carries the old number and cannot write into this one.
            generation = ++generation_;
            join_ = Join{};
            ++operations_;
        }

        auto self = shared_from_this();
        std::optional<net::Endpoint> from;
        // Left empty when the device names neither a port nor an address, so PendingConnect is
        // given no local endpoint.
        if (local_port_given || !local.is_unspecified()) {
            from = local;
        }
        auto attempt = net::PendingConnect::start(
            net::io_engine(), targets, from, timing_.connect_attempt_timeout,
            [self, generation](std::shared_ptr<StreamConnection> connection, int error) {
                self->tcp_done(generation, std::move(connection), error);
            });

        std::unique_lock lock(mutex_);
        // Has no deadline of its own: tcp_done ends it on success and on failure alike, the
        // failure being bounded by the timeout passed to PendingConnect.
        changed_.wait(lock, [this] { return join_.tcp_done || cancelled_; });
        if (!join_.tcp_done) {
            // Released around cancel() because tcp_done, the attempt's callback, takes this mutex.
            lock.unlock();
            attempt->cancel();
            lock.lock();
        }
        HRESULT result = S_OK;
        // Tested first, so close() wins even over a connection that was made in the meantime.
        if (cancelled_) {
            result = DPNERR_USERCANCEL;
        } else if (!join_.connection) {
            result = DPNERR_NORESPONSE;
        } else {
            // Connected: ask to join, and wait for the host's answer.
            std::weak_ptr<ClientCore> weak = self;
            session_lane_->set_backpressure(inbound_high_water, inbound_low_water, [weak] {
                if (auto core = weak.lock()) {
                    core->resume_reading();
                }
            });
            auto link = std::make_shared<Link>();
            link->core = self;
            link->generation = generation;
            // Both are set before start(), and the lock is held until the wait below: the first
            // frame or close event then finds the connection in place and already counted.
            connection_ = join_.connection;
            ++live_connections_;
            connection_->start(link);
            connection_->send(wire::make_frame(wire::ConnectRequest{desc->guidApplication, desc->guidInstance}));
            const bool settled = changed_.wait_for(lock, timing_.connect_answer_timeout,
                                                   [this] { return join_.answered || cancelled_; });
            if (cancelled_) {
                result = DPNERR_USERCANCEL;
            } else if (!settled) {
                result = DPNERR_TIMEDOUT;
            } else {
                // Either the host's accept or reject, or DPNERR_NORESPONSE set by link_closed when
                // the connection ended unanswered.
                result = join_.result;
            }
        }
        if (SUCCEEDED(result)) {
            state_ = State::connected;
            housekeeping_ = net::RepeatingTimer::start(net::io_engine(), timing_.housekeeping_period,
                                                       [self] { self->housekeeping(); });
            if (join_.lost) {
                // Admitted, then gone before this woke: the join is still
                // reported, and its end follows at once.
                end_session(*join_.lost);
            }
        } else {
            state_ = State::idle;
            ++generation_;  // whatever the attempt still reports is ignored
            // The move leaves connection_ null. live_connections_ stays raised until link_closed
            // runs for this connection, which lowers it whatever the generation.
            if (auto connection = std::move(connection_)) {
                connection->abort(CloseCause::local);
            }
        }
        join_.connection.reset();
        // end_operation locks the same mutex, which is not recursive.
        lock.unlock();
        end_operation();
        return result;
    }

    HRESULT send(const wire::Frame& frame) override
    {
        std::shared_ptr<StreamConnection> connection;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::connected) {
                return DPNERR_NOCONNECTION;
            }
            // The copy keeps the connection alive through the send, which runs without the lock,
            // even if end_session resets connection_ meanwhile.
            connection = connection_;
        }
        return connection->send(frame) == StreamConnection::SendResult::sent ? S_OK : DPNERR_CONNECTIONLOST;
    }

    // The order matters: blocked calls leave first, then the timer stops, the connection closes,
    // the lanes run dry, and only then is the handler target shut.
    void close() override
    {
        std::shared_ptr<StreamConnection> connection;
        std::shared_ptr<net::RepeatingTimer> housekeeping;
        bool was_connected = false;
        {
            std::unique_lock lock(mutex_);
            cancelled_ = true;
            changed_.notify_all();
            // EnumHosts and Connect in other threads give up and return.
            changed_.wait(lock, [this] { return operations_ == 0; });
            // With no operation left the state cannot be joining, so the value read here is
            // settled.
            was_connected = state_ == State::connected;
            state_ = State::closing;
            connection = connection_;
            housekeeping = std::move(housekeeping_);
        }
        // Stopped without the lock, which housekeeping() itself takes.
        if (housekeeping) {
            housekeeping->stop();
        }
        if (connection) {
            if (was_connected) {
                connection->close_gracefully(wire::make_frame(wire::Disconnect{S_OK}));
            } else {
                connection->abort(CloseCause::local);
            }
        }
        {
            std::unique_lock lock(mutex_);
            // Also covers connections of joins that were given up, whose close event may come well
            // after connect() returned.
            changed_.wait(lock, [this] { return live_connections_ == 0; });
        }
        // With every connection closed nothing more is pushed from the network, so the lanes can
        // only drain.
        group_->wait_idle();
        target_.shut();
    }

    // Network side -----------------------------------------------------------

    bool link_frame(const Link& link, const wire::FrameHeader& header, std::span<const std::byte> body)
    {
        // Runs for each frame of a connection. It returns true for a frame that was taken, and
        // false for one that is ignored or after which the connection is being closed.
        std::unique_lock lock(mutex_);
        if (link.generation != generation_) {
            return false;
        }
        // A frame this state does not take, unless its content is what failed.
        Drop why = Drop::frame_out_of_state;
        // Until the host has answered, only an accept or a reject is valid. After an accept the
        // branch below applies even while the state is still joining, because data may arrive
        // before connect() has woken.
        if (state_ == State::joining && !join_.answered) {
            if (header.type == wire::FrameType::connect_accept) {
                wire::ConnectAccept accept;
                if (wire::decode(body, accept) == wire::Check::ok) {
                    // Stored before the join counts as answered, since data frames take their
                    // sender from it.
                    host_player_id_ = accept.host_player_id;
                    join_.answered = true;
                    join_.result = S_OK;
                    changed_.notify_all();
                    return true;
                }
                why = Drop::frame_malformed;
            } else if (header.type == wire::FrameType::connect_reject) {
                wire::ConnectReject reject;
                if (wire::decode(body, reject) == wire::Check::ok) {
                    join_.answered = true;
                    join_.result = reject.result;
                    changed_.notify_all();
                    // Copied before unlocking, because connect() wakes on this answer and moves
                    // connection_ out.
                    auto connection = connection_;
                    lock.unlock();
                    connection->close_gracefully(std::nullopt);
                    return false;
                }
                why = Drop::frame_malformed;
            }
        } else if (state_ == State::connected || state_ == State::joining) {
            switch (header.type) {
            case wire::FrameType::data: {
                const DPNID sender = host_player_id_;
                // receive() may take the mutex to pause reading, so it has to be free; the sender
                // was copied under it.
                lock.unlock();
                receive(sender, body);
                return true;
            }
            case wire::FrameType::keepalive:
                return true;
            case wire::FrameType::disconnect: {
                wire::Disconnect goodbye;
                if (wire::decode(body, goodbye) == wire::Check::ok) {
                    // Always a failure code, which is how end_session knows that the host said
                    // goodbye: a Disconnect carrying S_OK becomes DPNERR_HOSTTERMINATEDSESSION.
                    // The session itself ends later, when link_closed reports the connection gone.
                    end_reason_ = FAILED(goodbye.reason) ? goodbye.reason : DPNERR_HOSTTERMINATEDSESSION;
                    auto connection = connection_;
                    lock.unlock();
                    connection->close_gracefully(std::nullopt);
                    return false;
                }
                why = Drop::frame_malformed;
                break;
            }
            default:
                break;
            }
        } else {
            return false;  // closing: what still comes is of no interest
        }
        // One unexpected frame costs the connection. Data before the accept counts as
        // frame_out_of_state, an accept that does not decode as frame_malformed.
        net::count_drop(why);
        auto connection = connection_;
        lock.unlock();
        connection->abort(CloseCause::bad_frame);
        return false;
    }

    void link_closed(const Link& link, CloseCause cause)
    {
        std::lock_guard lock(mutex_);
        // Comes before the generation check because close() waits for every connection, including
        // those of abandoned attempts.
        --live_connections_;
        changed_.notify_all();
        if (link.generation != generation_) {
            return;
        }
        if (state_ == State::joining) {
            // Three cases while joining: unanswered becomes a failed join, accepted is noted as
            // lost, and rejected keeps the host's result.
            if (!join_.answered) {
                join_.answered = true;
                join_.result = DPNERR_NORESPONSE;
            } else if (SUCCEEDED(join_.result)) {
                join_.lost = cause;  // Connect ends the session once it has reported the join
            }
            return;
        }
        // In the closing state nothing is raised, so an application that closes the session itself
        // gets no terminate message.
        if (state_ == State::connected) {
            end_session(cause);
        }
    }

private:
    // idle goes to joining, then to connected, or back to idle if the join fails. connected goes
    // to ended when the connection is lost. close() sets closing from whatever state it finds.
    enum class State { idle, joining, connected, ended, closing };

    // What the callbacks report to the waiting connect(). Guarded by mutex_ and reset at the start
    // of each attempt.
    struct Join {
        bool tcp_done = false;
        std::shared_ptr<StreamConnection> connection;
        bool answered = false;
        HRESULT result = DPNERR_NORESPONSE;
        // Set when an admitted connection ended before Connect returned.
        std::optional<CloseCause> lost;
    };

    // Under the lock: a joined session is over. Raised once, after every
    // word received before it.
    void end_session(CloseCause cause)
    {
        state_ = State::ended;
        connection_.reset();
        HRESULT reason = end_reason_;
        // A reason from the host's Disconnect takes precedence over the cause. Without one,
        // timed_out gives DPNERR_TIMEDOUT and any other cause DPNERR_CONNECTIONLOST.
        if (SUCCEEDED(reason)) {
            reason = cause == CloseCause::timed_out ? DPNERR_TIMEDOUT : DPNERR_CONNECTIONLOST;
        }
        auto core = shared_from_this();
        // Uses the lane that receive() pushes to, which is what places this message behind the
        // data already queued.
        session_lane_->push(
            [core, reason] {
                DPNMSG_TERMINATE_SESSION msg{sizeof msg, reason, nullptr, 0};
                core->target_.call(DPN_MSGID_TERMINATE_SESSION, &msg);
            },
            HandlerKind::control);
    }

    // Both EnumHosts and Connect need a host by name and where to go from.
    static HRESULT read_host_and_device(IDirectPlay8Address* host, IDirectPlay8Address* device, AddressParts& parts,
                                        net::Endpoint& local, bool& local_port_given)
    {
        HRESULT hr = read_tcpip_address(host, DPNERR_INVALIDHOSTADDRESS, parts);
        if (FAILED(hr)) {
            return hr;
        }
        // The host name is required, while a missing port is left in parts for the caller to fill
        // in its own way.
        if (!parts.hostname) {
            return DPNERR_INVALIDHOSTADDRESS;
        }
        return device_endpoint(device, local, local_port_given);
    }

    // Each success must be paired with end_operation, or close() waits forever. connect() does the
    // same count inline, together with its state check.
    bool begin_operation()
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return false;
        }
        ++operations_;
        return true;
    }

    void end_operation()
    {
        std::lock_guard lock(mutex_);
        --operations_;
        changed_.notify_all();
    }

    // Called with a null connection when the attempt failed. A connection that comes too late, or
    // second, is aborted here because no one else would take it.
    void tcp_done(unsigned generation, std::shared_ptr<StreamConnection> connection, int error)
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || join_.tcp_done) {
            if (connection) {
                connection->abort(CloseCause::local);
            }
            return;
        }
        join_.tcp_done = true;
        join_.connection = std::move(connection);
        (void)error;
        changed_.notify_all();
    }

    // Runs on the network side. What needs only the datagram and the fixed fields is checked
    // first, without a lock; the rest follows under the enumeration's mutex.
    void enum_answer(const std::shared_ptr<Enumeration>& op, const net::Datagram& d)
    {
        const wire::DecodedDatagram decoded = wire::decode_datagram(d.bytes);
        if (decoded.check != wire::Check::ok || decoded.type != wire::DatagramType::enum_response) {
            net::count_drop(Drop::answer_malformed);
            return;
        }
        const wire::EnumResponse& answer = decoded.response;
        // Only an answer to a query of ours, from where it was sent, for the
        // application asked for: anything else is stale or spoofed. A host
        // answers from its session's own port, so the port it names must be
        // the one it answered from: any other process could otherwise send a
        // joining client to any port of that address.
        std::optional<Drop> why;
        if (!(answer.application == op->application)) {
            why = Drop::answer_other_application;
        } else if (!answers_from(*op, d.from)) {
            why = Drop::answer_unknown_source;
        } else if (answer.session_port != d.from.port()) {
            why = Drop::answer_port_mismatch;
        }
        if (why) {
            net::count_drop(*why);
            return;
        }
        Clock::time_point sent;
        {
            // The iterator is valid only under this lock, since enum_hosts may grow the vector for
            // its next round; hence the copy of sent.
            std::lock_guard lock(op->mutex);
            const auto query = std::find_if(op->queries.begin(), op->queries.end(),
                                            [&](const Enumeration::Query& q) { return q.nonce == answer.nonce; });
            if (!op->open) {
                why = Drop::answer_after_end;
            } else if (query == op->queries.end()) {
                why = Drop::answer_unknown_nonce;
            } else if (op->delivered >= max_enum_responses) {
                why = Drop::answer_over_limit;
            }
            if (why) {
                net::count_drop(*why);
                return;
            }
            sent = query->sent;
            // The query stays in the list, so a host that answers three rounds is reported three
            // times, and each report counts towards max_enum_responses.
            ++op->delivered;
            ++op->in_flight;
        }
        const auto latency = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
        auto core = shared_from_this();
        op->lane->push([core, op, answer, from = d.from, latency] { core->deliver_answer(*op, answer, from, latency); },
                       HandlerKind::control);
    }

    static bool answers_from(const Enumeration& op, const net::Endpoint& from)
    {
        // Normally address and port must both match a target. For a query broadcast to port 5000,
        // any IPv4 address answering from port 5000 passes, and one answering from port 5001
        // passes only if that port was asked too.
        if (!op.broadcast) {
            return std::find(op.targets.begin(), op.targets.end(), from) != op.targets.end();
        }
        return from.is_v4() && std::any_of(op.targets.begin(), op.targets.end(),
                                           [&](const net::Endpoint& to) { return to.port() == from.port(); });
    }

    // On a handler thread.
    void deliver_answer(Enumeration& op, const wire::EnumResponse& answer, const net::Endpoint& from,
                        milliseconds latency)
    {
        com::ComPtr<IDirectPlay8Address> sender(make_address(from));
        com::ComPtr<IDirectPlay8Address> device(make_address(op.local));
        // A copy, because pwszSessionName points to writable text and the answer is const. Like
        // the addresses and desc, it lives only until the handler returns.
        std::u16string name = answer.session_name;
        DPN_APPLICATION_DESC desc{};
        desc.dwSize = sizeof desc;
        desc.dwFlags = answer.session_flags;
        desc.guidInstance = answer.instance;
        desc.guidApplication = answer.application;
        desc.dwMaxPlayers = answer.max_players;
        desc.dwCurrentPlayers = answer.current_players;
        desc.pwszSessionName = name.data();
        DPNMSG_ENUM_HOSTS_RESPONSE msg{};
        msg.dwSize = sizeof msg;
        msg.pAddressSender = sender.get();
        msg.pAddressDevice = device.get();
        msg.pApplicationDescription = &desc;
        msg.pvUserContext = op.user_context;
        msg.dwRoundTripLatencyMS = static_cast<DWORD>(latency.count());
        // As on the host: a message whose addresses could not be made is not
        // handed out.
        if (sender && device) {
            target_.call(DPN_MSGID_ENUM_HOSTS_RESPONSE, &msg);
        }
        // Reached even when the message was not handed out; otherwise enum_hosts would wait
        // forever for this answer.
        std::lock_guard lock(op.mutex);
        if (--op.in_flight == 0) {
            op.settled.notify_all();
        }
    }

    void receive(DPNID sender, std::span<const std::byte> body)
    {
        // The body is only borrowed for this call, so the queued task owns a copy, kept until the
        // handler has returned.
        auto data = std::make_shared_for_overwrite<BYTE[]>(body.size());
        std::memcpy(data.get(), body.data(), body.size());
        auto core = shared_from_this();
        const std::size_t backlog = session_lane_->push(
            [core, data, size = static_cast<DWORD>(body.size()), sender] {
                DPNMSG_RECEIVE msg{sizeof msg, sender, nullptr, data.get(), size, 0};
                core->target_.call(DPN_MSGID_RECEIVE, &msg);
            },
            HandlerKind::received, body.size() + queued_message_overhead);
        // Each message weighs its body plus a fixed overhead, so even empty ones fill the lane.
        // Above the high mark reading stops, and the lane's backpressure callback starts it again
        // through resume_reading.
        if (backlog > inbound_high_water) {
            std::lock_guard lock(mutex_);
            if (connection_) {
                connection_->pause_reading();
            }
        }
    }

    void resume_reading()
    {
        std::lock_guard lock(mutex_);
        // Null once the session has ended or the join was given up, while the lane may still be
        // draining.
        if (connection_) {
            connection_->resume_reading();
        }
    }

    void housekeeping()
    {
        std::shared_ptr<StreamConnection> connection;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::connected) {
                return;
            }
            connection = connection_;
        }
        const auto now = Clock::now();
        // While reading is paused nothing can be received because of this side's own backlog, so
        // silence is not held against the host.
        if (!connection->reading_paused() && now - connection->last_received() > timing_.silence_timeout) {
            net::count_drop(Drop::silent);
            // The cause comes back through link_closed to end_session and reaches the application
            // as DPNERR_TIMEDOUT.
            connection->abort(CloseCause::timed_out);
        } else if (now - connection->last_sent() >= timing_.keepalive_interval) {
            connection->send(keepalive_frame());
        }
    }

    HandlerTarget target_;
    // Declared before session_lane_, which is built from it; members are initialised in the order
    // of declaration.
    std::shared_ptr<LaneGroup> group_;
    std::shared_ptr<Lane> session_lane_;
    const SessionTiming timing_;

    // Guards the mutable fields below. Handlers are never called with it held.
    std::mutex mutex_;
    // One condition serves every wait on mutex_, so each notifies all and each waiter tests its
    // own predicate.
    std::condition_variable changed_;
    State state_ = State::idle;
    bool cancelled_ = false;
    std::size_t operations_ = 0;
    // Raised when a join starts and again when it fails, so at most one attempt's events are
    // current.
    unsigned generation_ = 0;
    Join join_;
    std::shared_ptr<StreamConnection> connection_;
    std::size_t live_connections_ = 0;
    std::shared_ptr<net::RepeatingTimer> housekeeping_;
    DPNID host_player_id_ = 0;
    HRESULT end_reason_ = S_OK;
};

bool Link::on_frame(const wire::FrameHeader& header, std::span<const std::byte> body)
{
    return core->link_frame(*this, header, body);
}

void Link::on_closed(CloseCause cause)
{
    // Moving the pointer out drops the link's hold on the core, while the local one keeps it alive
    // through the call. A second close event would find null and do nothing.
    if (auto c = std::move(core)) {
        c->link_closed(*this, cause);
    }
}

}  // namespace

std::shared_ptr<ClientSession> ClientSession::create(PFNDPNMESSAGEHANDLER handler, void* context)
{
    // Has to be owned by a shared_ptr, because the core calls shared_from_this.
    return std::make_shared<ClientCore>(handler, context);
}

}  // namespace platform::dplay
