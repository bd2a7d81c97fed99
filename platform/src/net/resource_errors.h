// Which errno values mean that this process or its kernel ran out of
// something (descriptors, buffers, memory), not that the peer or the
// address is at fault: a call that meets one says so as out of memory.
#pragma once

#include <cerrno>

namespace platform::net {

constexpr bool out_of_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace platform::net
