// The routine both programs run on menu choice 2: prompt, read one word,
// send it as a TextPayload.
#pragma once

#include <dplay8.h>

struct SendWordTexts {
    const char* prompt;
    const char* failed;  // printed with the failing code
};

// Hands one payload to the program's DirectPlay object (SendTo or Send).
using TransmitPayload = HRESULT (*)(const DPN_BUFFER_DESC* payload, DWORD flags);

// Sends with exactly DPNSEND_SYNC | DPNSEND_NOLOOPBACK. At the end of input
// nothing is sent and S_FALSE is returned: the menu then meets the end too.
HRESULT SendTypedWord(const SendWordTexts& texts, TransmitPayload transmit);
