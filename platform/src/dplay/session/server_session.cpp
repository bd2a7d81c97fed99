// Network callbacks only queue work; the handler runs as a task of a lane
// (dispatch/lanes.h), never under a lock of this file. Which connection is in
// which state, and what each change implies, is decided by the admission
// machine (admission.h); this file carries its effects out and wires it to
// the sockets. Lock order: ServerCore::mutex_, then a player-table shard's
// mutex, then the connection's own (docs/threading.md).

#include "dplay/session/server_session.h"

#include "com/com_ptr.h"
#include "dplay/address/address_endpoint.h"
#include "dplay/dispatch/handler_target.h"
#include "dplay/dispatch/lanes.h"
#include "dplay/machines/admission.h"
#include "dplay/machines/discovery_answers.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/session_keys.h"
#include "dplay/machines/wire_guid.h"
#include "dplay/machines/session_timing.h"
#include "dplay/session/alone_probe.h"
#include "dplay/session/connection_events.h"
#include "dplay/session/device_endpoint.h"
#include "dplay/session/ephemeral_stock.h"
#include "dplay/session/inbound.h"
#include "dplay/session/layer_trace.h"
#include "dplay/session/player_table.h"
#include "dplay/session/random_ids.h"
#include "dplay/session/socket_open_failed.h"
#include "net/transport.h"
#include "wire/wire.h"
#include "util/adaptive_mutex.h"
#include "util/thread_checks.h"

#include <dplay8.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::dplay {
namespace {

using net::CloseCause;
using net::StreamConnection;
namespace wire = net::wire;
namespace ev = admission_event;
using Effect = AdmissionEffect;

class ServerCore;

struct Peer final : PeerRecord,
                    ConnectionEventsTo<ServerCore, Peer>,
                    LaneBackpressure,
                    std::enable_shared_from_this<Peer> {
    std::shared_ptr<StreamConnection> connection;
    std::shared_ptr<Lane> lane;
    // Read when a message is handed to the handler, not when it arrives: a
    // message's player context is the one the handler last set.
    std::atomic<void*> player_context{nullptr};
    // Guarded by its shard's mutex.
    PlayerSlot slot;

    bool request_waiting() const override { return connection && connection->bytes_waiting(); }

    // What its lane holds back is its reading.
    void lane_pause() override { connection->pause_reading(); }
    void lane_relieved() override { connection->resume_reading(); }
};

Peer& peer_of(PeerRecord* record) { return static_cast<Peer&>(*record); }

class ServerCore final : public ServerSession, public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(PFNDPNMESSAGEHANDLER handler, void* context, net::Transport& transport)
        : transport_(transport), target_(handler, context), alone_probe_(transport),
          group_(std::make_shared<LaneGroup>()), host_lane_(std::make_shared<Lane>(group_)),
          query_lane_(std::make_shared<Lane>(group_)), timing_(session_timing()),
          players_(std::max(1u, transport.loops()), transport.now()),
          ephemerals_(2 * std::max(1u, transport.loops()))
    {
        trace_if_asked();
    }

    bool called_from_handler() const override { return group_->running_on_this_thread(); }

