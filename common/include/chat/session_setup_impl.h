// Bodies of the shared setup steps that are templates over the DirectPlay
// object: IDirectPlay8Server and IDirectPlay8Client offer the same
// Initialize and EnumServiceProviders but share no base.
#pragma once

#include <chat/console_output.h>

#include <new>

template <class DirectPlayObject>
bool CheckTcpIpProvider(DirectPlayObject* object, const ObjectStepTexts& texts)
{
    DWORD size = 0;
    DWORD count = 0;
    HRESULT hr = object->EnumServiceProviders(&CLSID_DP8SP_TCPIP, nullptr, nullptr, &size, &count, 0);
    if (hr != DPNERR_BUFFERTOOSMALL) {
        ConsolePrintResult(texts.providerFirstCallFailed, hr);
        return false;
    }

    // Without the buffer the second call is still made, and its answer decides.
    BYTE* buffer = new (std::nothrow) BYTE[size];
    hr = object->EnumServiceProviders(&CLSID_DP8SP_TCPIP, nullptr, reinterpret_cast<DPN_SERVICE_PROVIDER_INFO*>(buffer),
                                      &size, &count, 0);
    if (FAILED(hr)) {
        ConsolePrintResult(texts.providerSecondCallFailed, hr);
    } else if (count == 0) {
        hr = E_FAIL;
    }
    delete[] buffer;
    return SUCCEEDED(hr);
}

template <class DirectPlayObject>
HRESULT InitDirectPlayObject(REFCLSID clsid, REFIID iid, DirectPlayObject** object, PFNDPNMESSAGEHANDLER handler,
                             const ObjectStepTexts& texts)
{
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<LPVOID*>(object));
    if (FAILED(hr)) {
        ConsolePrintResult(texts.creationFailed, hr);
        return hr;
    }

    hr = (*object)->Initialize(nullptr, handler, 0);
    if (FAILED(hr)) {
        ConsolePrintResult(texts.initializeFailed, hr);
        return hr;
    }

    if (!CheckTcpIpProvider(*object, texts)) {
        ConsolePrint("%s", texts.noTcpIpProvider);
        return E_FAIL;
    }
    return hr;
}
