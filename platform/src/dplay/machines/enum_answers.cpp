/*
 * Sifts what comes back for one enumeration and keeps what later steps need from it. sent() has to
 * record a nonce before its answers arrive, since take() matches responses and retries against the
 * recorded ones. A response taken goes through note_answer(), which settles addresses until
 * complete() turns true; a retry taken leaves its cookie for cookie_for() to hand to later
 * queries. After close() both are refused.
 */
#include "dplay/machines/enum_answers.h"

#include "dplay/machines/session_bounds.h"

#include <algorithm>

namespace platform::dplay {

namespace wire = net::wire;

// Groups the targets by address. Targets A:5000, A:5001 and B:5000 give addresses_ {A, B},
// address_of_ {0, 0, 1} and first_port_ {5000, 5000}. answered_ takes its size from the member
// targets_, which is declared earlier and so already filled.
EnumAnswers::EnumAnswers(wire::Guid application, std::vector<net::Endpoint> targets, bool broadcast,
                         std::vector<net::Subnet> reached)
    : application_(application), targets_(std::move(targets)), broadcast_(broadcast), reached_(std::move(reached)),
      answered_(targets_.size(), false)
{
    for (const net::Endpoint& target : targets_) {
        // With the port zeroed, targets that differ only in port compare equal.
        const net::Endpoint address = target.with_port(0);
        auto at = std::find(addresses_.begin(), addresses_.end(), address);
        if (at == addresses_.end()) {
            at = addresses_.insert(addresses_.end(), address);
            first_port_.push_back(target.port());
        }
        const auto a = static_cast<std::size_t>(at - addresses_.begin());
        address_of_.push_back(a);
        // The targets need not come in port order: A:5001 followed by A:5000 still leaves 5000 as
        // the first port.
        first_port_[a] = std::min(first_port_[a], target.port());
    }
    alone_.assign(addresses_.size(), false);
}

bool EnumAnswers::complete() const
{
    // With no targets both counts are 0 and would match, so the empty case is ruled out
    // separately.
    return !broadcast_ && !addresses_.empty() && settled_addresses_ == addresses_.size();
}

void EnumAnswers::note_answer(const net::Endpoint& from, bool alone_here)
{
    if (broadcast_) {
        return;
    }
    const auto target = std::find(targets_.begin(), targets_.end(), from);
    if (target == targets_.end()) {
        return;
    }
    const std::size_t t = static_cast<std::size_t>(target - targets_.begin());
    const std::size_t a = address_of_[t];
    // alone_ marks an address as settled, for whichever of the two reasons below. Leaving here
    // keeps settled_addresses_ from counting it twice.
    if (alone_[a]) {
        return;
    }
    answered_[t] = true;
    bool every_port = true;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        if (address_of_[i] == a && !answered_[i]) {
            every_port = false;
            break;
        }
    }
    // With ports 5000 and 5001 asked, alone_here from 5000 settles the address at once; from 5001
    // it does not, and the address then waits until both have answered.
    if ((alone_here && from.port() == first_port_[a]) || every_port) {
        alone_[a] = true;
        ++settled_addresses_;
    }
}

void EnumAnswers::sent(std::uint64_t nonce, Clock::time_point at)
{
    // Queries of earlier rounds stay listed, so a late answer still finds its own.
    queries_.push_back({nonce, at});
    resent_this_round_.clear();
}

std::optional<wire::Cookie> EnumAnswers::cookie_for(const net::Endpoint& to) const
{
    for (const auto& [holder, cookie] : cookies_) {
        if (holder == to) {
            return cookie;
        }
    }
    return std::nullopt;
}

std::vector<net::Endpoint> EnumAnswers::cookie_holders_beyond_targets() const
{
    std::vector<net::Endpoint> beyond;
    for (const auto& [holder, cookie] : cookies_) {
        // Finds nothing unless this is a broadcast, because take_retry() otherwise accepts cookies
        // from targets alone.
        if (std::find(targets_.begin(), targets_.end(), holder) == targets_.end()) {
            beyond.push_back(holder);
        }
    }
    return beyond;
}

