// Console output shared by the main thread and the message handlers.
//
// Each call formats its text whole and writes it whole, never interleaved
// with another thread's text. To a terminal the text is written at the end
// of the call; to a pipe or file it is held in a 4096-byte buffer written
// when full and at normal exit. Output left non-blocking is waited for, not
// dropped. Once a write fails for good (the reader has gone) nothing more is
// written and the console input ends, so the program goes to its teardown.
#pragma once

#include <windows.h>

// printf-style formatting of narrow text.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a failure text whose one conversion ("0x%X" or "0x%x") is `code`.
// For texts chosen at run time (per-program tables), which the compiler
// cannot check against ConsolePrint's arguments.
void ConsolePrintResult(const char* format, HRESULT code);

// Prints `format`, whose one conversion is "%S", with the received word as
// its argument: each 16-bit unit below 256 is that one byte, and the word
// ends at its zero unit, at the first unit of 256 or more, or after `size`
// bytes, whichever comes first. Its bytes are written as they came, but for
// control characters, shown as cat -v shows them: 0x00-0x1F as ^@ to ^_
// (line feed and tab too), 0x7F as ^?, and 0x80-0x9F as M-^@ to M-^_ where
// the byte does not begin a Big5 character (a lead byte 0x81-0xFE followed
// by a trail byte 0x40-0x7E or 0xA1-0xFE, written as they are). The rest of
// the format follows. "%%" is a percent sign; no other conversion is
// understood.
void ConsolePrintReceivedWord(const char* format, const BYTE* data, DWORD size);
