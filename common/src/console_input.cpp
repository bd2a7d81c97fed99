#include <chat/console_input.h>

#include "console_hooks.h"
#include "terminal_line_input.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <unistd.h>

// Only the main thread reads the console, so the reader's state needs no lock.

namespace {

constexpr BYTE ctrlZ = 0x1A;

// A terminal's lines come through the line editor. Otherwise waits for
// typed bytes rather than reading at once: the wait also ends when the
// output does, and a descriptor left non-blocking by an earlier program
// reads as it would blocking.
long ReadStandardInput(void*, BYTE* data, std::size_t size)
{
    if (ReadsEditedLines()) {
        return ReadEditedLine(data, size);
    }
    for (;;) {
        pollfd wait[2] = {{STDIN_FILENO, POLLIN, 0}, {ConsoleOutputEndedEvent(), POLLIN, 0}};
        const int ready = poll(wait, wait[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (wait[1].revents != 0) {
            return 0;
        }
        const long got = read(STDIN_FILENO, data, size);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;  // another reader of the same input took the bytes
        }
        return got;
    }
}

ConsoleSource consoleSource = {ReadStandardInput, nullptr};

BYTE rawChunk[4096];
// Text-mode bytes not yet taken; one more than a chunk for a CR held back
// from the chunk before.
BYTE inputBytes[sizeof rawChunk + 1];
std::size_t inputStart = 0;
std::size_t inputEnd = 0;
// A CR that ended a chunk: whether it starts a CR LF is known only with the
// next chunk.
bool crHeld = false;
// Once met, the end stays: a console that reported it is not asked again.
bool endOfInput = false;

void ResetInput()
{
    inputStart = 0;
    inputEnd = 0;
    crHeld = false;
    endOfInput = false;
}

void CookChunk(std::size_t size)
{
    std::size_t at = 0;
    if (crHeld) {
        crHeld = false;
        if (rawChunk[0] == '\n') {
            inputBytes[inputEnd++] = '\n';
            at = 1;
        } else {
            inputBytes[inputEnd++] = '\r';
        }
    }
    for (; at < size; ++at) {
        const BYTE b = rawChunk[at];
        if (b == '\r') {
            if (at + 1 == size) {
                crHeld = true;
                break;
            }
            if (rawChunk[at + 1] == '\n') {
                continue;  // the LF that follows stands for both
            }
        }
        inputBytes[inputEnd++] = b;
    }
}

// True when a byte is ready to be looked at.
bool FillInput()
{
    // Without output the program can only end: what was typed ahead is
    // dropped with the rest.
    if (ConsoleOutputEnded()) {
        endOfInput = true;
        inputStart = inputEnd;
        return false;
    }
    while (inputStart == inputEnd) {
        if (endOfInput) {
            return false;
        }
        inputStart = 0;
        inputEnd = 0;
        long got;
        do {
            got = consoleSource.read(consoleSource.context, rawChunk, sizeof rawChunk);
        } while (got < 0 && errno == EINTR);
        // A read error ends the input as the end of data does.
        std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (const void* z = std::memchr(rawChunk, ctrlZ, size)) {
            size = static_cast<std::size_t>(static_cast<const BYTE*>(z) - rawChunk);
        }
        if (size == 0) {
            endOfInput = true;
            if (crHeld) {
                crHeld = false;
                inputBytes[inputEnd++] = '\r';
            }
            continue;
        }
        CookChunk(size);
    }
    return true;
}

int PeekInput()
{
    return FillInput() ? inputBytes[inputStart] : -1;
}

void TakeInput()
{
    ++inputStart;
}

bool IsConsoleSpace(int c)
{
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// False at the end of input.
bool SkipSpace()
{
    int c;
    while ((c = PeekInput()) >= 0 && IsConsoleSpace(c)) {
        TakeInput();
    }
    return c >= 0;
}

}  // namespace

ReadResult ReadChoice(int& choice)
{
    if (!SkipSpace()) {
        return ReadResult::EndOfInput;
    }
    int c = PeekInput();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        TakeInput();
        c = PeekInput();
        if (c < 0) {
            return ReadResult::EndOfInput;
        }
    }
    if (!IsDigit(c)) {
        return ReadResult::NoMatch;
    }
    std::uint32_t value = 0;
    while (IsDigit(c = PeekInput())) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        TakeInput();
    }
    if (negative) {
        value = 0u - value;
    }
    choice = static_cast<int>(value);
    return ReadResult::Stored;
}

ReadResult ReadWord(std::span<WCHAR> buffer)
{
    if (buffer.empty()) {
        return ReadResult::NoMatch;
    }
    if (!SkipSpace()) {
        return ReadResult::EndOfInput;
    }
    std::size_t count = 0;
    int c;
    while ((c = PeekInput()) >= 0 && !IsConsoleSpace(c)) {
        // Past the buffer the word is still taken, so its tail is not read
        // as the next word.
        if (count + 1 < buffer.size()) {
            buffer[count++] = static_cast<WCHAR>(c);
        }
        TakeInput();
    }
    buffer[count] = 0;
    return ReadResult::Stored;
}

void DiscardLine()
{
    int c;
    while ((c = PeekInput()) >= 0) {
        TakeInput();
        if (c == '\n') {
            return;
        }
    }
}

ConsoleSource StandardInputSource()
{
    return {ReadStandardInput, nullptr};
}

ConsoleSource ReplaceConsoleSource(ConsoleSource source)
{
    const ConsoleSource previous = consoleSource;
    consoleSource = source;
    ResetInput();
    return previous;
}
