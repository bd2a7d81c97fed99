#include "server_program.h"
#include "server_texts.h"

#include <chat/console_output.h>
#include <chat/send_word.h>

static const SendWordTexts broadcastTexts = {ServerText::sendPrompt, ServerText::sendFailed};

// Every other message gets S_OK too: that answer is what makes the host
// answer enumeration queries and admit every client that connects.
HRESULT OnServerMessage(PVOID, DWORD dwMessageType, PVOID pMessage)
{
    switch (dwMessageType) {
    case DPN_MSGID_RECEIVE: {
        const auto* receive = static_cast<const DPNMSG_RECEIVE*>(pMessage);
        ConsolePrintReceivedWord(ServerText::receivedWord, receive->pReceiveData, receive->dwReceiveDataSize);
        break;
    }
    }
    return S_OK;
}

static HRESULT SendToAllPlayers(const DPN_BUFFER_DESC* payload, DWORD flags)
{
    return serverObject->SendTo(DPNID_ALL_PLAYERS_GROUP, payload, 1, 0, nullptr, nullptr, flags);
}

HRESULT BroadcastText()
{
    return SendTypedWord(broadcastTexts, SendToAllPlayers);
}
