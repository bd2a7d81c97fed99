#include "client_program.h"
#include "client_texts.h"

#include <chat/application.h>
#include <chat/console_output.h>
#include <chat/send_word.h>

static const SendWordTexts sendTextTexts = {ClientText::sendPrompt, ClientText::sendFailed};

// Joins the host that answered last; no other entry is tried.
HRESULT ConnectToHost()
{
    HRESULT hr = E_FAIL;
    IDirectPlay8Address* hostAddress = nullptr;

    DPN_APPLICATION_DESC applicationDesc = {};
    applicationDesc.dwSize = sizeof(DPN_APPLICATION_DESC);
    applicationDesc.guidApplication = ChatApplicationGuid;

    // Held across the blocking Connect; the enumeration is over, so no
    // answer is kept waiting by it.
    EnterCriticalSection(&hostListLock);
    if (HostList != nullptr) {
        hr = HostList->hostAddress->Duplicate(&hostAddress);
    }
    if (HostList == nullptr || FAILED(hr)) {
        ConsolePrint(ClientText::noHostFound, hr);
    } else {
        hr = clientObject->Connect(&applicationDesc, hostAddress, deviceAddress, nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr, DPNCONNECT_SYNC);
        if (FAILED(hr)) {
            ConsolePrint(ClientText::connectFailed, hr);
        }
    }
    LeaveCriticalSection(&hostListLock);

    if (hostAddress != nullptr) {
        hostAddress->Release();
    }
    return hr;
}

static HRESULT SendToServer(const DPN_BUFFER_DESC* payload, DWORD flags)
{
    return clientObject->Send(payload, 1, 0, nullptr, nullptr, flags);
}

HRESULT SendText()
{
    return SendTypedWord(sendTextTexts, SendToServer);
}
