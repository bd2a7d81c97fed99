// What the API methods ask of a session, once their arguments have been
// checked: the objects read the platform's structs and address objects
// here, and the session code sees only these plain requests.
#pragma once

#include "dplay/machines/hosted_session.h"
#include "net/endpoint.h"

#include <dplay8.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::dplay {

struct HostRequest {
    HostedSession session;  // its instance and port are the session's to set
    net::Endpoint local;    // where to listen; its port only when port_given
    bool port_given = false;
    void* player_context = nullptr;
    // When the session requires one; stretched into its keys once the
    // session has its instance, and not kept.
    Password password;
};

// Where a client goes: a host by name, and the device to go from.
struct HostAndDevice {
    std::string hostname;
    std::optional<std::uint16_t> port;  // absent: every port of the range
    net::Endpoint local;
    bool local_port_given = false;
};

struct EnumRequest {
    GUID application{};
    HostAndDevice where;
    DWORD tries = 0;
    std::chrono::milliseconds interval{};
    std::chrono::milliseconds wait_last{};
    // The time-out was left to the layer: a host far away or behind loss is
    // waited for longer (dplay/machines/enum_schedule.h).
    bool patient = false;
    void* user_context = nullptr;
};

struct JoinRequest {
    GUID application{};
    GUID instance{};  // all zero: any instance at that address
    HostAndDevice where;
    // Used only when the host says its session requires one.
    Password password;
};

HRESULT read_set_server_info(const DPN_PLAYER_INFO* info, const DPNHANDLE* handle, DWORD flags);

HRESULT read_host(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* const* devices, DWORD device_count,
                  const void* security, const void* credentials, void* player_context, DWORD flags,
                  HostRequest& request);

HRESULT read_enum_hosts(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                        const void* user_data, DWORD user_data_size, DWORD count, DWORD retry, DWORD timeout,
                        void* user_context, const DPNHANDLE* handle, DWORD flags, EnumRequest& request);

HRESULT read_connect(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                     const void* security, const void* credentials, const void* user_data, DWORD user_data_size,
                     const DPNHANDLE* handle, DWORD flags, JoinRequest& request);

}  // namespace platform::dplay
