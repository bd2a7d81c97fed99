// What the server and the client object share: argument checks, the
// keepalive frame, random ids, and turning exceptions into result codes at
// the interface boundary.
#pragma once

#include "com/guarded.h"
#include "net/resource_errors.h"
#include "net/wire.h"

#include <dplay8.h>

#include <cstddef>
#include <new>
#include <span>
#include <vector>

namespace platform::dplay {

// Checks a synchronous send and gathers its buffers into one data frame.
HRESULT make_send_frame(const DPN_BUFFER_DESC* buffers, DWORD count, DWORD timeout, DPNHANDLE* handle, DWORD flags,
                        net::wire::Frame& frame);

// The one keepalive frame, shared by every connection that sends one.
const net::wire::Frame& keepalive_frame();

// A socket the device address asked for could not be opened: running out of
// descriptors or memory says so; anything else is the address's fault.
inline HRESULT socket_open_failed(int error)
{
    return net::out_of_resources(error) ? DPNERR_OUTOFMEMORY : DPNERR_INVALIDDEVICEADDRESS;
}

// Checks what both Initialize methods take.
HRESULT check_initialize(PFNDPNMESSAGEHANDLER handler, DWORD flags);

// Interface methods run their bodies through it (com/guarded.h).
using com::guarded;

// A random GUID (version 4), for session instances.
GUID random_guid();
std::uint64_t random_u64();

}  // namespace platform::dplay
