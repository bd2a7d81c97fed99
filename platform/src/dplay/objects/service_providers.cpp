/*
 * Answers the provider enumeration with a single fixed record, TCP/IP, written into the caller's
 * buffer together with its name.
 */
#include "dplay/objects/service_providers.h"

#include <cstring>
#include <string_view>

namespace platform::dplay {

HRESULT enum_service_providers(const GUID* pguidServiceProvider, DPN_SERVICE_PROVIDER_INFO* pSPInfoBuffer,
                               DWORD* pcbEnumData, DWORD* pcReturned, DWORD dwFlags)
{
    static constexpr std::u16string_view name = u"DirectPlay8 TCP/IP Service Provider";
    if (pcbEnumData == nullptr || pcReturned == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    if ((dwFlags & ~DWORD{DPNENUMSERVICEPROVIDERS_ALL}) != 0) {
        return DPNERR_INVALIDFLAGS;
    }
    // A null GUID asks for all providers; a GUID other than TCP/IP's names one that is not here.
    if (pguidServiceProvider != nullptr && !(*pguidServiceProvider == CLSID_DP8SP_TCPIP)) {
        return DPNERR_DOESNOTEXIST;
    }
    // The record, then its name in the same buffer, as the caller frees one block.
    const DWORD needed = sizeof(DPN_SERVICE_PROVIDER_INFO) + static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
    // The name has 35 units and its null one more, so `needed` is the record's size plus 72 bytes.
    if (pSPInfoBuffer == nullptr || *pcbEnumData < needed) {
        *pcbEnumData = needed;
        *pcReturned = 0;
        return DPNERR_BUFFERTOOSMALL;
    }
    auto* name_at = reinterpret_cast<WCHAR*>(pSPInfoBuffer + 1);
    std::memcpy(name_at, name.data(), name.size() * sizeof(WCHAR));
    name_at[name.size()] = 0;
    // The name pointer leads into this same buffer, so copying the record elsewhere does not copy
    // the name.
    pSPInfoBuffer[0] = DPN_SERVICE_PROVIDER_INFO{0, CLSID_DP8SP_TCPIP, name_at, nullptr, 0};
    *pcbEnumData = needed;
    *pcReturned = 1;
    return S_OK;
}

}  // namespace platform::dplay
