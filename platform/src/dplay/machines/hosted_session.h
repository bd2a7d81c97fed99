// The session as the host advertises it: what Host was given, and the
// instance and port it got.
#pragma once

#include "dplay/machines/session_keys.h"

#include <dplay8.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform::dplay {

struct HostedSession {
    GUID instance{};
    GUID application{};
    DWORD flags = 0;
    DWORD max_players = 0;
    std::u16string name;
    std::uint16_t port = 0;
    // The host's key pair for this session, made when it starts hosting;
    // and, for a session that requires one, what its password adds.
    std::shared_ptr<const KeyPair> keys;
    PasswordKey password;
};

}  // namespace platform::dplay
