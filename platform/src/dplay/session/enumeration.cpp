#include "dplay/session/enumeration.h"

#include <variant>

namespace platform::dplay {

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

}  // namespace platform::dplay