    HRESULT host(const HostRequest& request) override
    {
        DeviceEndpoint local;
        if (const HRESULT hr = device_endpoint(transport_, request.device, local); FAILED(hr)) {
            return hr;
        }
        HostedSession session = request.session;
        // Every session is a new instance, whatever the caller put here, and
        // has keys of its own.
        session.instance = random_guid();
        try {
            session.keys = make_host_key_pair();
            ephemerals_.refill();
            if (!request.password.empty()) {
                session.password = password_key(request.password.view(), to_wire(session.instance));
            }
        } catch (const std::bad_alloc&) {
            return DPNERR_OUTOFMEMORY;
        }

        {
            std::lock_guard lock(mutex_);
            if (admission_.closing()) {
                return DPNERR_ALREADYCLOSING;
            }
            if (admission_.hosting()) {
                return DPNERR_HOSTING;
            }
        }

        const HRESULT hr = bind(local.endpoint, local.port_given);
        if (FAILED(hr)) {
            return hr;
        }
        session.port = listener_->local_endpoint().port();
        // A player sends nothing unless it has something to say; its kernel's
        // acknowledgements of what we send are its life. Harmless to a
        // handshake, which has only its answer in flight.
        listener_->end_connections_when_unacknowledged(timing_.unacknowledged_timeout);

        // Sized after the host's own sockets are open, from what is left.
        const net::DescriptorBudget descriptors = transport_.raise_descriptor_limit();
        host_player_context_.store(request.player_context);
        // Read without the lock by each join from here on; not changed
        // while hosted.
        hosted_ = session;
        {
            std::lock_guard lock(mutex_);
            host_player_id_ = hosting_player_id;
            admission_.start(session, host_player_id_, connection_caps(descriptors.limit, descriptors.in_use),
                             timing_.handshake_timeout);
        }
        auto self = shared_from_this();
        housekeeping_ = transport_.repeat(timing_.housekeeping_period, [self] { self->housekeeping(); });
        // The host's own player is created before anyone can ask or join:
        // the kernel holds early connections and queries until then, so no
        // handler hears of a client before the host's CREATE_PLAYER.
        host_lane_->push(
            [self] {
                DPNMSG_CREATE_PLAYER msg{sizeof msg, self->host_player_id_, self->host_player_context_.load()};
                self->target_.call(DPN_MSGID_CREATE_PLAYER, &msg);
                self->host_player_context_.store(msg.pvPlayerContext);
                self->start_serving();
            },
            HandlerKind::control);
        return S_OK;
    }

    HRESULT send_to(DPNID to, const wire::Frame& frame, bool loopback) override
    {
        std::shared_ptr<StreamConnection> single;
        {
            std::lock_guard lock(mutex_);
            if (!admission_.hosting() || admission_.closing()) {
                return DPNERR_NOCONNECTION;
            }
            if (to == host_player_id_) {
                if (loopback) {
                    deliver_to_host(frame);
                }
                return S_OK;
            }
            if (to != DPNID_ALL_PLAYERS_GROUP) {
                PeerRecord* player = admission_.player(to);
                if (player == nullptr) {
                    return DPNERR_INVALIDPLAYER;
                }
                single = peer_of(player).connection;
            } else if (loopback) {
                deliver_to_host(frame);
            }
        }
        if (single) {
            // Refused (the connection is ending) or past its backlog (and so
            // being ended): either way the player is being lost, and its
            // DESTROY_PLAYER follows.
            return single->send(frame) == StreamConnection::SendResult::sent ? S_OK : DPNERR_CONNECTIONLOST;
        }
        players_.broadcast(frame, transport_.now());
        return S_OK;
    }

