// Whether a host is alone on its machine's address: its answer then says
// that no other host will answer from there, and the enumeration asking
// that address alone may end at once. Asked of the kernel by binding the
// host port range's other ports.
#pragma once

#include "wire/endpoint.h"
#include "net/transport.h"
#include "util/thread_checks.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform::dplay {

// True when no port of the host port range but `own_port` may be held at
// `address` on this machine: an answer from there can say that no other
// host will answer from that address.
bool alone_in_port_range(net::Transport& transport, const net::Endpoint& address, std::uint16_t own_port);

// The same, asked of the kernel at most once per `fresh_for` for the last
// address asked: its fifteen binds were most of what an answer cost. A host
// that starts within that time is seen a little later, as one that starts
// just after an answer is.
class AloneProbe {
public:
    static constexpr std::chrono::milliseconds fresh_for{250};
    explicit AloneProbe(net::Transport& transport) : transport_(transport) {}
    bool alone(const net::Endpoint& address, std::uint16_t own_port, std::chrono::steady_clock::time_point now);

private:
    net::Transport& transport_;
    util::RankedMutex<util::LockRank::leaf> mutex_;
    net::Endpoint address_;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point asked_{};
    bool alone_ = false;
    bool known_ = false;
};

}  // namespace platform::dplay
