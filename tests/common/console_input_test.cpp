// The console reader over scripted reads: each string is what one read(2)
// of standard input returns, so text-mode rules that depend on where a read
// ends (a CR LF split in two, a 0x1A) can be set up exactly.
#include "console_hooks.h"

#include <chat/console_input.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Lies above 0xFF, so no byte widened to a unit can equal it. A canary that survives marks a unit
// the reader left alone.
constexpr WCHAR canary = 0xBEEF;

// Acts as the console source for as long as it lives, then puts back the source it replaced. The
// installed source points at this object, so it must not be copied, and nested instances must end
// in reverse order.
class ScriptedReads {
public:
    explicit ScriptedReads(std::vector<std::string> reads) : reads_(std::move(reads))
    {
        // The tests count on this call to clear an end of input met earlier: one table row reads
        // to the end, and the next must start afresh.
        previous_ = ReplaceConsoleSource({Read, this});
    }
    ~ScriptedReads() { ReplaceConsoleSource(previous_); }
    ScriptedReads(const ScriptedReads&) = delete;
    ScriptedReads& operator=(const ScriptedReads&) = delete;

    // How often the reader asked for more.
    int Calls() const { return calls_; }
    // The next call fails with `error` before the scripted reads go on.
    void FailNextWith(int error) { failWith_ = error; }

private:
    // Keeps the contract of read(2): a byte count, 0 at the end of input, or -1 with errno set.
    // The context pointer brings the object back in.
    static long Read(void* context, BYTE* data, std::size_t size)
    {
        auto& self = *static_cast<ScriptedReads*>(context);
        ++self.calls_;
        // A planned failure is used up by one call and leaves the script where it was, so a retry
        // gets the data that was due.
        if (self.failWith_ != 0) {
            errno = self.failWith_;
            self.failWith_ = 0;
            return -1;
        }
        if (self.next_ == self.reads_.size()) {
            return 0;
        }
        // A read longer than the reader's buffer comes in pieces, as from a pipe.
        std::string& read = self.reads_[self.next_];
        const std::size_t take = std::min(size, read.size());
        std::memcpy(data, read.data(), take);
        read.erase(0, take);
        // An empty scripted string copies nothing, returns 0 and still moves on, which puts an end
        // of input in the middle of a script.
        if (read.empty()) {
            ++self.next_;
        }
        return static_cast<long>(take);
    }

    std::vector<std::string> reads_;
    std::size_t next_ = 0;
    int calls_ = 0;
    int failWith_ = 0;
    ConsoleSource previous_{};
};

// The word as the bytes it holds (one per unit), or nullopt at the end of
// input; every unit past the word's zero unit must be untouched.
std::optional<std::string> ReadWordAsBytes(std::size_t bufferUnits)
{
    // The eight spare units lie behind the span given to the reader, so a write just past its
    // buffer lands in owned memory and shows as a changed canary.
    std::vector<WCHAR> storage(bufferUnits + 8, canary);
    const ReadResult result = ReadWord(std::span<WCHAR>(storage.data(), bufferUnits));
    if (result == ReadResult::EndOfInput) {
        EXPECT_EQ(std::count(storage.begin(), storage.end(), canary), static_cast<long>(storage.size()))
            << "the end of input stored something";
        return std::nullopt;
    }
    EXPECT_EQ(result, ReadResult::Stored);
    // The word's length: up to the zero unit the reader put last.
    std::size_t end = storage.size();
    // Searches from the back because a word may hold zero units itself. For the bytes "ab", zero,
    // "cd" the scan stops with end at 6, the terminator is storage[5], and five bytes are
    // returned.
    while (end > 0 && storage[end - 1] == canary) {
        --end;
    }
    EXPECT_GT(end, 0u);
    EXPECT_LE(end, bufferUnits) << "written past the buffer";
    EXPECT_EQ(storage[end - 1], 0) << "no zero unit at the end";
    std::string bytes;
    for (std::size_t i = 0; i + 1 < end; ++i) {
        // Catches sign extension: the byte 0xA4 must become 0x00A4, not 0xFFA4.
        EXPECT_LT(storage[i], 256) << "unit " << i;
        bytes += static_cast<char>(storage[i]);
    }
    return bytes;
}

struct WordCase {
    const char* name;
    std::vector<std::string> reads;
    // Counts the terminating zero unit as well, so 256 units hold a word of at most 255 bytes.
    std::size_t bufferUnits;
    std::vector<std::string> words;  // every word up to the end of input
};

// Must stay above wordCases, whose initialiser reads it: namespace-scope objects of one file are
// initialised in the order of their definitions.
const std::string x300(300, 'x');

