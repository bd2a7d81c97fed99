// Network callbacks only queue work; the handler runs as a task of a lane
// (dispatcher.h), never under a lock of this file. Lock order:
// ServerCore::mutex_, then a Shard's mutex, then the connection's own
// (docs/threading.md).

#include "dplay/server_session.h"

#include "com/com_ptr.h"
#include "dplay/address_endpoint.h"
#include "dplay/dispatcher.h"
#include "dplay/object_support.h"
#include "dplay/rate_limiter.h"
#include "dplay/session_timing.h"
#include "net/datagram_socket.h"
#include "net/descriptors.h"
#include "net/drop_counters.h"
#include "net/repeating_timer.h"
#include "net/stream_connection.h"
#include "net/wire.h"

#include <dplay8.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::dplay {
namespace {

using net::CloseCause;
using net::Drop;
using net::StreamConnection;
using Clock = std::chrono::steady_clock;
namespace wire = net::wire;

class ServerCore;

// A peer moves handshake, indicating, connected, and can go to gone from any of them; nothing
// leaves gone. The state tells which container holds it: pending_ for handshake, indicating_ for
// indicating, players_ plus one shard for connected. Code that changes the state has to move the
// peer as well, under the core's mutex. The one exception is a peer lost while indicating, which
// stays in indicating_ until indicate() takes it out.
enum class PeerState {
    handshake,   // connected, its join request not yet read
    indicating,  // the handler is deciding on it
    connected,   // a player
    gone,        // rejected, left or lost
};

// The peer is the event sink of its connection and also what the lane tasks hold on to, so it can
// outlive the connection while calls to the handler are still queued.
struct Peer final : StreamConnection::Events, std::enable_shared_from_this<Peer> {
    bool on_frame(const wire::FrameHeader& header, std::span<const std::byte> body) override;
    void on_closed(CloseCause cause) override;

    // Core and peer refer to each other, through pending_, indicating_ or players_ one way and
    // this pointer the other. peer_closed() resets it, which breaks the cycle.
    std::shared_ptr<ServerCore> core;  // dropped when the connection has closed
    std::shared_ptr<StreamConnection> connection;
    // Every handler call about this client goes through this one lane: the join decision, its
    // creation, its messages and its destruction.
    std::shared_ptr<Lane> lane;
    // The rest is guarded by the core's mutex.
    PeerState state = PeerState::handshake;
    Clock::time_point accepted_at;
    net::Endpoint source;  // the client's address, without its port
    // Valid only while the state is handshake. evict_pending() and join_request() erase the entry
    // and change the state under the same lock, so peer_closed() erases it only if neither of them
    // has.
    std::list<std::shared_ptr<Peer>>::iterator pending_at;
    DPNID id = 0;
    // Read when a message is handed to the handler, not when it arrives: a
    // message's player context is the one the handler last set.
    std::atomic<void*> player_context{nullptr};
    // Set when the client sends a disconnect frame, before the connection is closed, so that
    // peer_closed() can report a normal departure instead of a lost connection.
    bool left_normally = false;
    // Guarded by its shard's mutex.
    std::size_t shard = 0;
    // Index of this peer in its shard's vector, which makes removal possible without a search. It
    // changes when another peer's removal moves this one into the freed place.
    std::size_t slot = 0;
};

// Players are spread over shards, one per thread of the pool, so that a
// broadcast is written out by several threads at once.
struct Shard {
    std::mutex mutex;
    std::vector<std::shared_ptr<Peer>> peers;
};

// What host() was asked for, plus the generated instance and the port actually bound. It is filled
// in locally and moved into session_ in one step, so no reader sees half of it.
struct Session {
    GUID instance{};
    GUID application{};
    DWORD flags = 0;
    DWORD max_players = 0;
    std::u16string name;
    std::uint16_t port = 0;
};

// Life runs from host() to close(). Connections come in through accepted(), their frames through
// peer_frame() and their end through peer_closed(), while datagram() takes discovery queries. Each
// of these updates the tables under mutex_ and leaves the handler call to a lane: one per client,
// one for the host player and one for queries. indicate() and answer_query() run on those lanes
// and take mutex_ again after the handler returns, so they must recheck what may have changed
// meanwhile.
class ServerCore final : public ServerSession, public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(PFNDPNMESSAGEHANDLER handler, void* context)
        : target_(handler, context), group_(std::make_shared<LaneGroup>()),
          host_lane_(std::make_shared<Lane>(group_)), query_lane_(std::make_shared<Lane>(group_)),
          timing_(session_timing())
    {
        // At least one shard must exist: add_to_shard() takes an id modulo the count, and
        // broadcast() writes shard 0 on the calling thread without asking whether there is one.
        const unsigned shards = std::max(1u, net::io_thread_count(net::io_engine()));
        for (unsigned i = 0; i < shards; ++i) {
            shards_.push_back(std::make_unique<Shard>());
        }
    }

    // close() waits for the lane group to become idle. Called from inside a handler it would wait
    // for the very task it runs in, and this lets a caller find that out first.
    bool called_from_handler() const override { return group_->running_on_this_thread(); }