    void close() override
    {
        std::shared_ptr<net::StreamListener> listener;
        std::shared_ptr<net::DatagramSocket> discovery;
        std::shared_ptr<net::RepeatingTimer> housekeeping;
        bool was_hosting = false;
        {
            Lock lock(mutex_);
            was_hosting = admission_.hosting() && !admission_.closing();
            apply(admission_.step(nullptr, ev::Closing{}), lock);
            listener = std::move(listener_);
            discovery = std::move(discovery_);
            housekeeping = std::move(housekeeping_);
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
        {
            // Every connection reports its end once; graceful ends are bounded
            // by the connection's linger time.
            Lock lock(mutex_);
            for (PeerRecord* peer : admission_.live_peers()) {
                apply(admission_.step(peer, ev::Closing{}), lock);
            }
            connections_closed_.wait(lock, [this] { return admission_.live_connections() == 0; });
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

    net::FrameResult connection_frame(Peer& peer, const wire::FrameHeader& header, std::span<const std::byte> body)
    {
        // A word waits in its connection, and the kernel behind it, while
        // the handler budget shared by every connection is spent: a console
        // nobody reads costs the host no more than that, however many come
        // and go (dplay/dispatch/lanes.h).
        if (header.type == wire::FrameType::data && !group_->admit(body.size() + queued_message_overhead)) {
            peer.connection->pause_reading();
            return net::FrameResult::later;
        }
        // A join's key exchanges before the lock every join shares, once its
        // clear fields pass.
        std::optional<JoinAnswer> answer;
        if (header.type == wire::FrameType::connect_request) {
            wire::ConnectRequest request;
            if (wire::decode(body, request) == wire::Check::ok && SUCCEEDED(clear_fields_refusal(hosted_, request))) {
                answer = answer_request(hosted_, request, ephemerals_.take().get());
            }
        }
        AdmissionResult r;
        DPNID sender = 0;
        {
            Lock lock(mutex_);
            r = admission_.step(&peer, ev::Frame{header.type, body, answer ? &*answer : nullptr});
            apply(r, lock);
            sender = peer.id;
        }
        // Outside the lock: the copy and the queuing of a word.
        for (const Effect& e : r.effects.items()) {
            if (e.kind == Effect::Kind::deliver) {
                queue_received(
                    *peer.lane, shared_from_this(), target_, sender,
                    [p = peer.shared_from_this()] { return p->player_context.load(); }, body, *peer.connection);
            }
        }
        return r.keep_reading ? net::FrameResult::taken : net::FrameResult::stop;
    }

    void connection_quiet(Peer& peer)
    {
        Lock lock(mutex_);
        apply(admission_.step(&peer, ev::Quiet{}), lock);
    }

    void connection_closed(Peer& peer, CloseCause cause)
    {
        Lock lock(mutex_);
        apply(admission_.step(&peer, ev::Closed{cause}), lock);
    }

private:
    using CoreMutex = util::RankedMutex<util::LockRank::core, util::AdaptiveMutex>;
    using Lock = std::unique_lock<CoreMutex>;

    // Carries out what the machine decided, in its order, under mutex_ (the
    // lock is its witness). No handler runs here: each handler message is
    // queued on a lane by a function of its own, below. A word the machine
    // delivers is copied into its queue by the caller, after the lock.
    void apply(const AdmissionResult& r, [[maybe_unused]] const Lock& lock)
    {
        assert(lock.owns_lock() && lock.mutex() == &mutex_);
        util::assert_held(mutex_);
        // Before its accept is sent: the client's first words may follow the
        // accept at once, and a connection paused by a spent budget only
        // once they have come holds a read's worth of them.
        for (const Effect& e : r.effects.items()) {
            if (e.kind == Effect::Kind::create_player) {
                hold_to_marks(peer_of(e.peer));
            }
        }
        for (const Effect& e : r.effects.items()) {
            switch (e.kind) {
            case Effect::Kind::send:
                // Written by the connection's own thread: on loopback a write
                // runs the reader's side too, far too long to hold mutex_ for.
                peer_of(e.peer).connection->send_soon(*e.frame);
                break;
            case Effect::Kind::close_gracefully:
                peer_of(e.peer).connection->close_gracefully(e.frame);
                break;
            case Effect::Kind::abort:
                peer_of(e.peer).connection->abort(e.cause);
                break;
            case Effect::Kind::add_player: {
                Peer& p = peer_of(e.peer);
                players_.add(p.id, p.connection, p.slot);
                break;
            }
            case Effect::Kind::remove_player:
                players_.remove(peer_of(e.peer).slot);
                break;
            case Effect::Kind::indicate:
                queue_indicate_connect(peer_of(e.peer));
                break;
            case Effect::Kind::create_player:
                queue_create_player(peer_of(e.peer), e.context);
                break;
            case Effect::Kind::destroy_player:
                queue_destroy_player(peer_of(e.peer), e.reason);
                break;
            case Effect::Kind::connect_aborted:
                queue_connect_aborted(peer_of(e.peer), e.context);
                break;
            case Effect::Kind::set_keys:
                peer_of(e.peer).connection->set_keys(*e.keys);
                break;
            case Effect::Kind::deliver:
                break;  // by the caller, after the lock
            case Effect::Kind::count_drop:
                count_drop(e.drop);
                break;
            case Effect::Kind::all_closed:
                connections_closed_.notify_all();
                break;
            }
        }
    }

    // The handler messages of a joining or joined player, each queued on the
    // player's lane, so that they reach the handler in the order decided.

    void queue_indicate_connect(Peer& p)
    {
        p.lane->push([core = shared_from_this(), p = p.shared_from_this()] { core->indicate(p); },
                     HandlerKind::control);
    }

    void queue_create_player(Peer& p, void* context)
    {
        p.player_context.store(context);
        p.lane->push(
            [core = shared_from_this(), p = p.shared_from_this()] {
                DPNMSG_CREATE_PLAYER msg{sizeof msg, p->id, p->player_context.load()};
                core->target_.call(DPN_MSGID_CREATE_PLAYER, &msg);
                p->player_context.store(msg.pvPlayerContext);
            },
            HandlerKind::control);
    }

    void queue_destroy_player(Peer& p, DWORD reason)
    {
        p.lane->push(
            [core = shared_from_this(), p = p.shared_from_this(), reason] {
                DPNMSG_DESTROY_PLAYER msg{sizeof msg, p->id, p->player_context.load(), reason};
                core->target_.call(DPN_MSGID_DESTROY_PLAYER, &msg);
            },
            HandlerKind::control);
    }

    void queue_connect_aborted(Peer& p, void* context)
    {
        p.lane->push(
            [core = shared_from_this(), context] {
                DPNMSG_INDICATED_CONNECT_ABORTED msg{sizeof msg, context};
                core->target_.call(DPN_MSGID_INDICATED_CONNECT_ABORTED, &msg);
            },
            HandlerKind::control);
    }

    // Only players send words: from here a player's reading is held to its
    // lane's mark and to the budget of every lane together, and starts
    // paused if that is spent.
    void hold_to_marks(Peer& p)
    {
        p.lane->set_backpressure(inbound_high_water, inbound_low_water, p.shared_from_this());
    }

    HRESULT bind(const net::Endpoint& local, bool port_given)
    {
        const PortRange range = host_port_range();
        const unsigned tries = port_given ? 1 : range.count;
        for (unsigned i = 0; i < tries; ++i) {
            const net::Endpoint at = port_given ? local : local.with_port(static_cast<std::uint16_t>(range.first + i));
            int error = 0;
            auto listener = transport_.listen(at, error);
            // Discovery answers on the session's own port number.
            auto discovery =
                listener ? transport_.open_datagram(at.with_port(listener->local_endpoint().port()), error) : nullptr;
            if (listener && discovery) {
                listener_ = std::move(listener);
                discovery_ = std::move(discovery);
                return S_OK;
            }
            if (listener) {
                listener->close();
            }
            // Only a port taken is worth trying the next port for.
            if (error != EADDRINUSE && error != EACCES) {
                return socket_open_failed(error);
            }
        }
        return port_given ? DPNERR_INVALIDDEVICEADDRESS : DPNERR_NOFREEPORT;
    }

    // Unless closed meanwhile: close() takes the sockets first, under the
    // same lock, so a listener is never started after it was closed.
    void start_serving()
    {
        auto self = shared_from_this();
        std::lock_guard lock(mutex_);
        if (admission_.closing() || !listener_ || !discovery_) {
            return;
        }
        // Both only post to their strands: nothing runs under this lock.
        listener_->start([self](std::shared_ptr<StreamConnection> connection) { self->accepted(std::move(connection)); });
        discovery_->start([self](const net::Datagram& d) { self->datagram(d); });
    }

    void accepted(std::shared_ptr<StreamConnection> connection)
    {
        if (!connection) {
            Lock lock(mutex_);
            apply(admission_.step(nullptr, ev::OutOfDescriptors{}), lock);
            return;
        }
        auto peer = std::make_shared<Peer>();
        peer->connection = connection;
        peer->lane = std::make_shared<Lane>(group_);
        peer->source = connection->remote_endpoint().source();
        {
            Lock lock(mutex_);
            const AdmissionResult r = admission_.step(peer.get(), ev::Accepted{transport_.now()});
            apply(r, lock);
            if (!r.start) {
                return;
            }
            peer->owner = shared_from_this();
        }
        connection->start(peer);
    }

    // On a handler thread: the application decides whether `peer` joins.
    void indicate(const std::shared_ptr<Peer>& peer)
    {
        assert(group_->running_on_this_thread());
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
        Lock lock(mutex_);
        apply(admission_.step(peer.get(), ev::Decided{answer, addressed, msg.pvPlayerContext}), lock);
    }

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

    void datagram(const net::Datagram& d)
    {
        std::variant<SessionDrop, wire::EnumResponse, wire::EnumRetry> verdict;
        std::shared_ptr<net::DatagramSocket> discovery;
        {
            std::lock_guard lock(mutex_);
            const bool open = admission_.hosting() && !admission_.closing();
            verdict = answers_.take(d.bytes, d.from, d.to_broadcast, transport_.now(),
                                    open ? &admission_.session() : nullptr);
            discovery = discovery_;
        }
        if (const SessionDrop* why = std::get_if<SessionDrop>(&verdict)) {
            count_drop(*why);
            return;
        }
        if (const auto* retry = std::get_if<wire::EnumRetry>(&verdict)) {
            // No handler call: a retry costs the host a hash and a send.
            std::byte bytes[wire::enum_retry_size];
            if (discovery && wire::encode(*retry, bytes) == sizeof bytes) {
                discovery->send_to(std::span(bytes, sizeof bytes), d.from, d.to);
            }
            return;
        }
        query_lane_->push(
            [core = shared_from_this(), response = std::get<wire::EnumResponse>(std::move(verdict)), from = d.from,
             to = d.to, query_size = d.bytes.size()]() mutable {
                core->answer_query(std::move(response), from, to, query_size);
            },
            HandlerKind::control);
    }

    // On a handler thread: the application decides whether to answer.
    void answer_query(wire::EnumResponse response, const net::Endpoint& from, const std::optional<net::LocalAddress>& to,
                      std::size_t query_size)
    {
        assert(group_->running_on_this_thread());
        com::ComPtr<IDirectPlay8Address> sender(make_address(from));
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
            answers_.settled();
            if (answer != S_OK || !admission_.hosting() || admission_.closing()) {
                return;
            }
            discovery = discovery_;
            response.current_players = static_cast<std::uint32_t>(admission_.players() + 1);
        }
        // Probed after the handler's answer, so as late as can be before it
        // goes out; a host that starts after that is not seen.
        response.alone_here = to && alone_probe_.alone(to->address, response.session_port, transport_.now());
        std::byte bytes[wire::enum_query_size];
        const std::size_t size = wire::encode(response, bytes);
        // Never larger than what asked for it.
        if (size != 0 && size <= query_size && discovery) {
            discovery->send_to(std::span(bytes, size), from, to);
        }
    }

    void housekeeping()
    {
        const auto now = transport_.now();
        {
            Lock lock(mutex_);
            apply(admission_.step(nullptr, ev::Tick{now}), lock);
        }
        players_.sweep(now, timing_);
        // Off every join's path: joins at a human pace find theirs made.
        ephemerals_.refill();
    }

    net::Transport& transport_;
    HandlerTarget target_;
    AloneProbe alone_probe_;
    std::shared_ptr<LaneGroup> group_;
    std::shared_ptr<Lane> host_lane_;
    std::shared_ptr<Lane> query_lane_;
    const SessionTiming timing_;
    PlayerTable players_;
    EphemeralStock ephemerals_;

    // Taken by every loop for each join and each word's admission, and held
    // for microseconds.
    CoreMutex mutex_;
    std::condition_variable_any connections_closed_;
    Admission admission_;
    // The session as hosted, keys included: set before serving starts.
    HostedSession hosted_;
    DiscoveryAnswers answers_;
    DPNID host_player_id_ = 0;
    std::atomic<void*> host_player_context_{nullptr};
    std::shared_ptr<net::StreamListener> listener_;
    std::shared_ptr<net::DatagramSocket> discovery_;
    std::shared_ptr<net::RepeatingTimer> housekeeping_;
};

}  // namespace

std::shared_ptr<ServerSession> ServerSession::create(PFNDPNMESSAGEHANDLER handler, void* context,
                                                     net::Transport& transport)
{
    return std::make_shared<ServerCore>(handler, context, transport);
}

}  // namespace platform::dplay