bool EnumAnswers::resend_now(const net::Endpoint& to)
{
    if (std::find(resent_this_round_.begin(), resent_this_round_.end(), to) != resent_this_round_.end()) {
        return false;
    }
    // Asking uses up the round's one resend to this endpoint, so call this only when about to
    // send.
    resent_this_round_.push_back(to);
    return true;
}

EnumAnswers::Verdict EnumAnswers::take(std::span<const std::byte> bytes, const net::Endpoint& from, Clock::time_point now)
{
    const wire::DecodedDatagram decoded = wire::decode_datagram(bytes);
    if (decoded.check == wire::Check::ok && decoded.type == wire::DatagramType::enum_retry) {
        return take_retry(decoded.retry, from);
    }
    if (decoded.check != wire::Check::ok || decoded.type != wire::DatagramType::enum_response) {
        return SessionDrop::answer_malformed;
    }
    const wire::EnumResponse& answer = decoded.response;
    // Anything else is stale or spoofed. A host answers from its session's
    // own port, so the port it names must be the one it answered from: any
    // other process could otherwise send a joining client to any port of
    // that address.
    if (!(answer.application == application_)) {
        return SessionDrop::answer_other_application;
    }
    if (!answers_from(from)) {
        return SessionDrop::answer_unknown_source;
    }
    if (answer.session_port != from.port()) {
        return SessionDrop::answer_port_mismatch;
    }
    const auto query =
        std::find_if(queries_.begin(), queries_.end(), [&](const Query& q) { return q.nonce == answer.nonce; });
    if (!open_) {
        return SessionDrop::answer_after_end;
    }
    if (query == queries_.end()) {
        return SessionDrop::answer_unknown_nonce;
    }
    // Checked after source and nonce, so that refused datagrams use up none of the share.
    if (taken_ >= max_enum_responses) {
        return SessionDrop::answer_over_limit;
    }
    ++taken_;
    note_answer(from, answer.alone_here);
    // Measured from the query with the same nonce, not the latest one: with queries sent at 0 and
    // 500 ms, an answer to the first at 620 ms took 620 ms, not 120.
    const auto round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(now - query->sent);
    if (!first_) {
        first_ = FirstAnswer{now, round_trip};
    }
    return std::pair{answer, round_trip};
}

EnumAnswers::Verdict EnumAnswers::take_retry(const wire::EnumRetry& retry, const net::Endpoint& from)
{
    if (!answers_from(from)) {
        return SessionDrop::answer_unknown_source;
    }
    if (!open_) {
        return SessionDrop::answer_after_end;
    }
    if (std::none_of(queries_.begin(), queries_.end(), [&](const Query& q) { return q.nonce == retry.nonce; })) {
        return SessionDrop::answer_unknown_nonce;
    }
    const auto held = std::find_if(cookies_.begin(), cookies_.end(), [&](const auto& c) { return c.first == from; });
    // A newer cookie replaces the old one, which keeps one entry per endpoint. Once the list is
    // full, a retry from a new endpoint is still returned but its cookie is not kept.
    if (held != cookies_.end()) {
        held->second = retry.cookie;
    } else if (cookies_.size() < max_enum_responses) {
        cookies_.emplace_back(from, retry.cookie);
    }
    return retry;
}

bool EnumAnswers::answers_from(const net::Endpoint& from) const
{
    if (!broadcast_) {
        return std::find(targets_.begin(), targets_.end(), from) != targets_.end();
    }
    // The source address is not known beforehand, so subnet and port stand in for an exact match.
    // With no subnets in reached_, nothing passes.
    return from.is_v4() &&
           std::any_of(reached_.begin(), reached_.end(), [&](const net::Subnet& s) { return s.contains(from); }) &&
           std::any_of(targets_.begin(), targets_.end(),
                       [&](const net::Endpoint& to) { return to.port() == from.port(); });
}

}  // namespace platform::dplay
