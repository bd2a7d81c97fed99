#include <chat/console_output.h>

#include "console_hooks.h"
#include "terminal_line_input.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr std::size_t consoleBufferSize = 4096;

// One lock for every text of the process, held from the first byte of a
// text to its last, so message handlers never cut into a prompt or a menu.
std::mutex consoleLock;

enum class OutputKind { Unknown, Terminal, File };
OutputKind outputKind = OutputKind::Unknown;
bool exitFlushed = false;

char consoleBuffer[consoleBufferSize];
std::size_t consoleBuffered = 0;

ConsoleSink consoleSink = {nullptr, nullptr};

// Set once a write has failed for good; never cleared.
std::atomic<bool> outputEnded{false};

void EndOutputLocked()
{
    outputEnded.store(true);
    const std::uint64_t one = 1;
    const ssize_t ignored = write(ConsoleOutputEndedEvent(), &one, sizeof one);
    (void)ignored;
}

void WriteAll(const char* data, std::size_t size)
{
    while (size > 0 && !outputEnded.load()) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if (written >= 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // Left non-blocking by an earlier program: wait for room, lose nothing.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd out = {STDOUT_FILENO, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&out, 1, -1);
            } while (ready < 0 && errno == EINTR);
            if (ready > 0) {
                continue;
            }
        }
        // The reader has gone (or the file cannot take more): nothing
        // written from now on would reach anyone.
        EndOutputLocked();
    }
}

void FlushBufferLocked()
{
    WriteAll(consoleBuffer, consoleBuffered);
    consoleBuffered = 0;
}

void EmitLocked(const char* text, std::size_t size)
{
    if (consoleSink.write != nullptr) {
        consoleSink.write(consoleSink.context, text, size);
        return;
    }
    if (outputKind == OutputKind::Unknown) {
        outputKind = isatty(STDOUT_FILENO) ? OutputKind::Terminal : OutputKind::File;
        // A reader that goes away must fail the write, not kill the process
        // before its teardown.
        std::signal(SIGPIPE, SIG_IGN);
    }
    // After the exit flush nothing would write the buffer again.
    if (outputKind == OutputKind::Terminal || exitFlushed) {
        FlushBufferLocked();
        const bool terminal = outputKind == OutputKind::Terminal;
        if (terminal) {
            BeforeTerminalText();
        }
        WriteAll(text, size);
        if (terminal) {
            AfterTerminalText({text, size});
        }
        return;
    }
    while (size > 0) {
        std::size_t room = consoleBufferSize - consoleBuffered;
        std::size_t take = size < room ? size : room;
        std::memcpy(consoleBuffer + consoleBuffered, text, take);
        consoleBuffered += take;
        text += take;
        size -= take;
        if (consoleBuffered == consoleBufferSize) {
            FlushBufferLocked();
        }
    }
}

void EmitText(const char* text, std::size_t size)
{
    std::lock_guard<std::mutex> hold(consoleLock);
    EmitLocked(text, size);
}

// Writes what a pipe or file still holds when the process ends normally.
struct ExitFlush {
    ~ExitFlush()
    {
        std::lock_guard<std::mutex> hold(consoleLock);
        FlushBufferLocked();
        exitFlushed = true;
    }
} exitFlush;

__attribute__((format(printf, 1, 0))) void PrintFormatted(const char* format, va_list args)
{
    char small[512];
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(small, sizeof small, format, measure);
    va_end(measure);
    if (length < 0) {
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        EmitText(small, static_cast<std::size_t>(length));
        return;
    }
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, args);
    EmitText(large.data(), static_cast<std::size_t>(length));
}

bool IsBig5Lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsBig5Trail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFE); }

// A peer's word may hold what a terminal obeys (a typed one holds no control
// at all): each control byte is shown as cat -v shows it, ^[ for ESC, ^? for
// DEL, M-^[ for the single byte CSI. A byte that begins a Big5 character
// with the byte after it is text, whatever its value; every other byte is
// written as it came.
void AppendVisibly(std::string& text, const std::string& word)
{
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (IsBig5Lead(c) && i + 1 < word.size() && IsBig5Trail(static_cast<unsigned char>(word[i + 1]))) {
            text.append(word, i, 2);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            text += '^';
            text += static_cast<char>(c ^ 0x40);
        } else if (c >= 0x80 && c <= 0x9F) {
            text += "M-^";
            text += static_cast<char>((c - 0x80) ^ 0x40);
        } else {
            text += static_cast<char>(c);
        }
    }
}

}  // namespace

void ConsolePrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintFormatted(format, args);
    va_end(args);
}

void ConsolePrintResult(const char* format, HRESULT code)
{
    // The formats come from the programs' text tables, one code conversion each.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ConsolePrint(format, static_cast<unsigned>(code));
#pragma GCC diagnostic pop
}

void ConsolePrintReceivedWord(const char* format, const BYTE* data, DWORD size)
{
    std::string text;
    for (const char* f = format; *f != '\0'; ++f) {
        if (f[0] == '%' && f[1] == '%') {
            text += '%';
            ++f;
        } else if (f[0] == '%' && f[1] == 'S') {
            // The payload may sit at any address: read the units byte by byte.
            std::string word;
            for (DWORD at = 0; data != nullptr && at + 2 <= size; at += 2) {
                const unsigned unit = data[at] | (data[at + 1] << 8);
                if (unit == 0 || unit >= 256) {
                    break;
                }
                word += static_cast<char>(unit);
            }
            AppendVisibly(text, word);
            ++f;
        } else {
            text += *f;
        }
    }
    EmitText(text.data(), text.size());
}

bool ConsoleOutputEnded()
{
    return outputEnded.load();
}

int ConsoleOutputEndedEvent()
{
    static const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event;
}

void RunUnderConsoleLock(void (*run)(void* context), void* context)
{
    std::lock_guard<std::mutex> hold(consoleLock);
    run(context);
}

ConsoleSink ReplaceConsoleSink(ConsoleSink sink)
{
    std::lock_guard<std::mutex> hold(consoleLock);
    const ConsoleSink previous = consoleSink;
    consoleSink = sink;
    return previous;
}
