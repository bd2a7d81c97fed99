// Standard input read a line at a time through the line editor when it is a
// terminal in canonical mode: the kernel's own line editing knows nothing of
// Big5. Pipes, files and terminals already in raw mode are read as they are.
//
// From the first text written to the terminal (or the first read, when the
// output goes elsewhere) until the program ends, the terminal is in
// non-canonical mode without echo, its signal keys kept; its settings come
// back at every way out: the normal end, a signal that ends the program
// (Ctrl+C, Ctrl+\, SIGTERM, SIGHUP, a crash) and a stop (Ctrl+Z), after
// which they are set again and the line is shown again. Lines typed before that moment are handed over
// as the kernel edited them. Only the main thread reads.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>

// Whether standard input is read through the editor; decided at the first
// call (or text).
bool ReadsEditedLines();

// One read(2) of canonical mode: one line with its line feed, a line ended
// by Ctrl+D without it, or 0 at the end of input (Ctrl+D on an empty line, a
// hang-up, the console output's end). A line longer than `size` comes in
// pieces.
long ReadEditedLine(BYTE* data, std::size_t size);

// Called under the console lock around each text written to a terminal, so
// that no text cuts into the line being typed.
void BeforeTerminalText();
void AfterTerminalText(std::string_view text);
