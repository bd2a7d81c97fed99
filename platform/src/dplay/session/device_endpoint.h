// Where a device address says to bind, resolved through the session's
// transport.
#pragma once

#include "dplay/address/address_endpoint.h"
#include "net/transport.h"

#include <dplay8.h>

namespace platform::dplay {

struct DeviceEndpoint {
    net::Endpoint endpoint;  // its port only when port_given
    bool port_given = false;
};

// Its hostname (numeric or resolved; the first address it names) and port,
// the unspecified address and port 0 where it gives none. A hostname that
// names no address fails with DPNERR_INVALIDDEVICEADDRESS.
HRESULT device_endpoint(net::Transport& transport, const AddressParts& device, DeviceEndpoint& out);

}  // namespace platform::dplay
