/*
 * Keeps a bounded queue ordered by latest answer and hands out copies, so a caller's result stays
 * valid when later answers change the queue.
 */
#include "dplay/session/known_hosts.h"

#include <dplay8.h>

#include <algorithm>
#include <mutex>

namespace platform::dplay {

KnownHost KnownHosts::remember(const net::wire::EnumResponse& answer, const net::Endpoint& from)
{
    std::lock_guard lock(mutex_);
    // Erasing comes before the capacity check: with 64 entries, a host answering again frees its
    // own place and pushes no other out.
    std::erase_if(hosts_, [&](const KnownHost& h) { return h.instance == answer.instance; });
    if (hosts_.size() == capacity) {
        hosts_.pop_front();
    }
    hosts_.push_back(
        {answer.instance, answer.host_key, (answer.session_flags & DPNSESSION_REQUIREPASSWORD) != 0, from});
    return hosts_.back();
}

std::optional<KnownHost> KnownHosts::find(const net::wire::Guid& instance,
                                          const std::vector<net::Endpoint>& targets) const
{
    std::lock_guard lock(mutex_);
    for (auto h = hosts_.rbegin(); h != hosts_.rend(); ++h) {
        if (instance != net::wire::Guid{} && h->instance == instance) {
            return *h;
        }
    }
    // Reached when no entry has the instance, or a default Guid was given; walking backwards finds
    // the newest first.
    for (auto h = hosts_.rbegin(); h != hosts_.rend(); ++h) {
        if (std::find(targets.begin(), targets.end(), h->from) != targets.end()) {
            return *h;
        }
    }
    return std::nullopt;
}

}  // namespace platform::dplay
