/*
 * Turns the raw arguments of the DirectPlay calls into request structs, or refuses them with a
 * DPNERR code. Each reader runs its checks in a fixed order, so a call with several mistakes gets
 * the code of the first check it fails. Fields are filled as the reading goes on, so a request is
 * complete only when its reader returns success. Host, enumeration and connect end by reading
 * addresses, and the last two share one helper for that.
 */
#include "dplay/objects/api_requests.h"

#include "dplay/address/address_endpoint.h"
#include "dplay/machines/session_bounds.h"
#include "dplay/machines/session_timing.h"
#include "wire/wire.h"

#include <string>

namespace platform::dplay {

namespace wire = net::wire;
using std::chrono::milliseconds;

namespace {

// The host address is read before the device, so a bad host decides the result when both are bad.
// `where` may already hold the host part when reading the device fails.
HRESULT read_host_and_device(IDirectPlay8Address* host, IDirectPlay8Address* device, HostAndDevice& where)
{
    AddressParts parts;
    const HRESULT hr = read_tcpip_address(host, DPNERR_INVALIDHOSTADDRESS, parts);
    if (FAILED(hr)) {
        return hr;
    }
    // An address can be read well and still name no host; enumeration and connect both need one to
    // aim at.
    if (!parts.hostname) {
        return DPNERR_INVALIDHOSTADDRESS;
    }
    where.hostname = std::move(*parts.hostname);
    where.port = parts.port;
    return read_device(device, where.device);
}

}  // namespace

HRESULT read_set_server_info(const DPN_PLAYER_INFO* info, const DPNHANDLE* handle, DWORD flags)
{
    if (info == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    if (flags != DPNSETSERVERINFO_SYNC) {
        // Unknown bits are invalid, even beside the sync flag; flags of 0, an asynchronous call,
        // are valid but not offered.
        return (flags & ~DWORD{DPNSETSERVERINFO_SYNC}) != 0 ? DPNERR_INVALIDFLAGS : DPNERR_UNSUPPORTED;
    }
    if (handle != nullptr || info->dwSize != sizeof(DPN_PLAYER_INFO) ||
        (info->dwInfoFlags & ~DWORD{DPNINFO_NAME | DPNINFO_DATA}) != 0) {
        return DPNERR_INVALIDPARAM;
    }
    // Checked, and kept nowhere: nothing on the wire carries the host
    // player's name.
    if ((info->dwInfoFlags & DPNINFO_NAME) != 0 && info->pwszName != nullptr &&
        std::char_traits<char16_t>::length(info->pwszName) > wire::max_session_name_units) {
        return DPNERR_INVALIDPARAM;
    }
    return S_OK;
}

HRESULT read_host(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* const* devices, DWORD device_count,
                  const void* security, const void* credentials, void* player_context, DWORD flags,
                  HostRequest& request)
{
    if (desc == nullptr || devices == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    if (flags != 0) {
        return DPNERR_INVALIDFLAGS;
    }
    if (desc->dwSize != sizeof(DPN_APPLICATION_DESC) || security != nullptr || credentials != nullptr ||
        device_count == 0) {
        return DPNERR_INVALIDPARAM;
    }
    // A client/server session only, with a password or without: no peer
    // mode or migration.
    const DWORD session_flags = desc->dwFlags & ~DWORD{DPNSESSION_REQUIREPASSWORD};
    if (session_flags != DPNSESSION_CLIENT_SERVER || desc->pvReservedData != nullptr ||
        desc->dwReservedDataSize != 0 || desc->pvApplicationReservedData != nullptr ||
        desc->dwApplicationReservedDataSize != 0) {
        return DPNERR_UNSUPPORTED;
    }
    // A password is what the flag asks for, and only then.
    const bool requires_password = (desc->dwFlags & DPNSESSION_REQUIREPASSWORD) != 0;
    // Both sides must agree: the flag with a null or empty password is refused, and so is a
    // password such as "abc" without the flag. An empty string without the flag passes as no
    // password.
    if (requires_password != (desc->pwszPassword != nullptr && desc->pwszPassword[0] != 0)) {
        return DPNERR_INVALIDPARAM;
    }
    if (requires_password) {
        request.password = Password(desc->pwszPassword);
    }
    // Zero devices was refused above as a bad parameter; two or more are well formed but not
    // offered. Past this check devices[0] is the only element read.
    if (device_count != 1) {
        return DPNERR_UNSUPPORTED;
    }
    if (devices[0] == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    HostedSession& session = request.session;
    session.application = desc->guidApplication;
    session.flags = desc->dwFlags;
    session.max_players = desc->dwMaxPlayers;
    if (desc->pwszSessionName != nullptr) {
        session.name = desc->pwszSessionName;
        if (session.name.size() > wire::max_session_name_units) {
            return DPNERR_INVALIDPARAM;
        }
    }
    request.player_context = player_context;
    return read_device(devices[0], request.device);
}

HRESULT read_enum_hosts(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                        const void* user_data, DWORD user_data_size, DWORD count, DWORD retry, DWORD timeout,
                        void* user_context, const DPNHANDLE* handle, DWORD flags, EnumRequest& request)
{
    if ((flags & ~DWORD{DPNENUMHOSTS_SYNC}) != 0) {
        return DPNERR_INVALIDFLAGS;
    }
    // A user data pointer with size 0 is refused as well, and so is a size without a pointer.
    if ((flags & DPNENUMHOSTS_SYNC) == 0 || user_data != nullptr || user_data_size != 0) {
        return DPNERR_UNSUPPORTED;
    }
    if (desc == nullptr || host == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    if (desc->dwSize != sizeof(DPN_APPLICATION_DESC) || handle != nullptr || count > max_enum_count ||
        retry > max_enum_milliseconds || timeout > max_enum_milliseconds) {
        return DPNERR_INVALIDPARAM;
    }
    // Arguments given as 0 take the defaults.
    const SessionTiming defaults = session_timing();
    request.application = desc->guidApplication;
    request.tries = count != 0 ? count : defaults.enum_count;
    request.interval = retry != 0 ? milliseconds(retry) : defaults.enum_retry_interval;
    request.wait_last = timeout != 0 ? milliseconds(timeout) : defaults.enum_timeout;
    // True only when the timeout was left at 0: a caller who passes 500 gets a wait_last of 500 ms
    // and patient false, even if 500 is also the default.
    request.patient = timeout == 0;
    request.user_context = user_context;
    return read_host_and_device(host, device, request.where);
}

HRESULT read_connect(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address* host, IDirectPlay8Address* device,
                     const void* security, const void* credentials, const void* user_data, DWORD user_data_size,
                     const DPNHANDLE* handle, DWORD flags, JoinRequest& request)
{
    if ((flags & ~DWORD{DPNCONNECT_SYNC}) != 0) {
        return DPNERR_INVALIDFLAGS;
    }
    if ((flags & DPNCONNECT_SYNC) == 0 || user_data != nullptr || user_data_size != 0) {
        return DPNERR_UNSUPPORTED;
    }
    if (desc == nullptr || host == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    if (desc->dwSize != sizeof(DPN_APPLICATION_DESC) || security != nullptr || credentials != nullptr ||
        handle != nullptr) {
        return DPNERR_INVALIDPARAM;
    }
    request.application = desc->guidApplication;
    request.instance = desc->guidInstance;
    // Unlike in read_host, the session flags are not looked at here, and an empty string still
    // becomes a Password; null leaves the request's own default.
    if (desc->pwszPassword != nullptr) {
        request.password = Password(desc->pwszPassword);
    }
    return read_host_and_device(host, device, request.where);
}

}  // namespace platform::dplay
