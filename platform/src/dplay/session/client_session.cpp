// As on the host side, network callbacks only queue work and the handler
// runs as a task of a lane with no lock of this file held
// (docs/threading.md). The session's state is the join machine's
// (join_machine.h); this file carries its effects out and wires it to the
// sockets. Discovery runs in enumeration.h, and what its answers told of is
// kept in known_hosts.h.

#include "dplay/session/client_session.h"

#include "dplay/dispatch/handler_target.h"
#include "dplay/dispatch/lanes.h"
#include "dplay/machines/join_machine.h"
#include "dplay/machines/liveness.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/session_keys.h"
#include "dplay/machines/session_timing.h"
#include "dplay/machines/wire_guid.h"
#include "dplay/session/connection_events.h"
#include "dplay/session/device_endpoint.h"
#include "dplay/session/enumeration.h"
#include "dplay/session/inbound.h"
#include "dplay/session/known_hosts.h"
#include "dplay/session/layer_trace.h"
#include "net/resource_errors.h"
#include "net/transport.h"
#include "wire/wire.h"
#include "util/thread_checks.h"

#include <dplay8.h>

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::dplay {
namespace {

using net::CloseCause;
using net::StreamConnection;
namespace wire = net::wire;
namespace ev = join_event;
using Effect = JoinEffect;

class ClientCore;

// The connection events of one join attempt.
struct AttemptEvents final : ConnectionEventsTo<ClientCore, AttemptEvents> {
    unsigned attempt = 0;
};

// What the session's lane holds back: the reading of one attempt's
// connection. Its pause takes no lock; its relief goes through the core,
// which resumes whichever connection is current.
struct AttemptBackpressure final : LaneBackpressure {
    AttemptBackpressure(const std::shared_ptr<StreamConnection>& c, std::weak_ptr<ClientCore> o)
        : connection(c), owner(std::move(o))
    {
    }
    void lane_pause() override
    {
        if (auto c = connection.lock()) {
            c->pause_reading();
        }
    }
    void lane_relieved() override;

    std::weak_ptr<StreamConnection> connection;
    std::weak_ptr<ClientCore> owner;
};

class ClientCore final : public ClientSession, public std::enable_shared_from_this<ClientCore> {
public:
    ClientCore(PFNDPNMESSAGEHANDLER handler, void* context, net::Transport& transport)
        : transport_(transport), target_(handler, context), group_(std::make_shared<LaneGroup>()),
          session_lane_(std::make_shared<Lane>(group_)), timing_(session_timing()),
          discovery_(transport_, target_, group_, known_hosts_, mutex_, changed_, timing_)
    {
        trace_if_asked();
    }

    bool called_from_handler() const override { return group_->running_on_this_thread(); }

    HRESULT enum_hosts(const EnumRequest& request) override
    {
        std::shared_ptr<Enumeration> op;
        if (const HRESULT hr = discovery_.open(request, op); FAILED(hr)) {
            return hr;
        }
        if (!begin_operation()) {
            op->socket->close();
            return DPNERR_USERCANCEL;
        }
        const bool cancelled = discovery_.run(op, request, shared_from_this(), [this] { return machine_.cancelled(); });
        end_operation();
        return cancelled ? DPNERR_USERCANCEL : S_OK;
    }

    HRESULT connect(const JoinRequest& request) override
    {
        const HostAndDevice& where = request.where;
        DeviceEndpoint local;
        if (const HRESULT hr = device_endpoint(transport_, where.device, local); FAILED(hr)) {
            return hr;
        }
        const auto targets = transport_.resolve(where.hostname, where.port.value_or(host_port_range().first));
        if (targets.empty()) {
            trace_outcome("connect", "the host's name names no address", DPNERR_INVALIDHOSTADDRESS);
            return DPNERR_INVALIDHOSTADDRESS;
        }

        {
            // What a Connect under way, a joined session or Close answers,
            // it answers before anything is asked of the network.
            std::lock_guard lock(mutex_);
            if (const HRESULT refused = machine_.connect_refusal(); FAILED(refused)) {
                return refused;
            }
        }
        if (!begin_operation()) {
            return DPNERR_USERCANCEL;
        }
        const HRESULT joined = join(request, targets, local);
        end_operation();
        return joined;
    }

    HRESULT send(const wire::Frame& frame) override
    {
        std::shared_ptr<StreamConnection> connection;
        {
            std::lock_guard lock(mutex_);
            if (machine_.state() != JoinState::connected) {
                return DPNERR_NOCONNECTION;
            }
            connection = connection_;
        }
        // Refused or past its backlog: either way the session is being lost,
        // and TERMINATE_SESSION follows.
        return connection->send(frame) == StreamConnection::SendResult::sent ? S_OK : DPNERR_CONNECTIONLOST;
    }

    // Connect's work once it may begin: the host's key, then the join.
    HRESULT join(const JoinRequest& request, const std::vector<net::Endpoint>& targets, const DeviceEndpoint& local)
    {
        std::optional<KnownHost> host = known_hosts_.find(to_wire(request.instance), targets);
        int socket_error = 0;
        if (!host) {
            host = discovery_.look_up_host(request, targets, local.endpoint, shared_from_this(),
                                           [this] { return machine_.cancelled(); }, socket_error);
        }
        if (!host) {
            if (net::out_of_resources(socket_error)) {
                return DPNERR_OUTOFMEMORY;  // no descriptor for the question: nothing was asked
            }
            std::lock_guard lock(mutex_);
            if (machine_.cancelled()) {
                return DPNERR_USERCANCEL;
            }
            trace_outcome("connect", "no host there answered for the session's key", DPNERR_NORESPONSE);
            return DPNERR_NORESPONSE;
        }
        // Fail closed: a join given a password goes on only where the answer
        // asks for one, or a relay that cleared the flag would be joined
        // without the password.
        if (host->requires_password == request.password.empty()) {
            trace_outcome("connect",
                          host->requires_password ? "the host asks for a password and none was given"
                                                  : "a password was given and the host asks for none",
                          DPNERR_INVALIDPASSWORD);
            return DPNERR_INVALIDPASSWORD;
        }
        auto self = shared_from_this();
        unsigned attempt = 0;
        try {
            // The password is stretched here, not under the lock: it takes a
            // while, on purpose. Its key goes with this scope; the machine's
            // handshake holds what it needs of it.
            ev::Connect start{host->key, nullptr, to_wire(request.application), to_wire(request.instance)};
            if (host->requires_password) {
                start.password = password_key(request.password.view(), host->instance);
            }
            std::lock_guard lock(mutex_);
            const JoinResult r = machine_.step(start);
            if (FAILED(r.result)) {
                return r.result;
            }
            attempt = machine_.attempt();
        } catch (const std::bad_alloc&) {
            return DPNERR_OUTOFMEMORY;
        }
        std::optional<net::Endpoint> from;
        if (local.port_given || !local.endpoint.is_unspecified()) {
            from = local.endpoint;
        }
        std::shared_ptr<net::PendingConnect> pending;
        try {
            pending = transport_.connect(
                targets, from, timing_.connect_attempt_timeout, timing_.unacknowledged_timeout,
                [self, attempt](std::shared_ptr<StreamConnection> connection, int error) {
                    self->tcp_done(attempt, std::move(connection), net::out_of_resources(error));
                });
        } catch (const std::exception&) {
            // Out of memory: the attempt fails as one without descriptors would.
            tcp_done(attempt, nullptr, true);
        }

        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return machine_.state() != JoinState::connecting || machine_.cancelled(); });
        if (machine_.state() == JoinState::connecting && pending) {
            lock.unlock();
            pending->cancel();
            lock.lock();
        }
        const bool answered = changed_.wait_for(lock, timing_.connect_answer_timeout, [this] {
            return machine_.state() != JoinState::asking || machine_.cancelled();
        });
        const JoinResult r = machine_.step(ev::Woke{!answered});
        apply(r, lock);
        return r.result;
    }


    void close() override
    {
        std::shared_ptr<net::RepeatingTimer> housekeeping;
        {
            std::unique_lock lock(mutex_);
            apply(machine_.step(ev::Cancel{}), lock);
            // EnumHosts and Connect in other threads give up and return.
            changed_.wait(lock, [this] { return operations_ == 0; });
            apply(machine_.step(ev::Closing{}), lock);
            housekeeping = std::move(housekeeping_);
        }
        // Outside the lock: stop() waits for a tick under way, which takes it.
        if (housekeeping) {
            housekeeping->stop();
        }
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return machine_.connections() == 0; });
        }
        group_->wait_idle();
        target_.shut();
    }

    net::FrameResult connection_frame(const AttemptEvents& events, const wire::FrameHeader& header,
                                      std::span<const std::byte> body)
    {
        std::unique_lock lock(mutex_);
        // A word waits in its connection while the object's handler budget
        // is spent (dplay/dispatch/lanes.h).
        if (header.type == wire::FrameType::data && connection_ &&
            !group_->admit(body.size() + queued_message_overhead)) {
            connection_->pause_reading();
            return net::FrameResult::later;
        }
        const JoinResult r = machine_.step(ev::Frame{events.attempt, header.type, body});
        apply(r, lock);
        std::shared_ptr<StreamConnection> connection = connection_;
        lock.unlock();
        for (const Effect& e : r.effects.items()) {
            if (e.kind == Effect::Kind::deliver && connection) {
                queue_received(
                    *session_lane_, shared_from_this(), target_, e.sender, [] { return nullptr; }, body, *connection);
            }
        }
        return r.keep_reading ? net::FrameResult::taken : net::FrameResult::stop;
    }

    // A host says nothing until asked: nothing to learn from its silence.
    void connection_quiet(const AttemptEvents&) {}

    void connection_closed(const AttemptEvents& events, CloseCause cause)
    {
        std::unique_lock lock(mutex_);
        apply(machine_.step(ev::Closed{events.attempt, cause}), lock);
    }

    // The session lane's backlog, or its group's, is back at its low mark.
    void resume_reading()
    {
        std::lock_guard lock(mutex_);
        if (connection_) {
            connection_->resume_reading();
        }
    }

