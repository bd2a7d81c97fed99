/*
 * Turns a parsed device address into an endpoint to bind, resolving through the transport only
 * when a hostname is given.
 */
#include "dplay/session/device_endpoint.h"

#include "dplay/session/layer_trace.h"

namespace platform::dplay {

HRESULT device_endpoint(net::Transport& transport, const AddressParts& device, DeviceEndpoint& out)
{
    const std::uint16_t port = device.port.value_or(0);
    // Kept apart from the endpoint, where a missing port and a given port 0 look the same.
    out.port_given = device.port.has_value();
    out.endpoint = net::Endpoint::v4({}, port);
    if (device.hostname) {
        const auto found = transport.resolve(*device.hostname, port);
        if (found.empty()) {
            trace_outcome("device", "the device's name names no address", DPNERR_INVALIDDEVICEADDRESS);
            return DPNERR_INVALIDDEVICEADDRESS;
        }
        out.endpoint = found.front();
    }
    return S_OK;
}

}  // namespace platform::dplay
