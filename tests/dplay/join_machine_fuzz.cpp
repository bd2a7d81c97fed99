// Drives the joining side's machine with any sequence of Connect calls,
// connections made or not, frames of every type and size, ends, ticks,
// answers timing out, cancels and Close that real connections and callers
// could produce, and checks after every step: a session Connect reported
// joined ends with exactly one TERMINATE_SESSION unless the user closed it
// first, no other TERMINATE_SESSION is ever raised, the connection is only
// used while the session holds one, every connection started is counted
// until it has closed, the state is one of Connect's own exactly while a
// Connect is under way, and it agrees with whether the attempt's connection
// is still open.
#include "fuzz_input.h"
#include "session_machine_support.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using namespace platform::dplay;
using namespace platform::dplay::testing;
using platform::testing::FuzzInput;
using Kind = JoinEffect::Kind;
namespace ev = join_event;

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// The states only a Connect under way is in.
bool connect_under_way(JoinState s)
{
    switch (s) {
    case JoinState::connecting:
    case JoinState::asking:
    case JoinState::failed:
    case JoinState::admitted:
    case JoinState::admitted_then_lost:
        return true;
    default:
        return false;
    }
}

// Whether the state says the current attempt's connection is started and
// not yet closed; nothing when it may be either.
std::optional<bool> open_in(JoinState s)
{
    switch (s) {
    case JoinState::asking:
    case JoinState::admitted:
    case JoinState::connected:
        return true;
    case JoinState::idle:
    case JoinState::connecting:
    case JoinState::admitted_then_lost:
    case JoinState::ended:
        return false;
    case JoinState::failed:   // refused on it, or no connection made
    case JoinState::closing:  // whatever Close came to
        return std::nullopt;
    }
    return std::nullopt;
}

class Run {
public:
    explicit Run(FuzzInput& in) : in_(in) {}

    void go()
    {
        while (in_.more()) {
            switch (in_.pick(9)) {
            case 0:
                connect();
                break;
            case 1:
                connected();
                break;
            case 2:
                if (!connections_.empty()) {
                    frame(connections_[in_.pick(connections_.size())]);
                }
                break;
            case 3:
                if (!connections_.empty()) {
                    closed(in_.pick(connections_.size()));
                }
                break;
            case 4:
                if (in_connect_) {
                    woke(in_.flip());
                }
                break;
            case 5:
                step(ev::Tick{in_.pick(2) == 0 ? Liveness::fine : Liveness::silent});
                break;
            case 6:
                step(ev::Cancel{});
                cancelled_ = true;
                break;
            case 7:
                // Close waits for Connect to return before it leaves.
                if (cancelled_ && !in_connect_) {
                    leave();
                }
                break;
            default:
                if (!connections_.empty()) {
                    step(ev::Frame{connections_[in_.pick(connections_.size())], wire::FrameType::data, word_});
                }
                break;
            }
            check(in_connect_ == connect_under_way(machine_.state()));
        }
        step(ev::Cancel{});
        if (in_connect_) {
            woke(false);
        }
        leave();
        while (!connections_.empty()) {
            closed(0);
        }
        check(machine_.connections() == 0);
        // A session ended before Close says so once; one still going when
        // Close came says nothing.
        check(terminations_ == sessions_ - (left_open_ ? 1 : 0));
    }

    void leave()
    {
        if (!closed_by_user_) {
            left_open_ = open_session_;
        }
        closed_by_user_ = true;
        step(ev::Closing{});
    }

private:
    void connect()
    {
        const JoinResult r = step(ev::Connect{host_keys()->public_key, {}, to_wire(app), to_wire(GUID_NULL)});
        if (SUCCEEDED(r.result)) {
            check(!in_connect_);
            in_connect_ = true;
            unanswered_.push_back(machine_.attempt());
        }
    }

