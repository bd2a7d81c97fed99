#include "client_program.h"
#include "client_texts.h"

#include <chat/application.h>
#include <chat/console_input.h>
#include <chat/console_output.h>

#include <cstring>
#include <new>
#include <string>

IDirectPlay8Address* remoteAddress = nullptr;
HostEntry* HostList = nullptr;
CRITICAL_SECTION hostListLock;
bool hostListLockCreated = false;

HRESULT EnumerateHosts()
{
    ConsolePrint(ClientText::hostAddressPrompt);
    WCHAR hostText[128];
    if (ReadWord(hostText) != ReadResult::Stored) {
        // The input ended before a host was named: taken as a cancel, and no
        // address is made from the unfilled buffer.
        ConsolePrint(ClientText::hostAddressFailed, DPNERR_USERCANCEL);
        return DPNERR_USERCANCEL;
    }

    HRESULT hr = CreateHostAddress(hostText);
    if (FAILED(hr)) {
        ConsolePrint(ClientText::hostAddressFailed, hr);
        return hr;
    }

    DPN_APPLICATION_DESC applicationDesc = {};
    applicationDesc.dwSize = sizeof(DPN_APPLICATION_DESC);
    applicationDesc.guidApplication = ChatApplicationGuid;

    // Synchronous: the answers reach OnClientMessage before this returns.
    hr = clientObject->EnumHosts(&applicationDesc, remoteAddress, deviceAddress, nullptr, 0, 4, 0, 0, nullptr, nullptr,
                                 DPNENUMHOSTS_SYNC);
    if (FAILED(hr)) {
        ConsolePrint(ClientText::enumHostsFailed, hr);
    }
    return hr;
}

// The text goes in as typed, a name or a numeric address alike, with no port.
HRESULT CreateHostAddress(const WCHAR* hostText)
{
    HRESULT hr = CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                                  reinterpret_cast<LPVOID*>(&remoteAddress));
    if (FAILED(hr)) {
        ConsolePrint(ClientText::remoteAddressCreationFailed, hr);
        return hr;
    }

    hr = remoteAddress->SetSP(&CLSID_DP8SP_TCPIP);
    if (FAILED(hr)) {
        ConsolePrint(ClientText::remoteSetSpFailed, hr);
        return hr;
    }

    const DWORD size = static_cast<DWORD>(2 * std::char_traits<WCHAR>::length(hostText) + 2);
    hr = remoteAddress->AddComponent(DPNA_KEY_HOSTNAME, hostText, size, DPNA_DATATYPE_STRING);
    if (FAILED(hr)) {
        ConsolePrint(ClientText::remoteHostnameFailed, hr);
    }
    return hr;
}

bool SameInstance(REFGUID first, REFGUID second)
{
    return std::memcmp(&first, &second, sizeof(GUID)) == 0;
}

// Keeps one entry per host instance, however often and on however many
// threads it answers: the lookup and the linking are one step under the lock.
// A failure drops the answer without a word.
static void RecordHostAnswer(const DPNMSG_ENUM_HOSTS_RESPONSE* answer)
{
    const DPN_APPLICATION_DESC* answerDesc = answer->pApplicationDescription;

    EnterCriticalSection(&hostListLock);
    for (HostEntry* known = HostList; known != nullptr; known = known->next) {
        if (SameInstance(known->appDesc->guidInstance, answerDesc->guidInstance)) {
            LeaveCriticalSection(&hostListLock);
            return;
        }
    }

    HostEntry* entry = new (std::nothrow) HostEntry();
    if (entry == nullptr) {
        LeaveCriticalSection(&hostListLock);
        return;
    }

    if (FAILED(answer->pAddressSender->Duplicate(&entry->hostAddress))) {
        goto Discard;
    }

    // The answer's dwSize is not trusted; the pointers in it die with the message.
    entry->appDesc = new (std::nothrow) DPN_APPLICATION_DESC;
    if (entry->appDesc == nullptr) {
        goto Discard;
    }
    std::memcpy(entry->appDesc, answerDesc, sizeof(DPN_APPLICATION_DESC));
    entry->appDesc->pwszSessionName = nullptr;
    entry->appDesc->pwszPassword = nullptr;
    entry->appDesc->pvReservedData = nullptr;
    entry->appDesc->dwReservedDataSize = 0;
    entry->appDesc->pvApplicationReservedData = nullptr;
    entry->appDesc->dwApplicationReservedDataSize = 0;

    entry->next = HostList;
    HostList = entry;
    LeaveCriticalSection(&hostListLock);
    return;

Discard:
    LeaveCriticalSection(&hostListLock);
    if (entry->hostAddress != nullptr) {
        entry->hostAddress->Release();
    }
    delete entry->appDesc;
    delete entry;
}

HRESULT OnClientMessage(PVOID, DWORD dwMessageType, PVOID pMessage)
{
    switch (dwMessageType) {
    case DPN_MSGID_ENUM_HOSTS_RESPONSE:
        RecordHostAnswer(static_cast<const DPNMSG_ENUM_HOSTS_RESPONSE*>(pMessage));
        break;
    case DPN_MSGID_RECEIVE: {
        const auto* receive = static_cast<const DPNMSG_RECEIVE*>(pMessage);
        ConsolePrintReceivedWord(ClientText::receivedWord, receive->pReceiveData, receive->dwReceiveDataSize);
        break;
    }
    case DPN_MSGID_TERMINATE_SESSION:
        // Only the notice: the next send fails, and that ends the program.
        ConsolePrint(ClientText::sessionEnded);
        break;
    }
    return S_OK;
}
