// A program that prints through the console as the chat programs do, for
// tests that watch its output from outside. It takes no arguments: the
// first word typed picks what it does, and later words let it go on.
//
// "buffering": prints "first\n", tells standard error "printed\n", waits for
// a word, prints 50 lines of 100 bytes, tells standard error "filled\n",
// waits for a word, prints "last\n" and ends.
// "threads": eight threads print long texts at once, "<t.i:" then a run of
// one letter per thread then ">\n", and the program ends.
#include <chat/console_input.h>
#include <chat/console_output.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int probeThreads = 8;
constexpr int textsPerThread = 25;

// Straight to fd 2, past the console's buffer: the test needs to know
// where the program is, whatever standard output holds back.
void Mark(const char* text)
{
    ssize_t ignored = write(STDERR_FILENO, text, std::char_traits<char>::length(text));
    (void)ignored;
}

bool ReadWordAsText(std::string& text)
{
    WCHAR word[64];
    if (ReadWord(word) != ReadResult::Stored) {
        return false;
    }
    text.clear();
    for (const WCHAR* unit = word; *unit != 0; ++unit) {
        text += static_cast<char>(*unit);
    }
    return true;
}

void ShowBuffering()
{
    std::string go;
    ConsolePrint("first\n");
    Mark("printed\n");
    ReadWordAsText(go);
    const std::string line(99, '-');
    for (int i = 0; i < 50; ++i) {
        ConsolePrint("%s\n", line.c_str());
    }
    Mark("filled\n");
    ReadWordAsText(go);
    ConsolePrint("last\n");
}

void PrintFromThreads()
{
    std::latch start(probeThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < probeThreads; ++t) {
        threads.emplace_back([t, &start] {
            start.arrive_and_wait();
            for (int i = 0; i < textsPerThread; ++i) {
                // Lengths that cross the 4096-byte buffer at varying points.
                const std::string run(500 + (t * 7919 + i * 104729) % 3000, static_cast<char>('a' + t));
                ConsolePrint("<%d.%d:%s>\n", t, i, run.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

int main()
{
    std::string mode;
    if (!ReadWordAsText(mode)) {
        return 2;
    }
    if (mode == "buffering") {
        ShowBuffering();
    } else if (mode == "threads") {
        PrintFromThreads();
    } else {
        return 2;
    }
    return 0;
}
