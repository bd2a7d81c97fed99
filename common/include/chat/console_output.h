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
// its argument: each 16-bit unit below 256 is written as that one byte, and
// the word ends at its zero unit, at the first unit of 256 or more, or after
// `size` bytes, whichever comes first. The rest of the format follows. "%%"
// is a percent sign; no other conversion is understood.
void ConsolePrintReceivedWord(const char* format, const BYTE* data, DWORD size);
