// The shared console texts, as Big5 (code page 950) bytes. Each byte of a
// Chinese character is written as an escape: the trail byte of 功 is 0x5C,
// which must stay part of the character and never start an escape.
#pragma once

namespace SharedText {

// 傳送訊息失敗:  0x%X\n
inline constexpr char sendMessageFailed[] = "\xB6\xC7\xB0\x65\xB0\x54\xAE\xA7\xA5\xA2\xB1\xD1:  0x%X\n";

}  // namespace SharedText
