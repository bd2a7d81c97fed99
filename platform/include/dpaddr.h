// DirectPlay 8 addresses: a service provider and named components
// ("hostname", "port", ...), readable as an x-directplay URL.
#pragma once

#include <objbase.h>

// {5F886C11-CC40-4016-867B-10C679D09269}
inline constexpr CLSID CLSID_DirectPlay8Address = {0x5F886C11, 0xCC40, 0x4016, {0x86, 0x7B, 0x10, 0xC6, 0x79, 0xD0, 0x92, 0x69}};
// {A8777652-0F3F-4D10-8BA7-3BA4E8A3D752}
inline constexpr IID IID_IDirectPlay8Address = {0xA8777652, 0x0F3F, 0x4D10, {0x8B, 0xA7, 0x3B, 0xA4, 0xE8, 0xA3, 0xD7, 0x52}};

// The TCP/IP service provider: {EBFE7BA0-628D-11D2-AE0F-006097B01411}
inline constexpr GUID CLSID_DP8SP_TCPIP = {0xEBFE7BA0, 0x628D, 0x11D2, {0xAE, 0x0F, 0x00, 0x60, 0x97, 0xB0, 0x14, 0x11}};

inline constexpr const WCHAR* DPNA_KEY_PROVIDER = u"provider";
inline constexpr const WCHAR* DPNA_KEY_DEVICE = u"device";
inline constexpr const WCHAR* DPNA_KEY_HOSTNAME = u"hostname";
inline constexpr const WCHAR* DPNA_KEY_PORT = u"port";

enum : DWORD {
    DPNA_DATATYPE_STRING = 0x00000001,
    DPNA_DATATYPE_DWORD = 0x00000002,
    DPNA_DATATYPE_GUID = 0x00000003,
    DPNA_DATATYPE_BINARY = 0x00000004,
    DPNA_DATATYPE_STRING_ANSI = 0x00000005,
};

struct IDirectPlay8Address : IUnknown {
    STDMETHOD(SetSP)(const GUID* pguidSP) = 0;
    STDMETHOD(GetSP)(GUID* pguidSP) = 0;
    // A string is 16-bit units ending in a zero unit, dwDataSize counting it.
    STDMETHOD(AddComponent)(const WCHAR* pwszName, const void* lpvData, DWORD dwDataSize, DWORD dwDataType) = 0;
    // Two-call protocol: with too small a buffer, DPNERR_BUFFERTOOSMALL and
    // the size needed in *pdwBufferSize.
    STDMETHOD(GetComponentByName)(const WCHAR* pwszName, void* pvBuffer, DWORD* pdwBufferSize, DWORD* pdwDataType) = 0;
    STDMETHOD(Duplicate)(IDirectPlay8Address** ppdpaNewAddress) = 0;
    // The address as "x-directplay:/provider=%7B...%7D;hostname=...;port=...",
    // NUL-terminated; *pdwNumChars counts the NUL.
    STDMETHOD(GetURLA)(char* pszURL, DWORD* pdwNumChars) = 0;
};
using PDIRECTPLAY8ADDRESS = IDirectPlay8Address*;
using LPDIRECTPLAY8ADDRESS = IDirectPlay8Address*;
