// EnumServiceProviders, the same for the server and the client object.
#pragma once

#include <dplay8.h>

namespace platform::dplay {

// The one provider here is TCP/IP. Two-call protocol: with no buffer or too
// small a one, DPNERR_BUFFERTOOSMALL and the size needed.
HRESULT enum_service_providers(const GUID* pguidServiceProvider, DPN_SERVICE_PROVIDER_INFO* pSPInfoBuffer,
                               DWORD* pcbEnumData, DWORD* pcReturned, DWORD dwFlags);

}  // namespace platform::dplay
