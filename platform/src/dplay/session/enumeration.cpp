#include "dplay/session/enumeration.h"

#include "com/com_ptr.h"
#include "dplay/address/address_endpoint.h"
#include "dplay/machines/session_bounds.h"
#include "dplay/machines/session_drops.h"
#include "dplay/machines/wire_guid.h"
#include "dplay/session/device_endpoint.h"
#include "dplay/session/layer_trace.h"
#include "dplay/session/random_ids.h"
#include "dplay/session/socket_open_failed.h"

#include <dplay8.h>

#include <cassert>
#include <variant>

namespace platform::dplay {

namespace wire = net::wire;

Enumeration::Enumeration(net::wire::Guid application, std::vector<net::Endpoint> targets, bool broadcast,
                         std::vector<net::Subnet> reached)
    : answers_(application, std::move(targets), broadcast, std::move(reached))
{
}

void Enumeration::sent(std::uint64_t nonce, Clock::time_point at)
{
    std::lock_guard lock(mutex_);
    answers_.sent(nonce, at);
}

EnumAnswers::Verdict Enumeration::take(std::span<const std::byte> bytes, const net::Endpoint& from,
                                       Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    EnumAnswers::Verdict verdict = answers_.take(bytes, from, now);
    if (std::holds_alternative<EnumAnswers::Taken>(verdict)) {
        ++in_flight_;
    }
    return verdict;
}

std::optional<net::wire::Cookie> Enumeration::cookie_for(const net::Endpoint& to) const
{
    std::lock_guard lock(mutex_);
    return answers_.cookie_for(to);
}

std::vector<net::Endpoint> Enumeration::cookie_holders_beyond_targets() const
{
    std::lock_guard lock(mutex_);
    return answers_.cookie_holders_beyond_targets();
}

bool Enumeration::resend_now(const net::Endpoint& to)
{
    std::lock_guard lock(mutex_);
    return answers_.resend_now(to);
}

bool Enumeration::complete() const
{
    std::lock_guard lock(mutex_);
    return answers_.complete();
}

std::optional<FirstAnswer> Enumeration::first_answer() const
{
    std::lock_guard lock(mutex_);
    return answers_.first_answer();
}

void Enumeration::delivered()
{
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) {
        settled_.notify_all();
    }
}

void Enumeration::finish()
{
    std::unique_lock lock(mutex_);
    answers_.close();
    settled_.wait(lock, [&] { return in_flight_ == 0; });
}

Discovery::Discovery(net::Transport& transport, const HandlerTarget& target, std::shared_ptr<LaneGroup> group,
                     KnownHosts& known, SessionMutex& mutex, SessionCondition& changed, const SessionTiming& timing)
    : transport_(transport), target_(target), group_(std::move(group)), known_(known), mutex_(mutex),
      changed_(changed), timing_(timing)
{
}

HRESULT Discovery::open(const EnumRequest& request, std::shared_ptr<Enumeration>& op)
{
    // With no port named, every port a host may have taken is asked.
    const PortRange range = host_port_range();
    const HostAndDevice& where = request.where;
    DeviceEndpoint local;
    if (const HRESULT hr = device_endpoint(transport_, where.device, local); FAILED(hr)) {
        return hr;
    }
    auto addresses = transport_.resolve(where.hostname, 0);
    if (addresses.empty()) {
        trace_outcome("enum_hosts", "the host's name names no address", DPNERR_INVALIDHOSTADDRESS);
        return DPNERR_INVALIDHOSTADDRESS;
    }
    // Every address is asked at every port: keep that bounded.
    if (addresses.size() > max_enum_addresses) {
        addresses.resize(max_enum_addresses);
    }
    const bool broadcast = addresses.size() == 1 && net::is_broadcast_address(addresses.front());
    std::vector<net::Endpoint> targets;
    for (const net::Endpoint& address : addresses) {
        if (where.port) {
            targets.push_back(address.with_port(*where.port));
            continue;
        }
        for (std::uint16_t i = 0; i < range.count; ++i) {
            targets.push_back(address.with_port(static_cast<std::uint16_t>(range.first + i)));
        }
    }
    // A broadcast's answers may come only from the subnets it went out on:
    // anyone else claiming to be a host there would send the client
    // anywhere on the Internet.
    auto made = std::make_shared<Enumeration>(
        to_wire(request.application), std::move(targets), broadcast,
        broadcast ? net::broadcast_subnets(addresses.front()) : std::vector<net::Subnet>{});
    made->user_context = request.user_context;
    made->lane = std::make_shared<Lane>(group_);
    int error = 0;
    made->socket = transport_.open_datagram(local.endpoint, error);
    if (!made->socket) {
        return socket_open_failed(error);
    }
    made->local = made->socket->local_endpoint();
    op = std::move(made);
    return S_OK;
}

bool Discovery::run(const std::shared_ptr<Enumeration>& op, const EnumRequest& request,
                    const std::shared_ptr<const void>& owner, const Stop& stop)
{
    op->socket->start([this, owner, op](const net::Datagram& d) { enum_answer(op, owner, d); });
    const bool stopped = run_rounds(*op, {request.tries, request.interval, request.wait_last, request.patient}, stop);
    op->socket->close();
    op->finish();
    if (!stopped && !op->first_answer()) {
        trace_outcome("enum_hosts", "no host answered", S_OK);
    }
    return stopped;
}

