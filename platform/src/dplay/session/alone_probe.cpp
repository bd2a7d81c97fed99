/*
 * Answers from a one-entry cache while it is fresh, and otherwise walks the host port range,
 * stopping at the first other port that may be held.
 */
#include "dplay/session/alone_probe.h"

#include "dplay/machines/session_timing.h"

namespace platform::dplay {

bool AloneProbe::alone(const net::Endpoint& address, std::uint16_t own_port, std::chrono::steady_clock::time_point now)
{
    {
        std::lock_guard lock(mutex_);
        // An answer exactly 250 ms old is asked again.
        if (known_ && address_ == address && port_ == own_port && now - asked_ < fresh_for) {
            return alone_;
        }
    }
    // Probed with the mutex released, so the binds hold nobody up; two callers that miss together
    // both probe, and the later store wins.
    const bool alone = alone_in_port_range(transport_, address, own_port);
    std::lock_guard lock(mutex_);
    address_ = address;
    port_ = own_port;
    asked_ = now;
    alone_ = alone;
    known_ = true;
    return alone;
}

bool alone_in_port_range(net::Transport& transport, const net::Endpoint& address, std::uint16_t own_port)
{
    const PortRange range = host_port_range();
    for (unsigned i = 0; i < range.count; ++i) {
        const auto port = static_cast<std::uint16_t>(range.first + i);
        if (port != own_port && transport.datagram_port_may_be_held(address.with_port(port))) {
            return false;
        }
    }
    return true;
}

}  // namespace platform::dplay
