// The session as the host advertises it: what Host was given, and the
// instance and port it got.
#pragma once

#include <dplay8.h>

#include <cstdint>
#include <string>

namespace platform::dplay {

struct HostedSession {
    GUID instance{};
    GUID application{};
    DWORD flags = 0;
    DWORD max_players = 0;
    std::u16string name;
    std::uint16_t port = 0;
};

}  // namespace platform::dplay
