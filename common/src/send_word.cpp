#include <chat/send_word.h>

#include <chat/console_input.h>
#include <chat/console_output.h>
#include <chat/text_payload.h>

HRESULT SendTypedWord(const SendWordTexts& texts, TransmitPayload transmit)
{
    WCHAR word[256];
    ConsolePrint("%s", texts.prompt);
    // At the end of input the buffer holds nothing that was typed.
    if (ReadWord(word) != ReadResult::Stored) {
        return S_FALSE;
    }
    TextPayload payload = MakeTextPayload(word);
    HRESULT hr = transmit(&payload.buffer, DPNSEND_SYNC | DPNSEND_NOLOOPBACK);
    if (FAILED(hr)) {
        ConsolePrintResult(texts.failed, hr);
    }
    return hr;
}
