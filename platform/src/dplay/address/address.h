// The address object: a service provider and named, typed components.
#pragma once

#include "com/com_object.h"
#include "util/thread_checks.h"

#include <dpaddr.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::dplay {

// Begins with one reference, which belongs to whoever constructs it, and is deleted by the Release
// that drops the last one.
class Address final : public com::ComObject<IDirectPlay8Address, IID_IDirectPlay8Address> {
public:
    Address() = default;

    HRESULT STDMETHODCALLTYPE SetSP(const GUID* pguidSP) override;
    HRESULT STDMETHODCALLTYPE GetSP(GUID* pguidSP) override;
    HRESULT STDMETHODCALLTYPE AddComponent(const WCHAR* pwszName, const void* lpvData, DWORD dwDataSize,
                                           DWORD dwDataType) override;
    HRESULT STDMETHODCALLTYPE GetComponentByName(const WCHAR* pwszName, void* pvBuffer, DWORD* pdwBufferSize,
                                                 DWORD* pdwDataType) override;
    HRESULT STDMETHODCALLTYPE Duplicate(IDirectPlay8Address** ppdpaNewAddress) override;
    HRESULT STDMETHODCALLTYPE GetURLA(char* pszURL, DWORD* pdwNumChars) override;

    // Bounds on what one address may hold; beyond them AddComponent refuses.
    static constexpr std::size_t max_components = 32;
    // Measured on the caller's bytes, terminator included, so a string of 16-bit units may have up
    // to 2047 before its zero unit.
    static constexpr DWORD max_component_size = 4096;

private:
    struct Component {
        std::u16string name;
        // Not DPNA_DATATYPE_STRING_ANSI: AddComponent stores such values as DPNA_DATATYPE_STRING.
        DWORD type;
        std::vector<BYTE> data;
    };

    // Neither this nor url takes the lock; the caller must hold mutex_.
    Component* find(std::u16string_view name);
    std::string url() const;

    mutable util::RankedMutex<util::LockRank::leaf> mutex_;
    // Kept apart from components_, so it does not count toward max_components.
    std::optional<GUID> provider_;
    std::vector<Component> components_;
};

}  // namespace platform::dplay