private:
    using CoreMutex = util::RankedMutex<util::LockRank::core>;
    using CoreLock = std::unique_lock<CoreMutex>;

    // A connection to start once mutex_ is released: a start can hand out a
    // frame at once, whose handling takes the lock.
    struct ConnectionToStart {
        std::shared_ptr<StreamConnection> connection;
        std::shared_ptr<AttemptEvents> events;
        wire::Frame request;
    };

    // Carries out what the machine decided, in its order, under mutex_ (the
    // lock is its witness); `offered` is the connection that came with the
    // event, if any, and what it returns is started by the caller once the
    // lock is released. No handler runs here: handler calls are queued on
    // the session's lane.
    std::optional<ConnectionToStart> apply(const JoinResult& r,
                                           [[maybe_unused]] const CoreLock& lock,
                                           std::shared_ptr<StreamConnection> offered = nullptr)
    {
        assert(lock.owns_lock() && lock.mutex() == &mutex_);
        util::assert_held(mutex_);
        std::optional<ConnectionToStart> to_start;
        for (const Effect& e : r.effects.items()) {
            switch (e.kind) {
            case Effect::Kind::start_connection:
                assert(offered);
                connection_ = offered;
                to_start = prepare_connection(*e.frame);
                break;
            case Effect::Kind::discard_offered:
                offered->abort(CloseCause::local);
                break;
            case Effect::Kind::send:
                connection_->send(*e.frame);
                break;
            case Effect::Kind::set_keys:
                connection_->set_keys(*e.keys);
                break;
            case Effect::Kind::close_gracefully:
                connection_->close_gracefully(e.frame);
                break;
            case Effect::Kind::abort:
                connection_->abort(e.cause);
                break;
            case Effect::Kind::release:
                connection_.reset();
                break;
            case Effect::Kind::deliver:
                break;  // by the caller, outside the lock
            case Effect::Kind::terminate:
                // After every word received before it, on the same lane.
                session_lane_->push(
                    [core = shared_from_this(), reason = e.reason] {
                        DPNMSG_TERMINATE_SESSION msg{sizeof msg, reason, nullptr, 0};
                        core->target_.call(DPN_MSGID_TERMINATE_SESSION, &msg);
                    },
                    HandlerKind::control);
                break;
            case Effect::Kind::start_housekeeping: {
                std::weak_ptr<ClientCore> weak = shared_from_this();
                housekeeping_ = transport_.repeat(timing_.housekeeping_period, [weak] {
                    if (auto core = weak.lock()) {
                        core->housekeeping();
                    }
                });
                break;
            }
            case Effect::Kind::wake:
                changed_.notify_all();
                break;
            case Effect::Kind::count_drop:
                count_drop(e.drop);
                break;
            }
        }
        return to_start;
    }

    // Under mutex_: the current connection's events, and its reading held
    // to the session lane's marks.
    ConnectionToStart prepare_connection(const wire::Frame& request)
    {
        util::assert_held(mutex_);
        auto events = std::make_shared<AttemptEvents>();
        events->owner = shared_from_this();
        events->attempt = machine_.attempt();
        std::weak_ptr<ClientCore> weak = events->owner;
        // The pause may come under this lock (from the group): it takes none.
        backpressure_ = std::make_shared<AttemptBackpressure>(connection_, weak);
        session_lane_->set_backpressure(inbound_high_water, inbound_low_water, backpressure_);
        return {connection_, std::move(events), request};
    }

    bool begin_operation()
    {
        std::lock_guard lock(mutex_);
        if (machine_.cancelled()) {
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

    void tcp_done(unsigned attempt, std::shared_ptr<StreamConnection> connection, bool out_of_resources)
    {
        std::unique_lock lock(mutex_);
        const bool made = connection != nullptr;
        auto to_start = apply(machine_.step(ev::Connected{attempt, made, out_of_resources}), lock, std::move(connection));
        lock.unlock();
        if (to_start) {
            to_start->connection->start(to_start->events);
            to_start->connection->send(to_start->request);
        }
    }

    void housekeeping()
    {
        std::unique_lock lock(mutex_);
        if (machine_.state() != JoinState::connected || !connection_) {
            return;
        }
        const StreamConnection& c = *connection_;
        // The pause first: a connection that reads again stores its time
        // before it stops counting as paused.
        const bool paused = c.reading_paused();
        const Liveness liveness = check_liveness(transport_.now(), c.last_received(), paused, timing_);
        apply(machine_.step(ev::Tick{liveness}), lock);
    }

    net::Transport& transport_;
    HandlerTarget target_;
    std::shared_ptr<LaneGroup> group_;
    std::shared_ptr<Lane> session_lane_;
    const SessionTiming timing_;

    CoreMutex mutex_;
    util::ConditionFor<CoreMutex> changed_;
    KnownHosts known_hosts_;
    Discovery discovery_;
    JoinMachine machine_;
    std::size_t operations_ = 0;
    std::shared_ptr<StreamConnection> connection_;
    // The session lane holds it weakly.
    std::shared_ptr<AttemptBackpressure> backpressure_;
    std::shared_ptr<net::RepeatingTimer> housekeeping_;
};

void AttemptBackpressure::lane_relieved()
{
    if (auto core = owner.lock()) {
        core->resume_reading();
    }
}

}  // namespace

std::shared_ptr<ClientSession> ClientSession::create(PFNDPNMESSAGEHANDLER handler, void* context,
                                                     net::Transport& transport)
{
    return std::make_shared<ClientCore>(handler, context, transport);
}

}  // namespace platform::dplay
