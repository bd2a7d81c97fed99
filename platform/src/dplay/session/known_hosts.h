// The sessions a client's discovery answers told of, remembered for a later
// Connect that names one or goes where one answered from: the host's static
// key its join's handshake needs, and whether its session asks for a
// password. Answers come on network threads while Connect reads on its
// own, so the table has its own lock, a leaf (docs/threading.md).
#pragma once

#include "wire/endpoint.h"
#include "wire/wire.h"
#include "util/thread_checks.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace platform::dplay {

// A session some answer told of: what its keys are derived with.
struct KnownHost {
    net::wire::Guid instance;
    net::wire::PublicKey key;
    bool requires_password = false;
    net::Endpoint from;  // where the answer came from
};

class KnownHosts {
public:
    // Past it the oldest is forgotten.
    static constexpr std::size_t capacity = 64;

    // The session `answer` from `from` tells of, as remembered: it takes the
    // place of what an earlier answer said of the same instance.
    KnownHost remember(const net::wire::EnumResponse& answer, const net::Endpoint& from);

    // The session named, else the newest one answered from one of `targets`
    // (where Connect goes): its host then says what it makes of the join
    // (another application, another instance), as it would for any.
    std::optional<KnownHost> find(const net::wire::Guid& instance, const std::vector<net::Endpoint>& targets) const;

private:
    mutable util::RankedMutex<util::LockRank::leaf> mutex_;
    std::deque<KnownHost> hosts_;  // the newest last
};

}  // namespace platform::dplay
