// Names to addresses through the system's resolver. Only the real
// transport calls it: a session asks its transport, which a test answers.
#pragma once

#include "wire/endpoint.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

// Resolves a host name or numeric address, blocking; every address it names,
// IPv4 and IPv6, each with `port`. Empty when the name does not resolve.
std::vector<Endpoint> resolve_host(const std::string& host, std::uint16_t port);

}  // namespace platform::net
