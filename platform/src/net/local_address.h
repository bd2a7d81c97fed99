// A local address a datagram came to or goes from, with the interface that
// holds it: what a datagram socket and its packet information share.
#pragma once

#include "wire/endpoint.h"

#include <cstdint>

namespace platform::net {

struct LocalAddress {
    Endpoint address;
    std::uint32_t interface_index = 0;
};

}  // namespace platform::net
