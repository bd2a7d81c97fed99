// The console reader over arbitrary bytes, cut into reads of arbitrary
// sizes, asked in an arbitrary order for choices, words and line ends. It
// must never read past what it holds, must always make progress, and the
// words it gives back must obey the reader's rules.
#include <chat/console_input.h>

#include "console_hooks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The input, handed out in reads whose sizes come from a second stream of
// the fuzzer's bytes, so CR LF pairs and 0x1A land on read boundaries too.
struct Chunks {
    const std::uint8_t* data;
    std::size_t size;
    const std::uint8_t* sizes;
    std::size_t sizeCount;
    std::size_t next = 0;
};

long ReadChunk(void* context, BYTE* out, std::size_t room)
{
    auto* c = static_cast<Chunks*>(context);
    if (c->size == 0) {
        return 0;
    }
    std::size_t take = c->sizeCount == 0 ? c->size : 1 + c->sizes[c->next++ % c->sizeCount] % 64;
    take = take < room ? take : room;
    take = take < c->size ? take : c->size;
    for (std::size_t i = 0; i < take; ++i) {
        out[i] = c->data[i];
    }
    c->data += take;
    c->size -= take;
    return static_cast<long>(take);
}

bool IsSpace(WCHAR u)
{
    return u == 0x20 || (u >= 0x09 && u <= 0x0D);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    // First byte: how many of the following bytes steer (read sizes and the
    // order of calls); the rest is the console's input.
    const std::size_t steering = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::uint8_t* steer = data + 1;
    Chunks chunks{data + 1 + steering, size - 1 - steering, steer, steering};
    const ConsoleSource previous = ReplaceConsoleSource({ReadChunk, &chunks});

    WCHAR word[16];
    int endings = 0;
    for (std::size_t call = 0; call < 4 * size + 8 && endings < 2; ++call) {
        const unsigned what = steering == 0 ? call % 3 : steer[call % steering] % 3;
        const std::size_t before = chunks.size;
        if (what == 0) {
            int choice = 12345;
            const ReadResult r = ReadChoice(choice);
            if (r == ReadResult::NoMatch) {
                DiscardLine();
            }
            endings += r == ReadResult::EndOfInput;
        } else if (what == 1) {
            const std::size_t room = 1 + (steering == 0 ? call : steer[(call + 1) % steering]) % 16;
            for (auto& u : word) {
                u = 0xBEEF;
            }
            const ReadResult r = ReadWord(std::span<WCHAR>(word, room));
            if (r == ReadResult::Stored) {
                std::size_t length = 0;
                while (length < room && word[length] != 0) {
                    // One unit per byte, never white space, never Ctrl+Z.
                    if (word[length] > 0xFF || IsSpace(word[length]) || word[length] == 0x1A) {
                        std::abort();
                    }
                    ++length;
                }
                if (length == room) {
                    std::abort();  // no zero unit within the buffer
                }
                for (std::size_t i = room; i < sizeof word / sizeof word[0]; ++i) {
                    if (word[i] != 0xBEEF) {
                        std::abort();  // wrote past the buffer it was given
                    }
                }
            } else if (r == ReadResult::NoMatch) {
                std::abort();  // a buffer with room never fails to match
            }
            endings += r == ReadResult::EndOfInput;
        } else {
            DiscardLine();
        }
        if (chunks.size > before) {
            std::abort();
        }
    }
    // Words use up whatever is left, a byte or more each, and the end once
    // met stays.
    bool ended = false;
    for (std::size_t i = 0; i < size + 2 && !ended; ++i) {
        ended = ReadWord(std::span<WCHAR>(word, 4)) == ReadResult::EndOfInput;
    }
    int choice = 0;
    if (!ended || ReadChoice(choice) != ReadResult::EndOfInput) {
        std::abort();
    }
    ReplaceConsoleSource(previous);
    return 0;
}
