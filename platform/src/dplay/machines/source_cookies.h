// Cookies that prove a querying address receives what is sent to it: a
// keyed hash (SipHash, libsodium's crypto_shorthash) of the address, its port
// and a 30 s epoch, under a key made at random for each host. A cookie is
// good through the epoch after the one it was made in; a forged source never
// sees one, and one address's cookie says nothing of another's.
#pragma once

#include "wire/endpoint.h"
#include "wire/wire.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace platform::dplay {

class SourceCookies {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds epoch_length{30};

    SourceCookies();
    SourceCookies(const SourceCookies&) = delete;
    SourceCookies& operator=(const SourceCookies&) = delete;
    ~SourceCookies();

    net::wire::Cookie make(const net::Endpoint& source, Clock::time_point now) const;
    bool valid(const net::wire::Cookie& cookie, const net::Endpoint& source, Clock::time_point now) const;

private:
    std::uint64_t mac(const net::Endpoint& source, std::uint32_t epoch) const;

    std::array<unsigned char, 16> key_{};
};

}  // namespace platform::dplay
