// The API methods' arguments checked and read into the session's plain
// requests (dplay/session/requests.h).
#pragma once

#include "dplay/session/requests.h"

#include <dplay8.h>

namespace platform::dplay {

// Gives only a verdict: no value from `info` is handed back. `handle` must be null, as the call is
// synchronous.
HRESULT read_set_server_info(const DPN_PLAYER_INFO* info, const DPNHANDLE* handle, DWORD flags);

// Use `request` only on success; a failure can leave it partly filled, password included.
HRESULT read_host(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* const* devices, DWORD device_count,
                  const void* security, const void* credentials, void* player_context, DWORD flags,
                  HostRequest& request);

// A `count`, `retry` or `timeout` of 0 means the default; too large a value is refused, not
// clamped.
HRESULT read_enum_hosts(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                        const void* user_data, DWORD user_data_size, DWORD count, DWORD retry, DWORD timeout,
                        void* user_context, const DPNHANDLE* handle, DWORD flags, EnumRequest& request);

// `security`, `credentials`, `user_data` and `handle` must all be null.
HRESULT read_connect(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                     const void* security, const void* credentials, const void* user_data, DWORD user_data_size,
                     const DPNHANDLE* handle, DWORD flags, JoinRequest& request);

}  // namespace platform::dplay
