// The checks of the API's arguments that the server and the client object
// share.
#pragma once

#include "wire/wire.h"

#include <dplay8.h>

namespace platform::dplay {

// Checks a synchronous send and gathers its buffers into one data frame.
HRESULT make_send_frame(const DPN_BUFFER_DESC* buffers, DWORD count, DWORD timeout, DPNHANDLE* handle, DWORD flags,
                        net::wire::Frame& frame);

// Checks what both Initialize methods take.
HRESULT check_initialize(PFNDPNMESSAGEHANDLER handler, DWORD flags);

}  // namespace platform::dplay
