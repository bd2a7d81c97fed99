// Where the console's bytes come from and where its texts go. The programs
// never touch these: they always read fd 0 and write fd 1. Tests and the
// in-memory console put their own ends in place.
#pragma once

#include <windows.h>

#include <cstddef>

// One read(2)-like call: up to `size` bytes into `data`; returns the count,
// 0 at the end of input, or -1 with errno set.
struct ConsoleSource {
    long (*read)(void* context, BYTE* data, std::size_t size);
    void* context;
};

// Reads fd 0.
ConsoleSource StandardInputSource();

// Puts `source` in place and returns the one it replaces. Whatever the
// reader held from the old source (buffered bytes, a pending CR, the end of
// input) is forgotten. Only while no read is running.
ConsoleSource ReplaceConsoleSource(ConsoleSource source);

// Receives each print call's whole text, under the console lock.
struct ConsoleSink {
    void (*write)(void* context, const char* text, std::size_t size);
    void* context;
};

// True once a write to fd 1 has failed for good (its reader has gone). The
// input then ends as well: nobody is left who could see a prompt.
bool ConsoleOutputEnded();

// A descriptor that becomes readable when the output ends, so that a reader
// waiting for typed input wakes up.
int ConsoleOutputEndedEvent();

// Runs `run` under the console lock that every text is written under, so
// that what it writes to the terminal and the texts never cut into each
// other. It must not print.
void RunUnderConsoleLock(void (*run)(void* context), void* context);

// Puts `sink` in place and returns the one it replaces; a sink with a null
// `write` sends texts to fd 1 again.
ConsoleSink ReplaceConsoleSink(ConsoleSink sink);