    void connected()
    {
        if (unanswered_.empty()) {
            return;
        }
        const std::size_t i = in_.pick(unanswered_.size());
        const unsigned attempt = unanswered_[i];
        unanswered_.erase(unanswered_.begin() + static_cast<std::ptrdiff_t>(i));
        offered_ = attempt;
        step(ev::Connected{attempt, in_.flip()});
        offered_ = 0;
    }

    void frame(unsigned attempt)
    {
        static const auto accept = body_of(wire::make_frame(wire::ConnectAccept{2, 1, to_wire(instance)}));
        static const auto reject = body_of(wire::make_frame(wire::ConnectReject{DPNERR_SESSIONFULL}));
        static const auto goodbye = body_of(wire::make_frame(wire::Disconnect{DPNERR_HOSTTERMINATEDSESSION}));
        const auto type = static_cast<wire::FrameType>(in_.pick(10));
        const std::vector<std::byte> body = in_.body({&accept, &reject, &goodbye, &reply_});
        step(ev::Frame{attempt, type, body});
    }

    void closed(std::size_t i)
    {
        const unsigned attempt = connections_[i];
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        step(ev::Closed{attempt, static_cast<platform::net::CloseCause>(in_.pick(6))});
    }

    void woke(bool timed_out)
    {
        in_connect_ = false;
        const JoinResult r = step(ev::Woke{timed_out});
        if (SUCCEEDED(r.result)) {
            ++sessions_;
            open_session_ = terminations_ < sessions_;
            check(terminations_ <= sessions_);
        }
    }

    JoinResult step(const JoinEvent& event)
    {
        const bool held = machine_.holding();
        const JoinResult r = machine_.step(event);
        bool holding = held;
        for (const JoinEffect& e : r.effects.items()) {
            switch (e.kind) {
            case Kind::start_connection: {
                check(offered_ != 0 && !holding);
                connections_.push_back(offered_);
                holding = true;
                // The host's reply to its request, for its frames to carry.
                wire::ConnectRequest request;
                check(wire::decode(body_of(*e.frame), request) == wire::Check::ok);
                reply_ = body_of(wire::make_frame(answer_join(*host_keys(), {}, request, nullptr).reply));
                break;
            }
            case Kind::discard_offered:
                check(offered_ != 0);
                break;
            case Kind::send:
            case Kind::close_gracefully:
            case Kind::abort:
                check(holding);
                break;
            case Kind::release:
                check(holding);
                holding = false;
                break;
            case Kind::terminate:
                // Only a session Connect has reported (or reports in this
                // very step), once, and never after the user left it.
                check(!closed_by_user_);
                check(SUCCEEDED(r.result) || std::holds_alternative<ev::Closed>(event));
                ++terminations_;
                if (!std::holds_alternative<ev::Woke>(event)) {
                    check(terminations_ <= sessions_);
                }
                open_session_ = false;
                break;
            default:
                break;
            }
        }
        check(holding == machine_.holding());
        check(machine_.connections() == connections_.size());
        const bool open = std::find(connections_.begin(), connections_.end(), machine_.attempt()) != connections_.end();
        if (const std::optional<bool> said = open_in(machine_.state())) {
            check(*said == open);
        }
        return r;
    }

    FuzzInput& in_;
    JoinMachine machine_;
    std::vector<std::byte> reply_;  // the host's to the latest request sent
    std::vector<unsigned> unanswered_;   // attempts whose TCP outcome is still to come
    std::vector<unsigned> connections_;  // attempts of the connections started, not yet closed
    unsigned offered_ = 0;
    bool in_connect_ = false;
    bool cancelled_ = false;
    bool closed_by_user_ = false;
    int sessions_ = 0;
    int terminations_ = 0;
    bool open_session_ = false;  // joined, its end not yet raised
    bool left_open_ = false;     // the user closed a session still going
    const std::vector<std::byte> word_ = std::vector<std::byte>(3, std::byte{'x'});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    Run(in).go();
    return 0;
}
