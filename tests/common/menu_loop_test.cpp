// The menu loop and the send routine over typed input, with the sending end
// replaced: what is printed, in order, and what would have gone out.
#include "client_texts.h"
#include "server_texts.h"

#include <chat/console_input.h>
#include <chat/console_output.h>
#include <chat/menu_loop.h>
#include <chat/send_word.h>
#include <chat/shared_texts.h>
#include <chat/text_payload.h>
#include <chat_testing/scoped_console.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using chat::testing::ScopedConsole;
using namespace std::string_literals;

// The expected text, formatted apart from the code under test.
std::string Formatted(const char* format, HRESULT code)
{
    char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // HRESULT is signed, so the code goes in as unsigned to match a format with one unsigned
    // conversion. snprintf cuts anything past 511 characters and still ends it with a zero.
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(code));
#pragma GCC diagnostic pop
    return text;
}

// A loop that never ends would hang the run; end it loudly instead.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> hold(lock_);
              // The predicate is checked before waiting and after each wake-up, so a spurious
              // wake-up changes nothing and a loop that has already ended is seen at once. False
              // comes back only when 60 seconds pass with finished_ still unset.
              if (!done_.wait_for(hold, std::chrono::seconds(60), [this] { return finished_; })) {
                  std::fprintf(stderr, "the menu loop did not end\n");
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Set under the lock, so the change cannot fall between the thread's check and its
            // wait. There the notification would be lost, and join would hang until the timeout
            // aborted the run.
            finished_ = true;
        }
        done_.notify_one();
        // A std::thread destroyed while still joinable terminates the program, and the thread uses
        // the members above, so it must end first.
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    // Declared last because members are initialised in declaration order, and the thread uses the
    // three above as soon as it starts.
    std::thread thread_;
};

// The fake send routine reads its word as the real one does, and marks in
// the output where it ran.
std::vector<std::string> sentWords;
// Taken from the front, one per word sent; once it is empty, every further send returns S_OK.
std::deque<HRESULT> sendResults;

// At the end of input this returns S_FALSE, a success code, so the loop goes on to print the menu
// once more before it finds the end itself.
HRESULT FakeSend()
{
    WCHAR word[256];
    if (ReadWord(word) != ReadResult::Stored) {
        ConsolePrint("<end>");
        return S_FALSE;
    }
    std::string bytes;
    for (const WCHAR* unit = word; *unit != 0; ++unit) {
        bytes += static_cast<char>(*unit);
    }
    sentWords.push_back(bytes);
    ConsolePrint("<sent %s>", bytes.c_str());
    HRESULT result = S_OK;
    if (!sendResults.empty()) {
        result = sendResults.front();
        sendResults.pop_front();
    }
    return result;
}

struct MenuCase {
    const char* name;
    std::string input;
    std::vector<HRESULT> sendResults;
    std::string output;
    std::vector<std::string> sent;
};

// This and the failure text stand above the table because objects in one source file are
// initialised in order of definition, and the rows copy both.
const std::string M = "menu:\n";
const std::string failed = Formatted(SharedText::sendMessageFailed, E_FAIL);

