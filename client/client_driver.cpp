/*
 * Runs the joining program from COM start to COM end: client object, list lock, device address,
 * host enumeration, connection, then the menu loop. Each setup step needs the ones before it, and
 * the first failure prints its HRESULT and jumps to the shared teardown. ShutdownClient works from
 * the global pointers and the lock flag, so it copes with a start that stopped at any step.
 */
#include "client_program.h"
#include "client_texts.h"

#include <chat/console_output.h>
#include <chat/menu_loop.h>

#include <objbase.h>

int RunClient()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    HRESULT hr = InitClientObject();
    if (FAILED(hr)) {
        ConsolePrint(ClientText::initObjectFailed, hr);
        goto Shutdown;
    }

    // Must come before EnumerateHosts, because HostList is touched only under this lock.
    InitializeCriticalSection(&hostListLock);
    hostListLockCreated = true;

    hr = CreateDeviceAddress(&deviceAddress, clientAddressTexts);
    if (FAILED(hr)) {
        ConsolePrint(ClientText::deviceAddressFailed, hr);
        goto Shutdown;
    }

    hr = EnumerateHosts();
    if (FAILED(hr)) {
        ConsolePrint(ClientText::enumerateHostsFailed, hr);
        goto Shutdown;
    }

    hr = ConnectToHost();
    if (FAILED(hr)) {
        ConsolePrint(ClientText::connectToHostFailed, hr);
        goto Shutdown;
    }

    ConsolePrint(ClientText::connected);
    RunMenuLoop(ClientText::menu, SendText);

Shutdown:
    // Interfaces are released here, before CoUninitialize ends COM for the thread.
    ShutdownClient();
    CoUninitialize();
    return 0;
}

// Closes and releases whatever a start, complete or not, has made. The lock
// exists only once the object step succeeded; before that there is no list.
void ShutdownClient()
{
    // Only closed here; the final Release waits until the list and addresses are gone.
    if (clientObject != nullptr) {
        clientObject->Close(0);
    }

    // Close has returned, so no handler is adding to the list any more.
    if (hostListLockCreated) {
        EnterCriticalSection(&hostListLock);
        HostEntry* entry = HostList;
        while (entry != nullptr) {
            if (entry->hostAddress != nullptr) {
                entry->hostAddress->Release();
                entry->hostAddress = nullptr;
            }
            if (entry->appDesc != nullptr) {
                delete entry->appDesc;
                entry->appDesc = nullptr;
            }
            // Read next before the delete frees the entry holding it.
            HostEntry* next = entry->next;
            delete entry;
            entry = next;
        }
        HostList = nullptr;
        LeaveCriticalSection(&hostListLock);
    }

    if (deviceAddress != nullptr) {
        deviceAddress->Release();
        deviceAddress = nullptr;
    }
    if (remoteAddress != nullptr) {
        remoteAddress->Release();
        remoteAddress = nullptr;
    }
    if (clientObject != nullptr) {
        clientObject->Release();
        clientObject = nullptr;
    }

    if (hostListLockCreated) {
        DeleteCriticalSection(&hostListLock);
        // With the flag cleared and the pointers null, a second call does nothing.
        hostListLockCreated = false;
    }
}
