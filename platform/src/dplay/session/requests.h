// What the API methods ask of a session, once their arguments have been
// checked: the objects read the platform's structs and address objects
// into these plain requests, and the session code sees only them. Names
// are left for the session to resolve, through its transport.
#pragma once

#include "dplay/address/address_endpoint.h"
#include "dplay/machines/hosted_session.h"

#include <dplay8.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::dplay {

struct HostRequest {
    HostedSession session;  // its instance and port are the session's to set
    AddressParts device;    // where to listen; the session resolves it
    void* player_context = nullptr;
    // When the session requires one; stretched into its keys once the
    // session has its instance, and not kept.
    Password password;
};

// Where a client goes: a host by name, and the device to go from.
struct HostAndDevice {
    std::string hostname;
    std::optional<std::uint16_t> port;  // absent: every port of the range
    AddressParts device;  // where to go from; the session resolves it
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

}  // namespace platform::dplay