// A 0x1A cuts its read short: "ab" is kept, "zz yy" is dropped, and the next read continues the
// word to "abcd". When 0x1A comes first nothing is left of the read, and that counts as the end of
// input. Literals are split after \x1A where a hex digit follows, since the escape would swallow
// it. The s suffix keeps the bytes after an embedded zero.
const WordCase wordCases[] = {
    {"words of a line", {"alpha beta\n"}, 256, {"alpha", "beta"}},
    {"each of the six white-space bytes ends a word", {" \ta\nb\vc\fd\re\r\n"}, 256, {"a", "b", "c", "d", "e"}},
    {"other control and high bytes are part of a word", {"x\x1Cy\x85z\xA0w\x01\n"}, 256, {"x\x1Cy\x85z\xA0w\x01"}},
    {"Big5 bytes are units of the byte's value", {"\xA4\xA4\xA4\xE5 \x80\xFF\n"}, 256, {"\xA4\xA4\xA4\xE5", "\x80\xFF"}},
    {"a zero byte inside a word is a zero unit", {"ab\0cd ef\n"s}, 256, {"ab\0cd"s, "ef"}},
    {"blank lines before a word are skipped", {"\n", "\r\n", "  \t\n", "word\n"}, 256, {"word"}},
    {"a word split between reads is one word", {"wo", "rd rest\n"}, 256, {"word", "rest"}},
    {"the end of input ends a word", {"last"}, 256, {"last"}},
    {"CR LF split between reads", {"one\r", "\ntwo\r\n"}, 256, {"one", "two"}},
    {"a CR at the end of a read keeps the next read's first byte", {"ab\r", "cd"}, 256, {"ab", "cd"}},
    {"a CR before the end of input is white space", {"ab\r"}, 256, {"ab"}},
    {"0x1A drops the rest of its read, not the next read", {"ab\x1Azz yy\n", "cd ef\n"}, 256, {"abcd", "ef"}},
    {"a read that starts with 0x1A ends the input", {"ab ", "\x1A" "cd\n", "ef\n"}, 256, {"ab"}},
    {"white space over several buffer fills", {std::string(5000, ' ') + "w"}, 256, {"w"}},
    {"255 bytes fill the word buffer", {std::string(255, 'y') + "\n"}, 256, {std::string(255, 'y')}},
    {"a longer word is cut and its rest dropped", {x300 + " next\n"}, 256, {std::string(255, 'x'), "next"}},
    {"a word longer than a read is cut as well", {std::string(4000, 'a'), std::string(4000, 'b') + "\tc\n"}, 256,
     {std::string(255, 'a'), "c"}},
    {"a name is cut at 127 bytes", {std::string(128, 'n') + "\nz\n"}, 128, {std::string(127, 'n'), "z"}},
    {"nothing but white space", {" \n\t\r\n"}, 256, {}},
    {"no input at all", {}, 256, {}},
};

TEST(ReadWord, ReadsEachWordOfTheInput)
{
    for (const WordCase& c : wordCases) {
        SCOPED_TRACE(c.name);
        ScriptedReads input(c.reads);
        std::vector<std::string> words;
        // Bounds the loop should the reader never report the end. The longest row has five words,
        // so 16 leaves ample room.
        for (int guard = 0; guard < 16; ++guard) {
            const auto word = ReadWordAsBytes(c.bufferUnits);
            if (!word) {
                break;
            }
            words.push_back(*word);
        }
        EXPECT_EQ(words, c.words);
    }
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> reads;
    ReadResult result;
    int choice;                            // the value afterwards; it starts at 5
    std::optional<std::string> nextWord;  // what a word read finds next
};

// Values are reduced modulo 2^32 and then taken as signed: 4294967297 is 2^32 + 1 and gives 1, and
// 99999999999 less 23 times 2^32 gives 1215752191. A sign is consumed even when no digit follows,
// so "+-3" leaves "-3" for the next read. If the input ends right after a sign, the result is
// EndOfInput, not NoMatch.
const ChoiceCase choiceCases[] = {
    {"a digit", {"1\n"}, ReadResult::Stored, 1, std::nullopt},
    {"white space and blank lines first", {" \t\r\n\v\f", "\n 2\n"}, ReadResult::Stored, 2, std::nullopt},
    {"plus sign", {"+7 x\n"}, ReadResult::Stored, 7, "x"},
    {"minus sign", {"-1\n"}, ReadResult::Stored, -1, std::nullopt},
    {"leading zeros", {"0012\n"}, ReadResult::Stored, 12, std::nullopt},
    {"wraps past 2^32", {"4294967297\n"}, ReadResult::Stored, 1, std::nullopt},
    {"wraps into the negative", {"2147483648\n"}, ReadResult::Stored, INT_MIN, std::nullopt},
    {"negative wraps into the positive", {"-2147483649\n"}, ReadResult::Stored, INT_MAX, std::nullopt},
    {"long number keeps its low 32 bits", {"99999999999\n"}, ReadResult::Stored, 1215752191, std::nullopt},
    {"digits split between reads", {"4", "2\n"}, ReadResult::Stored, 42, std::nullopt},
    {"the stop character stays unread", {"12abc\n"}, ReadResult::Stored, 12, "abc"},
    {"a high byte stops the digits", {"3\xB2\n"}, ReadResult::Stored, 3, "\xB2"},
    {"0x is a zero and a word", {"0x1F\n"}, ReadResult::Stored, 0, "x1F"},
    {"CR LF split after the digits", {"9\r", "\n8\n"}, ReadResult::Stored, 9, "8"},
    {"0x1A drops the rest of its read only", {"6\x1A" "7\n", "1\n"}, ReadResult::Stored, 61, std::nullopt},
    {"a word is no number and stays unread", {"abc def\n"}, ReadResult::NoMatch, 5, "abc"},
    {"a sign before a non-digit is consumed", {"-x\n"}, ReadResult::NoMatch, 5, "x"},
    {"only one sign is taken", {"+-3\n"}, ReadResult::NoMatch, 5, "-3"},
    {"a sign and then white space", {"- 4\n"}, ReadResult::NoMatch, 5, "4"},
    {"a Big5 digit is no digit", {"\xA2\xB0\n"}, ReadResult::NoMatch, 5, "\xA2\xB0"},
    {"no input at all", {}, ReadResult::EndOfInput, 5, std::nullopt},
    {"only white space", {"  \n", "\n"}, ReadResult::EndOfInput, 5, std::nullopt},
    {"a read that starts with 0x1A", {"\x1A" "1\n", "2\n"}, ReadResult::EndOfInput, 5, std::nullopt},
    {"a sign and then the end", {"-"}, ReadResult::EndOfInput, 5, std::nullopt},
};