    HRESULT set_server_info(const DPN_PLAYER_INFO* info, DPNHANDLE* handle, DWORD flags) override
    {
        if (info == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        // Only the synchronous form is accepted. Flags of 0 carry no unknown bit and give
        // DPNERR_UNSUPPORTED; any bit besides DPNSETSERVERINFO_SYNC gives DPNERR_INVALIDFLAGS.
        if (flags != DPNSETSERVERINFO_SYNC) {
            return (flags & ~DWORD{DPNSETSERVERINFO_SYNC}) != 0 ? DPNERR_INVALIDFLAGS : DPNERR_UNSUPPORTED;
        }
        if (handle != nullptr || info->dwSize != sizeof(DPN_PLAYER_INFO) ||
            (info->dwInfoFlags & ~DWORD{DPNINFO_NAME | DPNINFO_DATA}) != 0) {
            return DPNERR_INVALIDPARAM;
        }
        std::u16string name;
        // The name is copied and measured before the lock is taken, so a name that is too long
        // leaves the old one in place. The name flag with a null pointer stores an empty name.
        if ((info->dwInfoFlags & DPNINFO_NAME) != 0 && info->pwszName != nullptr) {
            name = info->pwszName;
            if (name.size() > wire::max_session_name_units) {
                return DPNERR_INVALIDPARAM;
            }
        }
        std::lock_guard lock(mutex_);
        if ((info->dwInfoFlags & DPNINFO_NAME) != 0) {
            server_name_ = std::move(name);
        }
        return S_OK;
    }

    // Arguments are checked first, then the state, and only then are sockets opened. Each failure
    // returns before state_ becomes hosting, and nothing after a successful bind() can return an
    // error.
    HRESULT host(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address** devices, DWORD device_count,
                 const void* security, const void* credentials, void* player_context, DWORD flags) override
    {
        if (desc == nullptr || devices == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        if (flags != 0) {
            return DPNERR_INVALIDFLAGS;
        }
        if (desc->dwSize != sizeof(DPN_APPLICATION_DESC) || security != nullptr || credentials != nullptr ||
            device_count == 0) {
            return DPNERR_INVALIDPARAM;
        }
        // A client/server session only: no peer mode, migration or password.
        if (desc->dwFlags != DPNSESSION_CLIENT_SERVER || desc->pwszPassword != nullptr ||
            desc->pvReservedData != nullptr || desc->dwReservedDataSize != 0 ||
            desc->pvApplicationReservedData != nullptr || desc->dwApplicationReservedDataSize != 0) {
            return DPNERR_UNSUPPORTED;
        }
        if (device_count != 1) {
            return DPNERR_UNSUPPORTED;
        }
        if (devices[0] == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        Session session;
        session.application = desc->guidApplication;
        session.flags = desc->dwFlags;
        session.max_players = desc->dwMaxPlayers;
        if (desc->pwszSessionName != nullptr) {
            session.name = desc->pwszSessionName;
            if (session.name.size() > wire::max_session_name_units) {
                return DPNERR_INVALIDPARAM;
            }
        }
        // Every session is a new instance, whatever the caller put here.
        session.instance = random_guid();

        {
            std::lock_guard lock(mutex_);
            // A second call while hosting gets DPNERR_HOSTING, a call after close() gets
            // DPNERR_ALREADYCLOSING; closing is never left again, so one object hosts at most one
            // session.
            if (state_ != State::initialized) {
                return state_ == State::hosting ? DPNERR_HOSTING : DPNERR_ALREADYCLOSING;
            }
        }

        net::Endpoint local;
        bool port_given = false;
        HRESULT hr = device_endpoint(devices[0], local, port_given);
        if (FAILED(hr)) {
            return hr;
        }
        hr = bind(local, port_given);
        if (FAILED(hr)) {
            return hr;
        }
        // Read back from the listener, because without a given port bind() picks one from a range.
        // Discovery answers carry this number to tell clients where to connect.
        session.port = listener_->local_endpoint().port();

        // Sized after the host's own sockets are open, from what is left.
        const net::DescriptorBudget descriptors = net::raise_descriptor_limit();
        {
            std::lock_guard lock(mutex_);
            caps_ = connection_caps(descriptors.limit, descriptors.in_use);
            session_ = std::move(session);
            // The host takes its id from the same sequence as the clients. The counter starts at
            // 0x00200000 and is raised before use, so the host becomes 0x00200001 and the first
            // client 0x00200002.
            host_player_id_ = next_player_id();
            host_player_context_.store(player_context);
            // Must come before the listener and the discovery socket are started below: accepted()
            // aborts connections and datagram() drops queries in any state but hosting.
            state_ = State::hosting;
        }
        // The callbacks hold a strong reference, so the core stays alive while its sockets and
        // timer can still call it.
        auto self = shared_from_this();
        listener_->start([self](std::shared_ptr<StreamConnection> connection) { self->accepted(std::move(connection)); });
        discovery_->start([self](const net::Datagram& d) { self->datagram(d); });
        housekeeping_ = net::RepeatingTimer::start(net::io_engine(), timing_.housekeeping_period,
                                                   [self] { self->housekeeping(); });
        host_lane_->push(
            [self] {
                DPNMSG_CREATE_PLAYER msg{sizeof msg, self->host_player_id_, self->host_player_context_.load()};
                self->target_.call(DPN_MSGID_CREATE_PLAYER, &msg);
                // The handler may replace the player context during this call. The new value is
                // stored for the messages that follow, which load it when they run.
                self->host_player_context_.store(msg.pvPlayerContext);
            },
            HandlerKind::control);
        return S_OK;
    }

    HRESULT send_to(DPNID to, const wire::Frame& frame, DWORD flags) override
    {
        // Without the no-loopback flag the host gets its own copy, whether it is addressed
        // directly or as part of the all-players group. With the flag, a send to the host alone
        // does nothing and still succeeds.
        const bool loopback = (flags & DPNSEND_NOLOOPBACK) == 0;
        std::shared_ptr<Peer> single;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::hosting) {
                return DPNERR_NOCONNECTION;
            }
            if (to == host_player_id_) {
                if (loopback) {
                    deliver_to_host(frame);
                }
                return S_OK;
            }
            if (to != DPNID_ALL_PLAYERS_GROUP) {
                const auto it = players_.find(to);
                if (it == players_.end()) {
                    return DPNERR_INVALIDPLAYER;
                }
                // The copied pointer keeps the peer alive after the lock is released, so the write
                // to the connection happens without holding mutex_.
                single = it->second;
            } else if (loopback) {
                deliver_to_host(frame);
            }
        }
        if (single) {
            const auto result = single->connection->send(frame);
            return result == StreamConnection::SendResult::sent ? S_OK : DPNERR_CONNECTIONLOST;
        }
        // Reports success whatever happens to single players; a lost one shows up later as a
        // DESTROY_PLAYER message instead.
        broadcast(frame);
        return S_OK;
    }

    // The order matters: stop the sources of new work, end every connection, wait until all have
    // reported, queue the host player's own end, drain the lanes, then shut the handler target.
    // Shutting it earlier would cut off the destroy messages still queued.
    void close() override
    {
        std::shared_ptr<net::StreamListener> listener;
        std::shared_ptr<net::DatagramSocket> discovery;
        std::shared_ptr<net::RepeatingTimer> housekeeping;
        std::vector<std::shared_ptr<Peer>> peers;
        bool was_hosting = false;
        {
            std::lock_guard lock(mutex_);
            // Remembered before the state is overwritten, so the host player's destroy message is
            // sent only if there was a session, and not again on a second close().
            was_hosting = state_ == State::hosting;
            state_ = State::closing;
            // The members are moved out under the lock and stopped outside it, since their
            // callbacks take mutex_ themselves.
            listener = std::move(listener_);
            discovery = std::move(discovery_);
            housekeeping = std::move(housekeeping_);
            peers.assign(pending_.begin(), pending_.end());
            for (auto& [id, peer] : players_) {
                peers.push_back(peer);
            }
            for (auto& peer : indicating_) {
                peers.push_back(peer);
            }
        }
        // From here no new connection, query or timer tick comes in.
        if (housekeeping) {
            housekeeping->stop();
        }
        if (listener) {
            listener->close();
        }
        if (discovery) {
            discovery->close();
        }
        const wire::Frame goodbye = wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION});
        for (const auto& peer : peers) {
            bool player = false;
            {
                std::lock_guard lock(mutex_);
                // The state is read afresh for each peer, as it may have ended since the list was
                // made. No peer can become a player any more, because indicate() refuses once the
                // state is closing. The lock is released before the connection is ended, as
                // peer_closed() needs it.
                player = peer->state == PeerState::connected;
            }
            if (player) {
                peer->connection->close_gracefully(goodbye);
            } else {
                peer->connection->abort(CloseCause::local);
            }
        }
        {
            // Every connection reports its end once; graceful ends are bounded
            // by the connection's linger time.
            std::unique_lock lock(mutex_);
            // Also covers connections that are in none of the tables, such as refused joins still
            // closing gracefully: live_connections_ counts a connection from admission until
            // peer_closed(). At 0, the destroy message of every player has been queued.
            connections_closed_.wait(lock, [this] { return live_connections_ == 0; });
        }
        if (was_hosting) {
            auto self = shared_from_this();
            host_lane_->push(
                [self] {
                    DPNMSG_DESTROY_PLAYER msg{sizeof msg, self->host_player_id_, self->host_player_context_.load(),
                                              DPNDESTROYPLAYERREASON_SESSIONTERMINATED};
                    self->target_.call(DPN_MSGID_DESTROY_PLAYER, &msg);
                },
                HandlerKind::control);
        }
        group_->wait_idle();
        target_.shut();
    }

    // Network side -----------------------------------------------------------

    void accepted(std::shared_ptr<StreamConnection> connection)
    {
        std::shared_ptr<Peer> evicted;
        Drop why = Drop::handshake_evicted;
        if (!connection) {
            // Out of descriptors: the oldest waiting handshake gives up its own.
            {
                std::lock_guard lock(mutex_);
                if (!pending_.empty()) {
                    // Taking the peer out of the table under the lock and aborting it afterwards
                    // keeps peer_closed() from being entered with mutex_ held.
                    evicted = evict_pending(pending_.begin());
                }
            }
            if (evicted) {
                net::count_drop(why);
                evicted->connection->abort(CloseCause::timed_out);
            }
            return;
        }
        auto peer = std::make_shared<Peer>();
        peer->connection = connection;
        peer->lane = std::make_shared<Lane>(group_);
        peer->accepted_at = Clock::now();
        // The port is zeroed so that several connections from one address compare equal in the
        // per-source count below.
        peer->source = connection->remote_endpoint().with_port(0);
        {
            std::lock_guard lock(mutex_);
            // Refused before the peer gets its core and before the connection is started with it,
            // so this one is not counted and peer_closed() will not run for it.
            if (state_ != State::hosting || live_connections_ >= caps_.connections()) {
                if (state_ == State::hosting) {
                    net::count_drop(Drop::over_capacity);
                }
                connection->abort(CloseCause::local);
                return;
            }
            peer->core = shared_from_this();
            // A flood of connections that never ask to join pushes out the
            // oldest of them, so a real client still gets in; a flood from one
            // address pushes out only its own.
            auto oldest_of_source = pending_.end();
            std::size_t from_source = 0;
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                // The counter is raised only on a match, so the first match, the oldest, is the
                // one remembered. With waiting sources A, B, A and a new A, the count is 2 and the
                // first A is remembered; a per_source cap of 2 then evicts it.
                if ((*it)->source == peer->source && from_source++ == 0) {
                    oldest_of_source = it;
                }
            }
            if (from_source >= caps_.per_source) {
                evicted = evict_pending(oldest_of_source);
                why = Drop::handshake_source_share;
            } else if (pending_.size() >= caps_.handshakes) {
                evicted = evict_pending(pending_.begin());
            }
            pending_.push_back(peer);
            peer->pending_at = std::prev(pending_.end());
            // Raised under the same lock that checked the cap. An evicted peer still counts until
            // its connection reports closed, because it holds its descriptor until then.
            ++live_connections_;
        }
        if (evicted) {
            net::count_drop(why);
            evicted->connection->abort(CloseCause::timed_out);
        }
        // The peer owns the lane and the lane owns this callback, so a strong pointer here would
        // keep both alive for good. The callback undoes the pause_reading() in receive() once the
        // backlog has shrunk.
        std::weak_ptr<Peer> weak = peer;
        peer->lane->set_backpressure(inbound_high_water, inbound_low_water, [weak] {
            if (auto p = weak.lock()) {
                p->connection->resume_reading();
            }
        });
        connection->start(peer);
    }

    // Returns true while the connection should go on and false once it is being ended. A frame
    // that does not fit the peer's state, or cannot be decoded, leaves the switch and reaches the
    // common end below, which counts the drop and aborts.
    bool peer_frame(Peer& peer, const wire::FrameHeader& header, std::span<const std::byte> body)
    {
        std::unique_lock lock(mutex_);
        Drop why = Drop::frame_out_of_state;
        switch (peer.state) {
        case PeerState::handshake:
            if (header.type == wire::FrameType::connect_request) {
                wire::ConnectRequest request;
                if (wire::decode(body, request) != wire::Check::ok) {
                    why = Drop::frame_malformed;
                    break;
                }
                // The lock is handed over held; join_request() releases it on every path before it
                // touches the connection or the lane.
                return join_request(peer, request, lock);
            }
            break;
        case PeerState::connected:
            switch (header.type) {
            case wire::FrameType::data: {
                // The id is copied while the lock is held, since it is guarded by the mutex and
                // receive() runs without it.
                const DPNID sender = peer.id;
                lock.unlock();
                receive(peer, sender, body);
                return true;
            }
            case wire::FrameType::keepalive:
                return true;
            case wire::FrameType::disconnect: {
                wire::Disconnect goodbye;
                if (wire::decode(body, goodbye) != wire::Check::ok) {
                    why = Drop::frame_malformed;
                    // Leaves only the inner switch; the break after it then leaves the outer one
                    // and leads to the abort.
                    break;
                }
                peer.left_normally = true;
                lock.unlock();
                peer.connection->close_gracefully(std::nullopt);
                return false;
            }
            default:
                break;
            }
            break;
        case PeerState::indicating:
        case PeerState::gone:
            // Nothing may come while the handler decides, or after the end.
            break;
        }
        lock.unlock();
        net::count_drop(why);
        peer.connection->abort(CloseCause::bad_frame);
        return false;
    }

    // Runs for each admitted connection, whatever state it had reached. A peer that was indicating
    // gets no message here: indicate() finds it gone and tells the handler itself if the join had
    // been accepted.
    void peer_closed(Peer& peer, CloseCause cause)
    {
        // Erasing the peer from the tables may drop their last reference to it. This one is
        // declared before the lock, so it is released after the mutex and a final destruction does
        // not happen under it.
        std::shared_ptr<Peer> self_ref = peer.shared_from_this();
        std::lock_guard lock(mutex_);
        const PeerState was = peer.state;
        peer.state = PeerState::gone;
        if (was == PeerState::handshake) {
            pending_.erase(peer.pending_at);
        }
        if (was == PeerState::connected) {
            players_.erase(peer.id);
            remove_from_shard(peer);
            // A closing session outranks everything else, so a client that said goodbye just
            // before close() may still be reported as SESSIONTERMINATED. Otherwise a goodbye or a
            // local close is NORMAL, and the rest is CONNECTIONLOST.
            DWORD reason = DPNDESTROYPLAYERREASON_CONNECTIONLOST;
            if (state_ == State::closing) {
                reason = DPNDESTROYPLAYERREASON_SESSIONTERMINATED;
            } else if (peer.left_normally || cause == CloseCause::local) {
                reason = DPNDESTROYPLAYERREASON_NORMAL;
            }
            auto core = shared_from_this();
            // Uses the peer's own lane, the one indicate() runs on, so that a client lost right
            // after being accepted has its destroy message queued behind the task that still
            // announces its creation.
            peer.lane->push(
                [core, p = peer.shared_from_this(), reason] {
                    DPNMSG_DESTROY_PLAYER msg{sizeof msg, p->id, p->player_context.load(), reason};
                    core->target_.call(DPN_MSGID_DESTROY_PLAYER, &msg);
                },
                HandlerKind::control);
        }
        if (--live_connections_ == 0) {
            connections_closed_.notify_all();
        }
        peer.core.reset();
    }