std::optional<KnownHost> Discovery::look_up_host(const JoinRequest& request, const std::vector<net::Endpoint>& targets,
                                                 const net::Endpoint& local, const std::shared_ptr<const void>& owner,
                                                 const Stop& stop, int& error)
{
    auto op = std::make_shared<Enumeration>(to_wire(request.application), targets, false);
    op->socket = transport_.open_datagram(local.with_port(0), error);
    if (!op->socket) {
        return std::nullopt;
    }
    // Under mutex_, as the rounds' wait reads it.
    auto found = std::make_shared<std::optional<KnownHost>>();
    const wire::Guid wanted = to_wire(request.instance);
    op->socket->start([this, owner, op, found, wanted](const net::Datagram& d) {
        auto taken = take_answer(*op, d);
        if (!taken) {
            return;
        }
        const wire::EnumResponse& answer = taken->first;
        op->delivered();
        const KnownHost host = known_.remember(answer, d.from);
        std::lock_guard lock(mutex_);
        if (!*found && (wanted == wire::Guid{} || answer.instance == wanted)) {
            *found = host;
            changed_.notify_all();
        }
    });
    const SessionTiming& t = timing_;
    run_rounds(*op, {t.enum_count, t.enum_retry_interval, t.enum_timeout, true},
               [&] { return stop() || found->has_value(); });
    std::optional<KnownHost> host;
    {
        std::lock_guard lock(mutex_);
        host = *found;
    }
    op->socket->close();
    op->finish();
    return host;
}

void Discovery::send_round(Enumeration& op, net::Clock::time_point now)
{
    wire::EnumQuery query{random_u64(), op.application(), std::nullopt};
    op.sent(query.nonce, now);
    std::byte bytes[wire::enum_query_size];
    const std::size_t size = wire::encode(query, bytes);
    for (const net::Endpoint& to : op.targets()) {
        if (op.broadcast()) {
            op.socket->send_broadcast(std::span(bytes, size), to);
        } else if (auto cookie = op.cookie_for(to)) {
            send_query(op, query.nonce, *cookie, to);
        } else {
            op.socket->send_to(std::span(bytes, size), to);
        }
    }
    // Hosts that answered a broadcast with a retry are asked directly.
    for (const net::Endpoint& holder : op.cookie_holders_beyond_targets()) {
        send_query(op, query.nonce, *op.cookie_for(holder), holder);
    }
}

void Discovery::send_query(Enumeration& op, std::uint64_t nonce, const wire::Cookie& cookie, const net::Endpoint& to)
{
    std::byte bytes[wire::enum_query_size];
    const std::size_t size = wire::encode(wire::EnumQuery{nonce, op.application(), cookie}, bytes);
    op.socket->send_to(std::span(bytes, size), to);
}

// Sends `op`'s rounds on `plan`'s timetable until it is done or `stop`
// holds; true when `stop` ended it. Woken early once every address asked
// has said all it can, and by the first answer, which may change the
// timetable.
bool Discovery::run_rounds(Enumeration& op, const EnumPlan& plan, const Stop& stop)
{
    EnumSchedule schedule(plan, transport_.now());
    for (;;) {
        const auto now = transport_.now();
        const std::optional<FirstAnswer> first = op.first_answer();
        const EnumSchedule::Next next = schedule.next(now, op.complete(), first);
        if (next.action == EnumSchedule::Action::done) {
            return false;
        }
        if (next.action == EnumSchedule::Action::send_round) {
            send_round(op, now);
            schedule.sent_round(now);
            continue;
        }
        // The time left by the transport's clock, not a deadline on the
        // wait's own: a test's clock moves only when told, and a deadline
        // read on the other one would be past at once, and spin.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, next.until - now,
                          [&] { return stop() || op.complete() || (!first && op.first_answer()); });
        if (stop()) {
            return true;
        }
    }
}

// An answer the enumeration takes, if `d` is one; a drop is counted, and a
// busy host's retry is asked again at once, with its cookie, instead of a
// round later.
std::optional<EnumAnswers::Taken> Discovery::take_answer(Enumeration& op, const net::Datagram& d)
{
    auto verdict = op.take(d.bytes, d.from, transport_.now());
    if (const SessionDrop* why = std::get_if<SessionDrop>(&verdict)) {
        count_drop(*why);
        return std::nullopt;
    }
    if (const auto* retry = std::get_if<wire::EnumRetry>(&verdict)) {
        if (op.resend_now(d.from)) {
            send_query(op, retry->nonce, retry->cookie, d.from);
        }
        return std::nullopt;
    }
    return std::get<EnumAnswers::Taken>(std::move(verdict));
}

void Discovery::enum_answer(const std::shared_ptr<Enumeration>& op, const std::shared_ptr<const void>& owner,
                            const net::Datagram& d)
{
    const bool first = !op->first_answer();
    auto taken = take_answer(*op, d);
    if (!taken) {
        return;
    }
    known_.remember(taken->first, d.from);
    {
        // Under the lock the rounds' wait reads the enumeration under, so
        // the wake is not lost between its look and its sleep.
        std::lock_guard lock(mutex_);
        if (first || op->complete()) {
            changed_.notify_all();
        }
    }
    op->lane->push([this, owner, op, answer = std::move(*taken), from = d.from] {
        deliver_answer(*op, answer.first, from, answer.second);
    },
                   HandlerKind::control);
}

// On a handler thread.
void Discovery::deliver_answer(Enumeration& op, const wire::EnumResponse& answer, const net::Endpoint& from,
                               std::chrono::milliseconds latency)
{
    assert(group_->running_on_this_thread());
    com::ComPtr<IDirectPlay8Address> sender(make_address(from));
    com::ComPtr<IDirectPlay8Address> device(make_address(op.local));
    std::u16string name = answer.session_name;
    DPN_APPLICATION_DESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = answer.session_flags;
    desc.guidInstance = to_guid(answer.instance);
    desc.guidApplication = to_guid(answer.application);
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
    op.delivered();
}

}  // namespace platform::dplay
