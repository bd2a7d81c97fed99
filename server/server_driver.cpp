/*
 * Takes the host from COM initialisation through setup and the menu to teardown. A failed step
 * prints its HRESULT and jumps to the shutdown that a finished menu also reaches.
 */
#include "server_program.h"
#include "server_texts.h"

#include <chat/console_output.h>
#include <chat/menu_loop.h>

#include <objbase.h>

int RunServer()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    HRESULT hr = InitServerObject();
    if (FAILED(hr)) {
        ConsolePrint(ServerText::initObjectFailed, hr);
        goto Shutdown;
    }

    hr = CreateDeviceAddress(&deviceAddress, serverAddressTexts);
    if (FAILED(hr)) {
        ConsolePrint(ServerText::deviceAddressFailed, hr);
        goto Shutdown;
    }

    hr = HostSession();
    if (FAILED(hr)) {
        ConsolePrint(ServerText::hostSessionFailed, hr);
        goto Shutdown;
    }

    RunMenuLoop(ServerText::menu, BroadcastText);

Shutdown:
    // COM objects have to be released before CoUninitialize.
    ShutdownServer();
    CoUninitialize();
    return 0;
}

// Closes and releases whatever a start, complete or not, has made.
void ShutdownServer()
{
    // The session is closed before either object is released. Clearing the pointers makes a second
    // call do nothing.
    if (serverObject != nullptr) {
        serverObject->Close(0);
    }
    if (deviceAddress != nullptr) {
        deviceAddress->Release();
        deviceAddress = nullptr;
    }
    if (serverObject != nullptr) {
        serverObject->Release();
        serverObject = nullptr;
    }
}
