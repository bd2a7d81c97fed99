// The joining program's routines and process-wide state. The executable only
// runs RunClient; tests drive the same routines in-process.
#pragma once

#include <chat/session_setup.h>

#include <dplay8.h>

// One answering host instance, owned by HostList.
struct HostEntry {
    DPN_APPLICATION_DESC* appDesc;
    IDirectPlay8Address* hostAddress;
    HostEntry* next;
};

extern IDirectPlay8Client* clientObject;
extern IDirectPlay8Address* deviceAddress;
extern IDirectPlay8Address* remoteAddress;

// Newest first. Read and changed only under hostListLock.
extern HostEntry* HostList;
extern CRITICAL_SECTION hostListLock;
extern bool hostListLockCreated;

extern const AddressStepTexts clientAddressTexts;

HRESULT InitClientObject();
HRESULT EnumerateHosts();
HRESULT CreateHostAddress(const WCHAR* hostText);
HRESULT OnClientMessage(PVOID pvUserContext, DWORD dwMessageType, PVOID pMessage);
bool SameInstance(REFGUID first, REFGUID second);
HRESULT ConnectToHost();
HRESULT SendText();
void ShutdownClient();

// The whole program: setup, menu, teardown. Always returns 0.
int RunClient();
