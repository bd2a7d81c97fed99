// Console input with the rules of the platform's formatted input in text
// mode: CR LF becomes LF, a 0x1A byte ends the data of the read that holds
// it (a read that starts with it ends the input), and white space is exactly
// 0x20 and 0x09 to 0x0D. Bytes are never decoded: 0x80 to 0xFF are neither
// white space nor digits. Once the end of input is met, every later read
// reports it; the input also ends when the console output has. Input left
// non-blocking is waited for. Only the main thread reads.
#pragma once

#include <windows.h>

#include <span>

enum class ReadResult {
    Stored,      // a value was read and stored
    NoMatch,     // the input does not start with what was asked; it stays unread
    EndOfInput,  // nothing more will come; nothing was stored
};

// "%d": skip white space, an optional sign, decimal digits wrapping modulo
// 2^32; the first other character stays unread. Without a digit nothing is
// stored (a sign before it is consumed); the end of input right after the
// sign is EndOfInput.
ReadResult ReadChoice(int& choice);

// "%ls": skip white space, then every byte up to the next white space or the
// end of input, one 16-bit unit per byte, ended by a zero unit; the white
// space after the word stays unread. A zero byte inside the word is stored as
// a zero unit. A word longer than the buffer is cut to fit (size - 1 units and
// the zero unit) and the rest of it, up to the next white space, is
// discarded. At the end of input nothing is stored, not even the zero unit.
// An empty buffer reads nothing and gives NoMatch.
ReadResult ReadWord(std::span<WCHAR> buffer);

// Drops what is left of the current line, its line feed included.
void DiscardLine();