// Each output counts every showing of the menu: "3\n0\n-1\n1\n" gives four, one at the start and
// one after each of the three numbers that are not 1. 4294967297 is 2^32 + 1, which leaves 1 in 32
// bits. A word left over at the menu is sent if the last choice was 2, but is dropped with its
// line after a 3 or at the first menu.
const MenuCase menuCases[] = {
    {"1 leaves", "1\n", {}, M, {}},
    {"2 sends, then 1 leaves", "2\nhello\n1\n", {}, M + "<sent hello>" + M, {"hello"}},
    {"other numbers show the menu again", "3\n0\n-1\n1\n", {}, M + M + M + M, {}},
    {"a number that wraps to 1 leaves", "4294967297\n", {}, M, {}},
    {"the word may follow the choice on its line", "2 word\n1\n", {}, M + "<sent word>" + M, {"word"}},
    {"two words on the send line are two messages", "2\nfirst second\n1\n", {},
     M + "<sent first>" + M + "<sent second>" + M, {"first", "second"}},
    {"a word at the first menu drops its line", "garbage more words\n1\n", {}, M + M, {}},
    {"a word after a choice of 3 drops its line", "3\nxyz\n2\nw\n1\n", {}, M + M + M + "<sent w>" + M, {"w"}},
    {"a sign before a word drops the line too", "-x y\n1\n", {}, M + M, {}},
    {"a word and then the end of input", "x\n", {}, M + M, {}},
    {"no input leaves at once", "", {}, M, {}},
    {"the end of input after some choices", "3\n", {}, M + M, {}},
    {"the end of input at the send prompt", "2\n", {}, M + "<end>" + M, {}},
    {"a failing send ends the loop", "2\nw\n1\n", {E_FAIL}, M + "<sent w>" + failed, {"w"}},
    {"a failing second word ends the loop", "2\na b\n1\n", {S_OK, E_FAIL}, M + "<sent a>" + M + "<sent b>" + failed,
     {"a", "b"}},
    {"a success code other than S_OK goes on", "2\nw\n1\n", {S_FALSE}, M + "<sent w>" + M, {"w"}},
};

TEST(RunMenuLoop, FollowsTheChoicesUntilOneOrAFailedSendOrTheEnd)
{
    for (const MenuCase& c : menuCases) {
        SCOPED_TRACE(c.name);
        // These are shared by all rows, so what one row left behind must not reach the next.
        sentWords.clear();
        sendResults.assign(c.sendResults.begin(), c.sendResults.end());
        ScopedConsole console(c.input);
        {
            // The inner scope ends the watchdog before the checks, so each row has its own 60
            // seconds and they cover only the loop.
            Watchdog watchdog;
            RunMenuLoop(M.c_str(), FakeSend);
        }
        EXPECT_EQ(console.Output(), c.output);
        EXPECT_EQ(sentWords, c.sent);
    }
}

struct Transmission {
    std::vector<BYTE> bytes;
    DWORD size;
    DWORD flags;
};
std::vector<Transmission> transmissions;
HRESULT transmitResult = S_OK;

HRESULT FakeTransmit(const DPN_BUFFER_DESC* payload, DWORD flags)
{
    // The description only points at the caller's buffer, so the bytes are copied here to be
    // compared after the send has returned.
    transmissions.push_back({std::vector<BYTE>(payload->pBufferData, payload->pBufferData + payload->dwBufferSize),
                             payload->dwBufferSize, flags});
    return transmitResult;
}

