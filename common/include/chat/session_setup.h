// The steps both programs run before they host or join: creating and
// initialising the DirectPlay object with the TCP/IP provider check, and
// creating the device address. The programs differ only in class, handler
// and texts.
#pragma once

#include <dplay8.h>

struct ObjectStepTexts {
    const char* creationFailed;
    const char* initializeFailed;
    const char* noTcpIpProvider;
    const char* providerFirstCallFailed;
    const char* providerSecondCallFailed;
};

struct AddressStepTexts {
    const char* creationFailed;
    const char* setSpFailed;
};

// True when enumerating CLSID_DP8SP_TCPIP on `object` succeeds with at least
// one entry. Works for IDirectPlay8Server and IDirectPlay8Client alike.
template <class DirectPlayObject>
bool CheckTcpIpProvider(DirectPlayObject* object, const ObjectStepTexts& texts);

// Creates `*object` (left set when a later step fails, for teardown),
// initialises it with `handler` and checks the TCP/IP provider.
template <class DirectPlayObject>
HRESULT InitDirectPlayObject(REFCLSID clsid, REFIID iid, DirectPlayObject** object, PFNDPNMESSAGEHANDLER handler,
                             const ObjectStepTexts& texts);

// Creates `*deviceAddress` for TCP/IP and nothing else.
HRESULT CreateDeviceAddress(IDirectPlay8Address** deviceAddress, const AddressStepTexts& texts);

#include <chat/session_setup_impl.h>
