// Drives the host's admission machine with any sequence of arrivals, frames
// of every type and size, handler answers, ends, ticks and closes that real
// connections could produce, and checks after every step: every player
// created is destroyed exactly once, no effect names a connection that has
// closed, the tables stay within their caps, a connection's keys are set
// once, with the reply, and before the handler hears of its join, which it
// does only once the join is confirmed; and once the close has seen its
// last connection end nothing asks for a handler call again. Join requests
// are made as joining sides make them, for this session's key (and
// password) or not, so that joins get through; a confirmation comes as the
// connection hands it on, opened.
#include "fuzz_input.h"
#include "session_machine_support.h"

#include <cstdlib>
#include <deque>
#include <unordered_map>

namespace {

using namespace platform::dplay;
using namespace platform::dplay::testing;
using platform::testing::FuzzInput;
using Kind = AdmissionEffect::Kind;
namespace ev = admission_event;

struct Peer {
    PeerRecord record;
    bool taken = false;
    bool closed = false;
    bool keyed = false;
    bool confirmed = false;  // the connection handed on a confirmation
    int indications = 0;  // INDICATE_CONNECT queued, not yet answered
    int created = 0;
    int destroyed = 0;
};

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// The session's password, when the input gives it one; made once, the hash
// being slow by design.
const PasswordKey& session_password()
{
    static const PasswordKey password = password_key(u"open sesame", to_wire(instance));
    return password;
}

std::vector<std::byte> request_of(const sealed::Joiner& joiner) { return body_of(wire::make_frame(joiner.request())); }

// Join requests, made once: for this host, with and without the password,
// for another application, with an ephemeral that is no point, for another
// host.
struct Requests {
    std::vector<std::byte> any = request_of(joiner(app));
    std::vector<std::byte> named = request_of(joiner(app, instance));
    std::vector<std::byte> with_password = request_of(joiner(app, GUID_NULL, session_password()));
    std::vector<std::byte> stranger = request_of(joiner(other_app));
    std::vector<std::byte> no_point = [] {
        wire::ConnectRequest request = joiner(app).request();
        std::fill(request.message.begin(), request.message.begin() + wire::public_key_size, std::byte{0});
        return body_of(wire::make_frame(request));
    }();
    std::vector<std::byte> other_host = request_of(joiner(app, GUID_NULL, {}, make_host_key_pair()->public_key));
};

const Requests& requests()
{
    static const Requests made;
    return made;
}

class Run {
public:
    explicit Run(FuzzInput& in) : in_(in)
    {
        caps_.handshakes = 1 + in.pick(6);
        caps_.per_source = 1 + in.pick(caps_.handshakes);
        caps_.players = 1 + in.pick(6);
        caps_.players_per_source = in.pick(caps_.players + 1);
        HostedSession session;
        session.application = app;
        session.instance = instance;
        session.max_players = static_cast<DWORD>(in.pick(5));
        session.keys = host_keys();
        if (in.flip()) {
            session.password = session_password();
        }
        machine_.start(session, 0x00200001, caps_, std::chrono::milliseconds(5000));
    }

    void go()
    {
        while (in_.more()) {
            switch (in_.pick(9)) {
            case 0:
                arrive();
                break;
            case 1:
                if (Peer* p = open_peer()) {
                    frame(*p);
                }
                break;
            case 2:
                if (Peer* p = deciding_peer()) {
                    decide(*p);
                }
                break;
            case 3:
                if (Peer* p = open_peer()) {
                    close(*p);
                }
                break;
            case 4:
                now_ += std::chrono::milliseconds(250 * in_.pick(40));
                step(nullptr, ev::Tick{now_});
                break;
            case 5:
                step(nullptr, ev::OutOfDescriptors{});
                break;
            case 6:
                closing();
                break;
            case 7:
                if (Peer* p = open_peer()) {
                    step(&p->record, ev::Quiet{});
                }
                break;
            default:
                if (Peer* p = open_peer()) {
                    step(&p->record, ev::Frame{wire::FrameType::data, word_});
                }
                break;
            }
            check_tables();
        }
        // The close as the host carries it out: the session stops, every
        // connection is ended and reports its end, pending answers arrive.
        closing();
        for (Peer& p : peers_) {
            while (p.indications > 0) {
                decide(p);
            }
            if (p.taken && !p.closed) {
                close(p);
            }
        }
        check_tables();
        check(all_closed_);
        check(machine_.live_connections() == 0);
        for (const Peer& p : peers_) {
            check(p.created == p.destroyed);
        }
    }

private:
    Peer* open_peer()
    {
        std::vector<Peer*> open;
        for (Peer& p : peers_) {
            if (p.taken && !p.closed) {
                open.push_back(&p);
            }
        }
        return open.empty() ? nullptr : open[in_.pick(open.size())];
    }

    Peer* deciding_peer()
    {
        for (Peer& p : peers_) {
            if (p.indications > 0) {
                return &p;
            }
        }
        return nullptr;
    }

    void arrive()
    {
        if (peers_.size() >= 48) {
            return;
        }
        Peer& p = peers_.emplace_back();
        p.record.source = platform::net::Endpoint::v4({10, 0, 0, static_cast<std::uint8_t>(in_.pick(3))}, 0);
        p.taken = step(&p.record, ev::Accepted{now_}).start;
    }