std::vector<BYTE> Bytes(const std::string& bytes)
{
    // Built from iterators, so zero bytes inside the string are kept.
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

struct SendCase {
    const char* name;
    std::string input;
    HRESULT result;
    std::string payload;  // empty: nothing sent
};

// Each typed byte becomes a two-byte unit, low byte first, and a zero unit ends the word: four
// Big5 bytes give (4 + 1) * 2 = 10. The s suffix keeps the embedded zeros, where a plain literal
// would stop at the first.
const SendCase sendCases[] = {
    {"one ASCII letter travels as 4 bytes", "a\n", S_OK, "a\0\0\0"s},
    {"two Big5 characters travel as 10 bytes", "\xA4\xA4\xA4\xE5\n", S_OK, "\xA4\0\xA4\0\xA4\0\xE5\0\0\0"s},
    {"blank lines are skipped to the word", "\n\r\n  \tok\n", S_OK, "o\0k\0\0\0"s},
    {"the word ends at a typed zero byte", "ab\0cd\n"s, S_OK, "a\0b\0\0\0"s},
    {"a long word goes out cut to 255 units", std::string(300, 'z') + "\n", S_OK, [] {
         // 255 units and the zero unit make 512 bytes; the other 45 letters typed must not appear.
         std::string units;
         for (int i = 0; i < 255; ++i) {
             units += "z\0"s;
         }
         return units + "\0\0"s;
     }()},
    {"a failed send still went out once", "w\n", static_cast<HRESULT>(0x80158210u), "w\0\0\0"s},
    {"the end of input sends nothing", "", S_OK, ""},
};

TEST(SendTypedWord, PromptsReadsOneWordAndSendsItAsATextPayload)
{
    const SendWordTexts programs[] = {{ServerText::sendPrompt, ServerText::sendFailed},
                                      {ClientText::sendPrompt, ClientText::sendFailed}};
    for (const SendWordTexts& texts : programs) {
        for (const SendCase& c : sendCases) {
            SCOPED_TRACE(c.name);
            transmissions.clear();
            transmitResult = c.result;
            ScopedConsole console(c.input);
            const HRESULT hr = SendTypedWord(texts, FakeTransmit);

            std::string expectedOutput = texts.prompt;
            // With nothing typed only the prompt is printed, and S_FALSE is expected whatever the
            // row's result says.
            if (c.payload.empty()) {
                EXPECT_EQ(hr, S_FALSE);
                EXPECT_TRUE(transmissions.empty());
            } else {
                EXPECT_EQ(hr, c.result);
                // An assertion rather than an expectation, because the lines below index the first
                // element.
                ASSERT_EQ(transmissions.size(), 1u);
                EXPECT_EQ(transmissions[0].flags, 0x80000020u);
                EXPECT_EQ(transmissions[0].size, c.payload.size());
                EXPECT_EQ(transmissions[0].bytes, Bytes(c.payload));
                if (FAILED(c.result)) {
                    expectedOutput += Formatted(texts.failed, c.result);
                }
            }
            EXPECT_EQ(console.Output(), expectedOutput);
        }
    }
}

TEST(SendTypedWord, RunByTheMenuSendsEachWordOfTheLineAndStopsAtTheFirstFailure)
{
    // Static, so the lambda below can name it without a capture.
    static const SendWordTexts texts = {ServerText::sendPrompt, ServerText::sendFailed};
    transmissions.clear();
    transmitResult = S_OK;
    ScopedConsole console("2\nfirst second\n");
    RunMenuLoop(ServerText::menu, [] {
        // The result is taken before the switch to E_FAIL, so the first word succeeds and the
        // second fails.
        HRESULT hr = SendTypedWord(texts, FakeTransmit);
        transmitResult = E_FAIL;  // the second word finds the session gone
        return hr;
    });
    ASSERT_EQ(transmissions.size(), 2u);
    EXPECT_EQ(transmissions[0].bytes, Bytes("f\0i\0r\0s\0t\0\0\0"s));
    EXPECT_EQ(transmissions[1].bytes, Bytes("s\0e\0c\0o\0n\0d\0\0\0"s));
    // A failure is reported twice, first by the send routine and then by the loop. No menu
    // follows, which shows that the failure ended the loop.
    EXPECT_EQ(console.Output(), ServerText::menu + std::string(ServerText::sendPrompt) + ServerText::menu
                                    + ServerText::sendPrompt + Formatted(ServerText::sendFailed, E_FAIL)
                                    + Formatted(SharedText::sendMessageFailed, E_FAIL));
}

TEST(MakeTextPayload, PointsAtTheWordItselfAndCountsItsZeroUnit)
{
    WCHAR empty[] = {0};
    WCHAR one[] = {'a', 0};
    WCHAR cut[] = {'a', 'b', 0, 'c', 0};
    WCHAR big5[] = {0xA4, 0xA4, 0xA4, 0xE5, 0};
    // Sizes count bytes up to and including the first zero unit: a, b and zero are 3 units, so 6
    // bytes, and the c after them is left out.
    struct {
        WCHAR* word;
        DWORD size;
    } const cases[] = {{empty, 2}, {one, 4}, {cut, 6}, {big5, 10}};
    for (const auto& c : cases) {
        const TextPayload payload = MakeTextPayload(c.word);
        // The payload holds no copy of the word, so the word must outlive it.
        EXPECT_EQ(payload.buffer.pBufferData, reinterpret_cast<BYTE*>(c.word));
        EXPECT_EQ(payload.buffer.dwBufferSize, c.size);
    }
}

}  // namespace
