// The one application message: a word as 16-bit little-endian units, one
// per typed byte, followed by a zero unit. Nothing else travels.
#pragma once

#include <dplay8.h>

struct TextPayload {
    DPN_BUFFER_DESC buffer;  // over the word's own input buffer; nothing copied
};

// Measures `word` to its first zero unit: size = 2 x units + 2.
TextPayload MakeTextPayload(WCHAR* word);