private:
    enum class State { initialized, hosting, closing };

    // Finds one port number free for both the stream listener and the datagram socket. A given
    // port gets a single try; otherwise a range with first 5000 and count 3 is tried as 5000,
    // 5001, 5002.
    HRESULT bind(const net::Endpoint& local, bool port_given)
    {
        const PortRange range = host_port_range();
        const unsigned tries = port_given ? 1 : range.count;
        for (unsigned i = 0; i < tries; ++i) {
            const net::Endpoint at = port_given ? local : local.with_port(static_cast<std::uint16_t>(range.first + i));
            int error = 0;
            auto listener = net::StreamListener::open(net::io_engine(), at, error);
            if (!listener) {
                continue;
            }
            // Discovery answers on the session's own port number.
            auto discovery = net::DatagramSocket::open(net::io_engine(), at.with_port(listener->local_endpoint().port()),
                                                       error);
            if (!discovery) {
                // The stream port was free but the datagram port was not. The listener is given
                // up, as the pair must share a number, and the next port is tried.
                listener->close();
                continue;
            }
            listener_ = std::move(listener);
            discovery_ = std::move(discovery);
            return S_OK;
        }
        return port_given ? DPNERR_INVALIDDEVICEADDRESS : DPNERR_NOFREEPORT;
    }

    // Takes a waiting handshake out of the table; its connection is then
    // aborted by the caller, outside the lock.
    std::shared_ptr<Peer> evict_pending(std::list<std::shared_ptr<Peer>>::iterator at)
    {
        std::shared_ptr<Peer> evicted = *at;
        pending_.erase(at);
        // Marks it gone, so that peer_closed() does not erase the list entry a second time and a
        // join request arriving late is not accepted.
        evicted->state = PeerState::gone;
        return evicted;
    }

    // Call with mutex_ held. The counter may wrap around after many joins, which is why the new
    // value is checked against the ids still in use.
    DPNID next_player_id()
    {
        // Never 0 (the all-players group) and never one in use.
        do {
            ++last_player_id_;
        } while (last_player_id_ == 0 || last_player_id_ == host_player_id_ || players_.contains(last_player_id_));
        return last_player_id_;
    }

    bool join_request(Peer& peer, const wire::ConnectRequest& request, std::unique_lock<std::mutex>& lock)
    {
        // From here the peer is no longer a waiting handshake, so neither eviction nor the
        // handshake timeout looks at it, however long the handler takes to decide.
        pending_.erase(peer.pending_at);
        HRESULT refusal = S_OK;
        if (!(request.application == session_.application)) {
            refusal = DPNERR_INVALIDAPPLICATION;
        } else if (!(request.instance == GUID_NULL) && !(request.instance == session_.instance)) {
            refusal = DPNERR_INVALIDINSTANCE;
        } else if (session_full()) {
            refusal = DPNERR_SESSIONFULL;
        }
        if (FAILED(refusal)) {
            peer.state = PeerState::gone;
            lock.unlock();
            peer.connection->close_gracefully(wire::make_frame(wire::ConnectReject{refusal}));
            return false;
        }
        peer.state = PeerState::indicating;
        // Holds a place while the handler decides, since session_full() counts this list too.
        // Otherwise several clients could be indicated for the last place.
        indicating_.push_back(peer.shared_from_this());
        lock.unlock();
        auto core = shared_from_this();
        peer.lane->push([core, p = peer.shared_from_this()] { core->indicate(p); }, HandlerKind::control);
        return true;
    }

    bool session_full() const
    {
        // The 1 is the host player, which max_players includes and caps_.players does not. With
        // max_players 4, three clients make 4 and the session is full; with a cap of 10, the tenth
        // client still gets in, as 9 + 1 is not above 10. The peer being judged must not be in
        // either table.
        const std::size_t players = players_.size() + indicating_.size() + 1;
        return players > caps_.players || (session_.max_players != 0 && players >= session_.max_players);
    }

    // On a handler thread: the application decides whether `peer` joins.
    void indicate(const std::shared_ptr<Peer>& peer)
    {
        com::ComPtr<IDirectPlay8Address> player_address(make_address(peer->connection->remote_endpoint()));
        com::ComPtr<IDirectPlay8Address> device_address(make_address(peer->connection->local_endpoint()));
        DPNMSG_INDICATE_CONNECT msg{};
        msg.dwSize = sizeof msg;
        msg.pAddressPlayer = player_address.get();
        msg.pAddressDevice = device_address.get();
        // A message whose addresses could not be made is not handed out, and
        // what it would have asked does not happen: here, the join is refused.
        const bool addressed = player_address && device_address;
        const HRESULT answer = addressed ? target_.call(DPN_MSGID_INDICATE_CONNECT, &msg) : E_OUTOFMEMORY;

        std::unique_lock lock(mutex_);
        // Removed before session_full() is asked again below, or the peer would count against
        // itself and the last place could never be filled.
        std::erase(indicating_, peer);
        if (peer->state != PeerState::indicating) {
            // The client went away while the handler decided.
            if (answer == S_OK) {
                lock.unlock();
                DPNMSG_INDICATED_CONNECT_ABORTED aborted{sizeof aborted, msg.pvPlayerContext};
                target_.call(DPN_MSGID_INDICATED_CONNECT_ABORTED, &aborted);
            }
            return;
        }
        HRESULT refusal = S_OK;
        // Tested first because the answer is E_OUTOFMEMORY in this case and would otherwise be
        // reported as a rejection by the host. Any answer but S_OK, other success codes included,
        // counts as a rejection.
        if (!addressed) {
            refusal = DPNERR_OUTOFMEMORY;
        } else if (answer != S_OK) {
            refusal = DPNERR_HOSTREJECTEDCONNECTION;
        } else if (state_ != State::hosting) {
            refusal = DPNERR_HOSTTERMINATEDSESSION;
        } else if (session_full()) {
            refusal = DPNERR_SESSIONFULL;
        }
        if (FAILED(refusal)) {
            peer->state = PeerState::gone;
            lock.unlock();
            peer->connection->close_gracefully(wire::make_frame(wire::ConnectReject{refusal}));
            return;
        }
        peer->id = next_player_id();
        peer->player_context.store(msg.pvPlayerContext);
        peer->state = PeerState::connected;
        // A send_to() for this id must take mutex_ to find it here, and the lock is held until the
        // acceptance has been sent, so a direct message cannot overtake it either.
        players_.emplace(peer->id, peer);
        // The acceptance goes out before the player is in any shard, so no
        // broadcast can reach the client ahead of it.
        peer->connection->send(wire::make_frame(wire::ConnectAccept{peer->id, host_player_id_, session_.instance}));
        add_to_shard(peer);
        lock.unlock();

        DPNMSG_CREATE_PLAYER created{sizeof created, peer->id, peer->player_context.load()};
        target_.call(DPN_MSGID_CREATE_PLAYER, &created);
        // The creation call may change the context the indication set. Messages already queued for
        // this peer load the context when they run, so they see the new one.
        peer->player_context.store(created.pvPlayerContext);
    }

    void receive(Peer& peer, DPNID sender, std::span<const std::byte> body)
    {
        // The task runs after this call has returned, so it needs its own copy of the body. The
        // copy is shared with the task and freed along with it.
        auto data = std::make_shared_for_overwrite<BYTE[]>(body.size());
        std::memcpy(data.get(), body.data(), body.size());
        auto core = shared_from_this();
        const std::size_t backlog = peer.lane->push(
            [core, p = peer.shared_from_this(), data, size = static_cast<DWORD>(body.size()), sender] {
                DPNMSG_RECEIVE msg{sizeof msg, sender, p->player_context.load(), data.get(), size, 0};
                core->target_.call(DPN_MSGID_RECEIVE, &msg);
            },
            HandlerKind::received, body.size() + queued_message_overhead);
        if (backlog > inbound_high_water) {
            // The handler is behind: leave the rest in the kernel, so the
            // client feels it instead of this process growing.
            peer.connection->pause_reading();
        }
    }

    // Call with mutex_ held, for host_player_id_. The task keeps a copy of the frame and skips its
    // header, so the host sees the same body a client would.
    void deliver_to_host(const wire::Frame& frame)
    {
        auto core = shared_from_this();
        host_lane_->push(
            [core, frame, sender = host_player_id_] {
                auto body = frame.view().subspan(wire::frame_header_size);
                DPNMSG_RECEIVE msg{sizeof msg,
                                   sender,
                                   core->host_player_context_.load(),
                                   const_cast<BYTE*>(reinterpret_cast<const BYTE*>(body.data())),
                                   static_cast<DWORD>(body.size()),
                                   0};
                core->target_.call(DPN_MSGID_RECEIVE, &msg);
            },
            HandlerKind::received, frame.size + queued_message_overhead);
    }

    void broadcast(const wire::Frame& frame)
    {
        // The calling thread writes the first shard while the pool's threads
        // write the others; the call returns once every player has the frame.
        const std::size_t count = shards_.size();
        // The posted tasks refer to the frame and to this latch on the caller's stack, so the
        // function must not return before each shard has counted down. With one shard nothing is
        // posted and the wait ends at once.
        std::latch done(static_cast<std::ptrdiff_t>(count));
        for (std::size_t i = 1; i < count; ++i) {
            net::post(net::io_engine(), [this, i, &frame, &done] {
                send_to_shard(*shards_[i], frame);
                done.count_down();
            });
        }
        send_to_shard(*shards_[0], frame);
        done.count_down();
        done.wait();
    }

    static void send_to_shard(Shard& shard, const wire::Frame& frame)
    {
        std::lock_guard lock(shard.mutex);
        for (const auto& peer : shard.peers) {
            // A player whose backlog is full is ended by its connection and
            // told so; the others are not held up by it.
            peer->connection->send(frame);
        }
    }

    void add_to_shard(const std::shared_ptr<Peer>& peer)
    {
        // Ids are handed out in sequence, so the modulo spreads players evenly. With 4 shards,
        // 0x00200002 goes to shard 2, the next id to 3 and the one after to 0.
        peer->shard = static_cast<std::size_t>(peer->id) % shards_.size();
        Shard& shard = *shards_[peer->shard];
        std::lock_guard lock(shard.mutex);
        peer->slot = shard.peers.size();
        shard.peers.push_back(peer);
    }

    void remove_from_shard(Peer& peer)
    {
        Shard& shard = *shards_[peer.shard];
        std::lock_guard lock(shard.mutex);
        auto& peers = shard.peers;
        // The last peer fills the gap and learns its new slot: removing slot 1 of 4 moves the peer
        // from slot 3 to 1. If the leaver is itself last, the pointer is moved onto itself, which
        // shared_ptr survives, and is then popped.
        if (peer.slot < peers.size() && peers[peer.slot].get() == &peer) {
            peers[peer.slot] = std::move(peers.back());
            peers[peer.slot]->slot = peer.slot;
            peers.pop_back();
        }
    }

    void datagram(const net::Datagram& d)
    {
        const wire::DecodedDatagram decoded = wire::decode_datagram(d.bytes);
        if (decoded.check != wire::Check::ok || decoded.type != wire::DatagramType::enum_query) {
            net::count_drop(Drop::query_malformed);
            return;
        }
        const std::size_t query_size = d.bytes.size();
        wire::EnumResponse response;
        {
            std::lock_guard lock(mutex_);
            std::optional<Drop> why;
            if (state_ != State::hosting) {
                why = Drop::query_not_hosting;
            } else if (!(decoded.query.application == session_.application)) {
                why = Drop::query_other_application;
            } else if (queued_queries_ >= max_queued_enum_queries) {
                why = Drop::query_queue_full;
            } else if (!limiter_.allow(d.from, Clock::now())) {
                why = Drop::query_rate_limited;
            }
            if (why) {
                net::count_drop(*why);
                return;
            }
            // Counts queries waiting for the handler; answer_query() lowers it whether or not an
            // answer is sent. A path that skipped that would use up a place in the queue for good.
            ++queued_queries_;
            response.nonce = decoded.query.nonce;
            response.instance = session_.instance;
            response.application = session_.application;
            response.session_flags = session_.flags;
            response.max_players = session_.max_players;
            response.session_port = session_.port;
            response.session_name = session_.name;
        }
        auto core = shared_from_this();
        query_lane_->push(
            [core, response = std::move(response), from = d.from, to = d.to, query_size]() mutable {
                core->answer_query(std::move(response), from, to, query_size);
            },
            HandlerKind::control);
    }

    // On a handler thread: the application decides whether to answer.
    void answer_query(wire::EnumResponse response, const net::Endpoint& from, const std::optional<net::LocalAddress>& to,
                      std::size_t query_size)
    {
        com::ComPtr<IDirectPlay8Address> sender(make_address(from));
        // When the address the query arrived on is not known, the handler gets a default IPv4
        // address with the session's port.
        com::ComPtr<IDirectPlay8Address> device(make_address(to ? to->address.with_port(response.session_port)
                                                                : net::Endpoint::v4({}, response.session_port)));
        DPNMSG_ENUM_HOSTS_QUERY msg{};
        msg.dwSize = sizeof msg;
        msg.pAddressSender = sender.get();
        msg.pAddressDevice = device.get();
        // Without its addresses the query is not handed out, so not answered.
        const HRESULT answer = sender && device ? target_.call(DPN_MSGID_ENUM_HOSTS_QUERY, &msg) : E_OUTOFMEMORY;

        std::shared_ptr<net::DatagramSocket> discovery;
        {
            std::lock_guard lock(mutex_);
            --queued_queries_;
            if (answer != S_OK || state_ != State::hosting) {
                return;
            }
            // Copied under the lock because close() moves the member out; the copy keeps the
            // socket object alive for the send below. The player count is also taken now, so it is
            // current when the answer leaves rather than when the query came.
            discovery = discovery_;
            response.current_players = static_cast<std::uint32_t>(players_.size() + 1);
        }
        std::byte bytes[wire::enum_query_size];
        const std::size_t size = wire::encode(response, bytes);
        // Never larger than what asked for it.
        if (size != 0 && size <= query_size && discovery) {
            discovery->send_to(std::span(bytes, size), from, to);
        }
    }

    // Does three jobs on each tick: ends handshakes that take too long, ends silent players, and
    // keeps quiet connections alive.
    void housekeeping()
    {
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Peer>> stale;
        {
            std::lock_guard lock(mutex_);
            for (const auto& peer : pending_) {
                if (now - peer->accepted_at < timing_.handshake_timeout) {
                    break;  // in order of arrival: the rest are younger
                }
                // Only collected here and aborted without the lock. The entry stays in pending_
                // until peer_closed() removes it.
                stale.push_back(peer);
            }
        }
        for (const auto& peer : stale) {
            net::count_drop(Drop::handshake_timed_out);
            peer->connection->abort(CloseCause::timed_out);
        }
        const wire::Frame keepalive = keepalive_frame();
        for (const auto& shard : shards_) {
            std::lock_guard lock(shard->mutex);
            for (const auto& peer : shard->peers) {
                StreamConnection& c = *peer->connection;
                // While reading is paused, nothing is taken from the client because the handler is
                // behind, so its silence proves nothing and must not end it. Such a client still
                // gets keepalives through the other branch.
                if (!c.reading_paused() && now - c.last_received() > timing_.silence_timeout) {
                    net::count_drop(Drop::silent);
                    c.abort(CloseCause::timed_out);
                } else if (now - c.last_sent() >= timing_.keepalive_interval) {
                    c.send(keepalive);
                }
            }
        }
    }

    HandlerTarget target_;
    std::shared_ptr<LaneGroup> group_;
    std::shared_ptr<Lane> host_lane_;
    std::shared_ptr<Lane> query_lane_;
    const SessionTiming timing_;
    // Filled by the constructor and not changed afterwards, so the vector is read without a lock;
    // only what is inside a shard needs its mutex. The pointers are there because a mutex cannot
    // be moved.
    std::vector<std::unique_ptr<Shard>> shards_;

    std::mutex mutex_;
    std::condition_variable connections_closed_;
    State state_ = State::initialized;
    // The host player's name; nothing on the wire carries it yet.
    std::u16string server_name_;
    Session session_;
    DPNID host_player_id_ = 0;
    // Atomic because the host lane's tasks read and replace it without taking mutex_.
    std::atomic<void*> host_player_context_{nullptr};
    DPNID last_player_id_ = 0x00200000;
    std::shared_ptr<net::StreamListener> listener_;
    std::shared_ptr<net::DatagramSocket> discovery_;
    std::shared_ptr<net::RepeatingTimer> housekeeping_;
    // Kept in order of arrival, oldest first. Eviction takes the front and housekeeping() stops at
    // the first peer that is young enough. A list, so that the iterators stored in the peers stay
    // valid when others are erased.
    std::list<std::shared_ptr<Peer>> pending_;
    std::vector<std::shared_ptr<Peer>> indicating_;
    std::unordered_map<DPNID, std::shared_ptr<Peer>> players_;
    ConnectionCaps caps_;
    std::size_t live_connections_ = 0;
    std::size_t queued_queries_ = 0;
    RateLimiter limiter_;
};

bool Peer::on_frame(const wire::FrameHeader& header, std::span<const std::byte> body)
{
    return core->peer_frame(*this, header, body);
}

void Peer::on_closed(CloseCause cause)
{
    // The copy keeps the core alive through the call, as peer_closed() resets the member while it
    // still holds the core's mutex. If the member is already empty, nothing is done.
    if (auto c = core) {
        c->peer_closed(*this, cause);
    }
}

}  // namespace

std::shared_ptr<ServerSession> ServerSession::create(PFNDPNMESSAGEHANDLER handler, void* context)
{
    // The core must be owned by a shared_ptr from the start, since host() and the network
    // callbacks call shared_from_this().
    return std::make_shared<ServerCore>(handler, context);
}

}  // namespace platform::dplay
