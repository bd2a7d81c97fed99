/*
 * Stores a provider GUID and a list of named, typed components, and renders them as URL text. The
 * provider key is routed to a slot of its own, so using it by name reaches the same value as SetSP
 * and GetSP. String values are brought to one form on entry, 16-bit units ending in a zero unit,
 * whichever string type was given. The interface methods turn exceptions into result codes and
 * hold the object's mutex while they touch its state; the private find and url rely on the caller
 * holding it.
 */
#include "dplay/address/address.h"

#include "com/com_ptr.h"
#include "dplay/address/address_factory.h"
#include "dplay/address/address_text.h"

#include <dplay8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace platform::dplay {
namespace {

// The string must be non-null and end in a zero unit, because the view finds its length by
// scanning for one.
std::u16string_view unit_string(const WCHAR* s)
{
    return std::u16string_view(s);
}

bool is_key(std::u16string_view name, const WCHAR* key) { return name == unit_string(key); }

// The type each well-known key must carry; 0 where any type goes.
bool type_fits_key(std::u16string_view name, DWORD type)
{
    // The result is a yes or no: a host name must be a string, a device may be a string or a GUID,
    // and keys not tested here pass with whatever type they have.
    if (is_key(name, DPNA_KEY_HOSTNAME) || is_key(name, DPNA_KEY_DEVICE)) {
        return type == DPNA_DATATYPE_STRING || type == DPNA_DATATYPE_STRING_ANSI ||
               (is_key(name, DPNA_KEY_DEVICE) && type == DPNA_DATATYPE_GUID);
    }
    if (is_key(name, DPNA_KEY_PORT)) {
        return type == DPNA_DATATYPE_DWORD;
    }
    if (is_key(name, DPNA_KEY_PROVIDER)) {
        return type == DPNA_DATATYPE_GUID;
    }
    return true;
}

// A string must end in a zero of its own width, so "ab" as 16-bit units takes 6 bytes and an odd
// size fails. The size is tested before the last bytes are read, since data may be null when size
// is 0. Types not listed are refused.
bool size_fits_type(const BYTE* data, DWORD size, DWORD type)
{
    switch (type) {
    case DPNA_DATATYPE_STRING:
        return size >= 2 && size % 2 == 0 && data[size - 2] == 0 && data[size - 1] == 0;
    case DPNA_DATATYPE_STRING_ANSI:
        return size >= 1 && data[size - 1] == 0;
    case DPNA_DATATYPE_DWORD:
        return size == sizeof(DWORD);
    case DPNA_DATATYPE_GUID:
        return size == sizeof(GUID);
    case DPNA_DATATYPE_BINARY:
        return true;
    default:
        return false;
    }
}

// Writes one byte, percent-encoded unless it is in the plain set: 'a' stays as it is, and '/'
// (0x2F) becomes "%2F".
void append_escaped(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == ':';
    if (plain) {
        out += static_cast<char>(c);
    } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
}

std::string guid_text(const GUID& g)
{
    // The text is 36 characters and a terminator. Braces are left to the callers, which write them
    // escaped.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

// Call with mutex_ held. The pointer leads into components_, so adding a component may invalidate
// it. Names match exactly, case included.
Address::Component* Address::find(std::u16string_view name)
{
    auto it = std::find_if(components_.begin(), components_.end(), [&](const Component& c) { return c.name == name; });
    return it == components_.end() ? nullptr : &*it;
}

HRESULT Address::SetSP(const GUID* pguidSP)
{
    return com::guarded([&] {
        if (pguidSP == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        std::lock_guard lock(mutex_);
        provider_ = *pguidSP;
        return S_OK;
    });
}

HRESULT Address::GetSP(GUID* pguidSP)
{
    return com::guarded([&] {
        if (pguidSP == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        std::lock_guard lock(mutex_);
        if (!provider_) {
            return DPNERR_DOESNOTEXIST;
        }
        *pguidSP = *provider_;
        return S_OK;
    });
}

HRESULT Address::AddComponent(const WCHAR* pwszName, const void* lpvData, DWORD dwDataSize, DWORD dwDataType)
{
    return com::guarded([&] {
        if (pwszName == nullptr || (lpvData == nullptr && dwDataSize > 0)) {
            return DPNERR_INVALIDPOINTER;
        }
        const std::u16string_view name = unit_string(pwszName);
        const auto* data = static_cast<const BYTE*>(lpvData);
        if (name.empty() || name.size() > 64 || dwDataSize > max_component_size || !type_fits_key(name, dwDataType) ||
            !size_fits_type(data, dwDataSize, dwDataType)) {
            return DPNERR_INVALIDPARAM;
        }
        // The provider takes no place among the components. SetSP locks mutex_ itself, so this
        // call has to come before the lock below.
        if (is_key(name, DPNA_KEY_PROVIDER)) {
            GUID provider;
            // Copying a whole GUID is in bounds because the checks above tie this key to the GUID
            // type and that type to its size.
            std::memcpy(&provider, data, sizeof provider);
            return SetSP(&provider);
        }

        std::vector<BYTE> value;
        DWORD type = dwDataType;
        if (dwDataType == DPNA_DATATYPE_STRING_ANSI) {
            // Kept as units, one per byte, so that every reader sees one form.
            type = DPNA_DATATYPE_STRING;
            // The zero byte that size_fits_type insisted on is what ends the scan for the string's
            // length here.
            value = address_text::encode(address_text::widen(reinterpret_cast<const char*>(data)));
        } else if (dwDataType == DPNA_DATATYPE_STRING) {
            // Cut at the first zero unit: that is where the string ends.
            value = address_text::encode(address_text::decode(std::span(data, dwDataSize)));
        } else {
            value.assign(data, data + dwDataSize);
        }

        // The new value is complete before the lock is taken, so an allocation that fails while
        // building it leaves the old component as it was.
        std::lock_guard lock(mutex_);
        // A repeated name is overwritten in place: it keeps its position in the URL, and it works
        // even when the list is full.
        if (Component* existing = find(name)) {
            existing->type = type;
            existing->data = std::move(value);
            return S_OK;
        }
        if (components_.size() >= max_components) {
            return DPNERR_INVALIDPARAM;
        }
        components_.push_back({std::u16string(name), type, std::move(value)});
        return S_OK;
    });
}

HRESULT Address::GetComponentByName(const WCHAR* pwszName, void* pvBuffer, DWORD* pdwBufferSize, DWORD* pdwDataType)
{
    return com::guarded([&] {
        if (pwszName == nullptr || pdwBufferSize == nullptr || pdwDataType == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        const std::u16string_view name = unit_string(pwszName);
        std::lock_guard lock(mutex_);

        // This will point into the object's own storage, so the lock must last until the copy at
        // the end.
        const BYTE* data = nullptr;
        DWORD size = 0;
        DWORD type = 0;
        if (is_key(name, DPNA_KEY_PROVIDER)) {
            if (!provider_) {
                return DPNERR_DOESNOTEXIST;
            }
            data = reinterpret_cast<const BYTE*>(&*provider_);
            size = sizeof(GUID);
            type = DPNA_DATATYPE_GUID;
        } else if (const Component* c = find(name)) {
            data = c->data.data();
            size = static_cast<DWORD>(c->data.size());
            type = c->type;
        } else {
            return DPNERR_DOESNOTEXIST;
        }

        *pdwDataType = type;
        // An empty value fits any buffer, or none; otherwise a caller asking for
        // the size again would be told "too small" forever.
        if (*pdwBufferSize < size || (pvBuffer == nullptr && size > 0)) {
            *pdwBufferSize = size;
            // Type and needed size are both set by now, so a first call with a null buffer and
            // size 0 learns what to allocate; a stored "ab" reports 6 bytes.
            return DPNERR_BUFFERTOOSMALL;
        }
        *pdwBufferSize = size;
        if (size > 0) {
            std::memcpy(pvBuffer, data, size);
        }
        return S_OK;
    });
}

HRESULT Address::Duplicate(IDirectPlay8Address** ppdpaNewAddress)
{
    return com::guarded([&] {
        if (ppdpaNewAddress == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        *ppdpaNewAddress = nullptr;
        // Held so that a copy left half made by a failing allocation goes.
        com::ComPtr<Address> copy(new (std::nothrow) Address());
        // The holder has adopted the reference the object is born with; detach passes that same
        // one to the caller, with no further AddRef.
        if (!copy) {
            return DPNERR_OUTOFMEMORY;
        }
        {
            // Only the source needs locking, as no other thread can know the copy yet.
            std::lock_guard lock(mutex_);
            copy->provider_ = provider_;
            copy->components_ = components_;
        }
        *ppdpaNewAddress = copy.detach();
        return S_OK;
    });
}

// Call with mutex_ held. Pairs are joined by ';', the provider first and then the components in
// the order they were added; a lone DWORD component "n" of 5 gives "x-directplay:/n=5".
std::string Address::url() const
{
    std::string out = "x-directplay:/";
    bool first = true;
    auto separate = [&] {
        if (!first) {
            out += ';';
        }
        first = false;
    };
    if (provider_) {
        separate();
        out += "provider=%7B" + guid_text(*provider_) + "%7D";
    }
    for (const Component& c : components_) {
        separate();
        for (char16_t unit : c.name) {
            // A name unit beyond a byte becomes '?', which is then escaped as "%3F".
            append_escaped(out, static_cast<unsigned char>(unit < 0x100 ? unit : '?'));
        }
        out += '=';
        switch (c.type) {
        case DPNA_DATATYPE_STRING:
            for (const char16_t unit : address_text::decode(c.data)) {
                if (unit < 0x100) {
                    append_escaped(out, static_cast<unsigned char>(unit));
                } else {
                    // A unit beyond a byte goes out as two bytes, high byte first: 0x20AC becomes
                    // "%20%AC".
                    append_escaped(out, static_cast<unsigned char>(unit >> 8));
                    append_escaped(out, static_cast<unsigned char>(unit & 0xFF));
                }
            }
            break;
        case DPNA_DATATYPE_DWORD: {
            DWORD value;
            // Copied out because a byte vector's data need not be aligned for a DWORD;
            // AddComponent has already fixed the size.
            std::memcpy(&value, c.data.data(), sizeof value);
            out += std::to_string(value);
            break;
        }
        case DPNA_DATATYPE_GUID: {
            GUID value;
            std::memcpy(&value, c.data.data(), sizeof value);
            out += "%7B" + guid_text(value) + "%7D";
            break;
        }
        // Binary values end up here, since AddComponent refuses unknown types and stores ANSI
        // strings as units.
        default:
            for (BYTE b : c.data) {
                append_escaped(out, b);
            }
            break;
        }
    }
    return out;
}

HRESULT Address::GetURLA(char* pszURL, DWORD* pdwNumChars)
{
    return com::guarded([&] {
        if (pdwNumChars == nullptr) {
            return DPNERR_INVALIDPOINTER;
        }
        std::string text;
        {
            std::lock_guard lock(mutex_);
            text = url();
        }
        // The count includes the terminator: an address with nothing set is the 14 characters
        // "x-directplay:/", so 15 are needed.
        const auto needed = static_cast<DWORD>(text.size() + 1);
        if (pszURL == nullptr || *pdwNumChars < needed) {
            *pdwNumChars = needed;
            return DPNERR_BUFFERTOOSMALL;
        }
        std::memcpy(pszURL, text.c_str(), needed);
        *pdwNumChars = needed;
        return S_OK;
    });
}

HRESULT create_address_object(REFIID riid, void** ppv) { return com::create_object<Address>(riid, ppv); }

}  // namespace platform::dplay
