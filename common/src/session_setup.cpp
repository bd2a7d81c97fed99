/*
 * Creates a DirectPlay address bound to the TCP/IP service provider; the first step to fail prints
 * its own text and ends the setup with that HRESULT.
 */
#include <chat/session_setup.h>

#include <chat/console_output.h>

HRESULT CreateDeviceAddress(IDirectPlay8Address** deviceAddress, const AddressStepTexts& texts)
{
    HRESULT hr = CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                                  reinterpret_cast<LPVOID*>(deviceAddress));
    if (FAILED(hr)) {
        ConsolePrintResult(texts.creationFailed, hr);
        return hr;
    }

    // The provider alone: hosting and enumerating choose the device and port.
    hr = (*deviceAddress)->SetSP(&CLSID_DP8SP_TCPIP);
    // The address already exists here, so on failure the caller still holds its reference through
    // *deviceAddress.
    if (FAILED(hr)) {
        ConsolePrintResult(texts.setSpFailed, hr);
        return hr;
    }
    return hr;
}
