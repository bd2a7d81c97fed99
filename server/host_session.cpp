#include "server_program.h"
#include "server_texts.h"

#include <chat/application.h>
#include <chat/console_input.h>
#include <chat/console_output.h>

HRESULT HostSession()
{
    WCHAR playerName[] = u"Server";
    DPN_PLAYER_INFO playerInfo = {};
    playerInfo.dwSize = sizeof(DPN_PLAYER_INFO);
    playerInfo.dwInfoFlags = DPNINFO_NAME;
    playerInfo.pwszName = playerName;

    HRESULT hr = serverObject->SetServerInfo(&playerInfo, nullptr, nullptr, DPNSETSERVERINFO_SYNC);
    if (FAILED(hr)) {
        ConsolePrint(ServerText::setServerInfoFailed, hr);
        return hr;
    }

    ConsolePrint(ServerText::sessionNamePrompt);
    WCHAR sessionName[128];
    if (ReadWord(sessionName) != ReadResult::Stored) {
        // The input ended before a name came: nothing to host under, so the
        // user is taken to have cancelled.
        ConsolePrint(ServerText::hostFailed, DPNERR_USERCANCEL);
        return DPNERR_USERCANCEL;
    }

    // Instance, player limits, password and reserved data all stay zero.
    DPN_APPLICATION_DESC applicationDesc = {};
    applicationDesc.dwSize = sizeof(DPN_APPLICATION_DESC);
    applicationDesc.dwFlags = DPNSESSION_CLIENT_SERVER;
    applicationDesc.guidApplication = ChatApplicationGuid;
    applicationDesc.pwszSessionName = sessionName;

    IDirectPlay8Address* deviceAddresses[] = {deviceAddress};
    hr = serverObject->Host(&applicationDesc, deviceAddresses, 1, nullptr, nullptr, nullptr, 0);
    if (FAILED(hr)) {
        ConsolePrint(ServerText::hostFailed, hr);
        return hr;
    }

    ConsolePrint(ServerText::hostWaiting);
    return hr;
}
