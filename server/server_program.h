// The host program's routines and process-wide state. The executable only
// runs RunServer; tests drive the same routines in-process.
#pragma once

#include <chat/session_setup.h>

#include <dplay8.h>

extern IDirectPlay8Server* serverObject;
extern IDirectPlay8Address* deviceAddress;

extern const AddressStepTexts serverAddressTexts;

HRESULT InitServerObject();
HRESULT HostSession();
HRESULT OnServerMessage(PVOID pvUserContext, DWORD dwMessageType, PVOID pMessage);
HRESULT BroadcastText();
void ShutdownServer();

// The whole program: setup, menu, teardown. Always returns 0.
int RunServer();
