#include <chat/text_payload.h>

#include <bit>

// The units go out in memory order and the wire wants little-endian.
static_assert(std::endian::native == std::endian::little);

TextPayload MakeTextPayload(WCHAR* word)
{
    DWORD units = 0;
    while (word[units] != 0) {
        ++units;
    }
    TextPayload payload = {};
    payload.buffer.dwBufferSize = 2 * units + 2;
    payload.buffer.pBufferData = reinterpret_cast<BYTE*>(word);
    return payload;
}