    void frame(Peer& p)
    {
        static const auto goodbye = body_of(wire::make_frame(wire::Disconnect{S_OK}));
        static const std::vector<std::byte> nothing;
        const Requests& r = requests();
        const auto type = static_cast<wire::FrameType>(in_.pick(10));
        const std::vector<std::byte> body = in_.body(
            {&r.any, &r.named, &r.with_password, &r.stranger, &r.no_point, &r.other_host, &goodbye, &nothing});
        // A sealed frame reaches the machine only opened, under keys set.
        if (wire::sealed(type) && !p.keyed) {
            return;
        }
        p.confirmed = p.confirmed || type == wire::FrameType::connect_confirm;
        step(&p.record, ev::Frame{type, body});
    }

    void decide(Peer& p)
    {
        static int context;
        --p.indications;
        const HRESULT answer = in_.flip() ? S_OK : E_FAIL;
        step(&p.record, ev::Decided{answer, !in_.flip() || in_.flip(), &context});
    }

    void close(Peer& p)
    {
        const auto cause = static_cast<platform::net::CloseCause>(in_.pick(6));
        p.closed = true;
        ending_ = &p;
        step(&p.record, ev::Closed{cause});
        ending_ = nullptr;
    }

    void closing()
    {
        step(nullptr, ev::Closing{});
        for (PeerRecord* record : machine_.live_peers()) {
            step(record, ev::Closing{});
        }
    }

    Peer& peer_of(PeerRecord* record)
    {
        for (Peer& p : peers_) {
            if (&p.record == record) {
                return p;
            }
        }
        std::abort();
    }

    AdmissionResult step(PeerRecord* about, const AdmissionEvent& event)
    {
        AdmissionResult r = machine_.step(about, event);
        for (const AdmissionEffect& e : r.effects.items()) {
            const bool raises = e.kind == Kind::indicate || e.kind == Kind::create_player ||
                                e.kind == Kind::deliver || e.kind == Kind::connect_aborted;
            // Once the close has seen every connection end, nothing new goes
            // to the handler (an answer still pending may only be taken back).
            check(!(all_closed_ && raises && e.kind != Kind::connect_aborted));
            if (e.kind == Kind::all_closed) {
                all_closed_ = true;
                continue;
            }
            if (e.peer == nullptr) {
                continue;
            }
            Peer& p = peer_of(e.peer);
            // A connection refused on arrival is aborted, never started.
            check(!p.closed || &p == ending_ || e.kind == Kind::connect_aborted);
            // A connection without keys refuses to send a sealed frame.
            check(!e.frame || !wire::sealed(type_of(*e.frame)) || p.keyed);
            switch (e.kind) {
            case Kind::set_keys:
                check(!p.keyed && e.keys != nullptr);
                p.keyed = true;
                break;
            case Kind::indicate:
                check(p.record.state() == PeerState::indicating && p.keyed && p.confirmed);
                ++p.indications;
                break;
            case Kind::create_player:
                // Its acceptance is sealed: it goes only where keys are set.
                check(p.keyed && ++p.created == 1);
                break;
            case Kind::destroy_player:
                check(p.created == 1 && ++p.destroyed == 1);
                break;
            case Kind::deliver:
                check(p.created == 1 && p.destroyed == 0);
                break;
            default:
                break;
            }
        }
        return r;
    }

    void check_tables() const
    {
        std::size_t open = 0;
        for (const Peer& p : peers_) {
            open += p.taken && !p.closed;
        }
        check(machine_.live_connections() == open);
        // Pushed-out handshakes hold their descriptors a little longer.
        check(machine_.live_connections() <= caps_.connections() + evicted_allowance);
        // Only quiet ones are held to the caps: one not yet read may be a
        // request on its way.
        std::size_t quiet = 0;
        std::unordered_map<platform::net::Endpoint, std::size_t, platform::net::EndpointHash> quiet_of;
        std::unordered_map<platform::net::Endpoint, std::size_t, platform::net::EndpointHash> players_of;
        for (const Peer& p : peers_) {
            if (!p.taken || p.closed) {
                continue;
            }
            const bool handshake =
                p.record.state() == PeerState::handshake || p.record.state() == PeerState::confirming;
            if (handshake && p.record.quiet && !p.record.ending) {
                ++quiet;
                ++quiet_of[p.record.source];
            }
            if ((p.record.state() == PeerState::player && !p.record.ousted) || p.record.state() == PeerState::indicating) {
                ++players_of[p.record.source];
            }
        }
        check(quiet <= caps_.handshakes);
        for (const auto& [source, n] : quiet_of) {
            check(n <= caps_.per_source);
        }
        for (const auto& [source, n] : players_of) {
            check(caps_.players_per_source == 0 || n <= caps_.players_per_source);
        }
        // Players pushed out for newcomers are on their way out.
        std::size_t ousted = 0;
        for (const Peer& p : peers_) {
            ousted += p.taken && !p.closed && p.record.ousted;
        }
        check(machine_.players() - ousted <= caps_.players);
    }

    FuzzInput& in_;
    ConnectionCaps caps_;
    Admission machine_;
    std::deque<Peer> peers_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    bool all_closed_ = false;
    Peer* ending_ = nullptr;  // the connection whose end is being reported
    const std::vector<std::byte> word_ = std::vector<std::byte>(3, std::byte{'x'});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    Run(in).go();
    return 0;
}