TEST(ReadChoice, ReadsADecimalNumberAsFormattedInputDoes)
{
    for (const ChoiceCase& c : choiceCases) {
        SCOPED_TRACE(c.name);
        ScriptedReads input(c.reads);
        // No row stores a 5, so finding 5 afterwards proves that the reader left the variable
        // alone.
        int choice = 5;
        EXPECT_EQ(ReadChoice(choice), c.result);
        EXPECT_EQ(choice, c.choice);
        // Reading on from the same script shows how much ReadChoice consumed, including the stop
        // character it must leave unread.
        EXPECT_EQ(ReadWordAsBytes(256), c.nextWord);
    }
}

TEST(DiscardLine, DropsTheRestOfTheLineUpToItsLineFeedOnly)
{
    struct LineCase {
        const char* name;
        std::vector<std::string> reads;
        std::optional<std::string> after;  // the word read after "a" and DiscardLine
    };
    // The second row shows that ReadWord leaves the line feed unread: had it been consumed,
    // DiscardLine would drop "d" and the next word would be "e". A lone CR ends the word "a" as
    // white space, yet DiscardLine runs on to the line feed and takes "b" with it.
    const LineCase cases[] = {
        {"rest of the line", {"a b c\nd\n"}, "d"},
        {"the line feed right after the word", {"a\nd\ne\n"}, "d"},
        {"CR LF counts as one line end", {"a\r\nd\n"}, "d"},
        {"CR LF split between reads", {"a\r", "\nd\n"}, "d"},
        {"a lone CR does not end a line", {"a\rb\nd\n"}, "d"},
        {"the line is the last thing", {"a b"}, std::nullopt},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReads input(c.reads);
        ASSERT_EQ(ReadWordAsBytes(256), "a");
        DiscardLine();
        EXPECT_EQ(ReadWordAsBytes(256), c.after);
    }
}

TEST(ConsoleInput, TheEndOfInputIsNotAskedForAgainOnceMet)
{
    // After the empty read a console could hand over more; the reader must
    // keep reporting the end it met.
    ScriptedReads input({"7", "", "9\n"});
    int choice = 0;
    ASSERT_EQ(ReadChoice(choice), ReadResult::Stored);
    EXPECT_EQ(choice, 7);
    // The end has been met by now: after the 7 the reader had to ask again to learn whether more
    // digits followed, and got the empty read. The calls below must not reach the "9".
    const int callsAtTheEnd = input.Calls();
    EXPECT_EQ(ReadChoice(choice), ReadResult::EndOfInput);
    EXPECT_EQ(ReadWordAsBytes(256), std::nullopt);
    DiscardLine();
    EXPECT_EQ(ReadChoice(choice), ReadResult::EndOfInput);
    EXPECT_EQ(input.Calls(), callsAtTheEnd);
    EXPECT_EQ(choice, 7);
}

TEST(ConsoleInput, AnInterruptedReadIsRetriedAndAFailedOneEndsTheInput)
{
    ScriptedReads interrupted({"3\n"});
    // errno is what separates the two failures: EINTR is retried and the 3 arrives, while EIO
    // below counts as the end of input.
    interrupted.FailNextWith(EINTR);
    int choice = 0;
    EXPECT_EQ(ReadChoice(choice), ReadResult::Stored);
    EXPECT_EQ(choice, 3);

    // Replaces the source while the first script is still alive; destruction in reverse order then
    // restores both correctly.
    ScriptedReads failing({"3\n"});
    failing.FailNextWith(EIO);
    EXPECT_EQ(ReadChoice(choice), ReadResult::EndOfInput);
    // A single call shows that the failed read was not retried, although a 3 was still waiting in
    // the script.
    EXPECT_EQ(failing.Calls(), 1);
}

}  // namespace
