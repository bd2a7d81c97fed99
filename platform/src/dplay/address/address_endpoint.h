// Between address objects and network endpoints. Any object with the
// address interface is read through that interface alone.
#pragma once

#include "wire/endpoint.h"

#include <dpaddr.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::dplay {

struct AddressParts {
    std::optional<std::string> hostname;  // one byte per 16-bit unit
    std::optional<std::uint16_t> port;    // absent when 0 or not given
};

// Reads an address of the TCP/IP provider. Fails with `wrong_address` when
// it names another provider or none, or holds a hostname or port that no
// endpoint can have.
HRESULT read_tcpip_address(IDirectPlay8Address* address, HRESULT wrong_address, AddressParts& parts);

// A device address as read_tcpip_address reads it, failing with
// DPNERR_INVALIDDEVICEADDRESS; none given reads as no hostname and no port.
HRESULT read_device(IDirectPlay8Address* device, AddressParts& parts);

// A new TCP/IP address object for `endpoint` (hostname as its numeric
// text, and its port), owned by the caller; null when out of memory.
IDirectPlay8Address* make_address(const net::Endpoint& endpoint);

}  // namespace platform::dplay
