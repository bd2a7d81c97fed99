/*
 * Translates between address objects and the host name and port of a TCP/IP endpoint. Reading
 * queries the object through its interface, accepts only values within an endpoint's limits and
 * reports the error the caller chose for the rest. Writing creates a new address and fills in
 * provider, host name and port in turn, stopping at the first failure.
 */
#include "dplay/address/address_endpoint.h"

#include "com/com_ptr.h"
#include "com/guarded.h"
#include "dplay/address/address.h"
#include "dplay/address/address_factory.h"
#include "dplay/address/address_text.h"

#include <dplay8.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace platform::dplay {

HRESULT read_tcpip_address(IDirectPlay8Address* address, HRESULT wrong_address, AddressParts& parts)
{
    parts = {};
    GUID provider{};
    if (FAILED(address->GetSP(&provider)) || !(provider == CLSID_DP8SP_TCPIP)) {
        return wrong_address;
    }

    DWORD size = 0;
    DWORD type = 0;
    // With no buffer and size 0, a stored value answers "too small" and reports its size and type.
    // A missing one is allowed; plain success would mean a value without even a zero unit, and is
    // refused below.
    HRESULT hr = address->GetComponentByName(DPNA_KEY_HOSTNAME, nullptr, &size, &type);
    if (hr == DPNERR_BUFFERTOOSMALL) {
        // The object may be another implementation of the interface, so its reported size is
        // checked before it decides an allocation.
        if (type != DPNA_DATATYPE_STRING || size < 2 || size % 2 != 0 || size > Address::max_component_size) {
            return wrong_address;
        }
        std::vector<BYTE> units(size);
        hr = address->GetComponentByName(DPNA_KEY_HOSTNAME, units.data(), &size, &type);
        if (FAILED(hr)) {
            return wrong_address;
        }
        // The value may change between the two calls: a longer one fails the second call, and a
        // shorter one leaves spare bytes to cut here.
        units.resize(std::min<std::size_t>(size, units.size()));
        // A unit beyond a byte cannot be part of any host name here.
        std::optional<std::string> name = address_text::narrow(address_text::decode(units));
        if (!name) {
            return wrong_address;
        }
        if (!name->empty()) {
            parts.hostname = std::move(name);
        }
    } else if (hr != DPNERR_DOESNOTEXIST) {
        return wrong_address;
    }

    DWORD port = 0;
    size = sizeof port;
    hr = address->GetComponentByName(DPNA_KEY_PORT, &port, &size, &type);
    if (SUCCEEDED(hr)) {
        // 65535 passes; 65536 is refused here, before the narrowing cast could turn it into 0.
        if (type != DPNA_DATATYPE_DWORD || size != sizeof port || port > 0xFFFF) {
            return wrong_address;
        }
        if (port != 0) {
            parts.port = static_cast<std::uint16_t>(port);
        }
    } else if (hr != DPNERR_DOESNOTEXIST) {
        return wrong_address;
    }
    return S_OK;
}

HRESULT read_device(IDirectPlay8Address* device, AddressParts& parts)
{
    // Cleared here as well, because a null device never reaches read_tcpip_address.
    parts = {};
    return device != nullptr ? read_tcpip_address(device, DPNERR_INVALIDDEVICEADDRESS, parts) : S_OK;
}

IDirectPlay8Address* make_address(const net::Endpoint& endpoint)
{
    // Called for messages on the network's threads, where nothing may throw.
    com::ComPtr<IDirectPlay8Address> address;
    const HRESULT hr = com::guarded([&] {
        IDirectPlay8Address* made = nullptr;
        HRESULT step = create_address_object(IID_IDirectPlay8Address, reinterpret_cast<void**>(&made));
        if (FAILED(step)) {
            return step;
        }
        address = com::ComPtr<IDirectPlay8Address>(made);
        step = address->SetSP(&CLSID_DP8SP_TCPIP);
        if (FAILED(step)) {
            return step;
        }
        const std::vector<BYTE> hostname = address_text::encode(address_text::widen(endpoint.address_text()));
        step = address->AddComponent(DPNA_KEY_HOSTNAME, hostname.data(), static_cast<DWORD>(hostname.size()),
                                     DPNA_DATATYPE_STRING);
        if (FAILED(step)) {
            return step;
        }
        const DWORD port = endpoint.port();
        return address->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD);
    });
    // After a failed step the holder still owns the partly filled address and releases it on
    // return.
    return SUCCEEDED(hr) ? address.detach() : nullptr;
}

}  // namespace platform::dplay
