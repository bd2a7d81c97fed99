// What a call that opens sockets returns when one cannot be opened.
#pragma once

#include "net/resource_errors.h"

#include <dplay8.h>

namespace platform::dplay {

// A socket the device address asked for could not be opened: running out of
// descriptors or memory says so; anything else is the address's fault.
inline HRESULT socket_open_failed(int error)
{
    return net::out_of_resources(error) ? DPNERR_OUTOFMEMORY : DPNERR_INVALIDDEVICEADDRESS;
}

}  // namespace platform::dplay
