// What the console prints, captured in memory: formatting, the received
// word's bounds, and that each print call hands on its text in one piece.
#include "client_texts.h"
#include "console_hooks.h"
#include "server_texts.h"

#include <chat/console_output.h>
#include <chat_testing/scoped_console.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using chat::testing::ScopedConsole;
using namespace std::string_literals;

// The payload's bytes: each unit little-endian.
std::string Units(std::initializer_list<unsigned> units)
{
    // The string keeps its zero bytes: 'h' becomes 68 00 and 0x4100 becomes 00 41, so Units({'h',
    // 'i', 0}) is six bytes long.
    std::string bytes;
    for (unsigned unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// The payload is the whole buffer and size is the byte count the call is told, so a row can claim
// less than it holds: "hello" with size 4 is two units and prints "he".
struct ReceivedCase {
    const char* name;
    std::string payload;
    DWORD size;
    std::string printed;  // what "[%S]" becomes
};

// Size 5 holds two whole units and one byte over, which is left out. The unit 0x4100 ends the word
// at once; taking its high byte for a character would print an A.
const ReceivedCase receivedCases[] = {
    {"word and zero unit", Units({'h', 'i', 0}), 6, "[hi]"},
    {"the size ends the word", Units({'h', 'e', 'l', 'l', 'o', 0}), 4, "[he]"},
    {"half a unit at the end is not a unit", Units({'h', 'e', 'l', 0}), 5, "[he]"},
    {"no zero unit within the size", Units({'a', 'b'}), 4, "[ab]"},
    {"a unit of 256 or more ends the word", Units({'a', 0x100, 'b', 0}), 8, "[a]"},
    {"a unit of a Big5 byte is that byte", Units({0xA4, 0xA4, 0xA4, 0xE5, 0xFF, 0xA0, 0}), 14, "[\xA4\xA4\xA4\xE5\xFF\xA0]"},
    {"the high byte of a unit is not a character", Units({0x4100, 'b', 0}), 6, "[]"},
    {"a zero unit first", Units({0, 'a', 0}), 6, "[]"},
    {"size zero", Units({'a', 0}), 0, "[]"},
};

TEST(ConsolePrintReceivedWord, PrintsTheUnitsAsBytesWithinTheirBounds)
{
    for (const ReceivedCase& c : receivedCases) {
        SCOPED_TRACE(c.name);
        // Off by one byte: a payload need not be aligned for 16-bit reads.
        std::string shifted = "?" + c.payload;
        ScopedConsole console("");
        // The pointer skips the '?', so c.size still counts from the payload's first byte.
        ConsolePrintReceivedWord("[%S]", reinterpret_cast<const BYTE*>(shifted.data() + 1), c.size);
        EXPECT_EQ(console.Output(), c.printed);
    }
}

// A peer's word, whatever it holds, cannot drive the terminal: control
// bytes are shown as cat -v shows them, Big5 characters go as they are,
// even those whose lead byte is a C1 control's value.
TEST(ConsolePrintReceivedWord, ShowsControlBytesAsCatVDoesAndBig5CharactersAsTheyAre)
{
    // The list does not own its numbers. Aggregate initialization keeps them alive as long as the
    // cases array; a Case built through a constructor or copied out of the array would not.
    struct Case {
        const char* name;
        std::initializer_list<unsigned> bytes;
        std::string shown;
    };
    // A control byte is shown as ^ and the byte with bit 0x40 flipped: 0x1B gives ^[ and 0x7F
    // gives ^?. From 0x80 to 0x9F, M- comes first and the byte less 0x80 follows, so a lone 0x9B
    // is M-^[. The literal "\xA4\x5B" "2J" is split because a 2 right after \x5B would be read as
    // part of the escape.
    const Case cases[] = {
        {"erase the screen", {0x1B, '[', '2', 'J'}, "^[[2J"},
        {"set the window title", {0x1B, ']', '0', ';', 't', 'i', 't', 'l', 'e', 0x07}, "^[]0;title^G"},
        {"line feed, carriage return and tab", {'a', '\n', '\r', '\t', 'b'}, "a^J^M^Ib"},
        {"the first and last C0 controls, and delete", {0x01, 0x1F, 0x7F}, "^A^_^?"},
        {"a lone single-byte CSI", {0x9B}, "M-^["},
        {"the first and last C1 controls", {0x80, 0x9F}, "M-^@M-^_"},
        {"a Big5 character led by 0x9B", {0x9B, 0xA1, 0x9B, 0x40}, "\x9B\xA1\x9B\x40"},
        {"a Big5 character whose trail byte is a bracket", {0xA4, 0x5B, '2', 'J'}, "\xA4\x5B" "2J"},
        {"a lead byte before a control is none", {0x9B, 0x1B, '[', 'J'}, "M-^[^[[J"},
        {"a lead byte at the end is none", {'a', 0x9B}, "aM-^["},
        {"a pair taken, then a lead byte with no trail", {0xA4, 0xA4, 0x9B, 0x9B}, "\xA4\xA4M-^[M-^["},
        {"a lead byte with no trail after it is written as it came", {0xA4, 0x9B}, "\xA4M-^["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload;
        for (unsigned b : c.bytes) {
            // One unit for each byte, high byte zero: the four bytes of "erase the screen" and the
            // zero unit make a payload of ten bytes.
            payload += Units({b});
        }
        payload += Units({0});
        ScopedConsole console("");
        ConsolePrintReceivedWord("[%S]", reinterpret_cast<const BYTE*>(payload.data()),
                                 static_cast<DWORD>(payload.size()));
        EXPECT_EQ(console.Output(), "[" + c.shown + "]");
    }
}

TEST(ConsolePrintReceivedWord, TheProgramsFormatsFramedTheWordAndNothingIsDecoded)
{
    // Five units, so the size given below is 10.
    const std::string big5Word = Units({0xA4, 0xA4, 0xA4, 0xE5, 0});
    ScopedConsole console("");
    ConsolePrintReceivedWord(ServerText::receivedWord, reinterpret_cast<const BYTE*>(big5Word.data()), 10);
    // A null pointer goes with size 0 and prints as an empty word.
    ConsolePrintReceivedWord(ClientText::receivedWord, nullptr, 0);
    // The format's own %% has to come out as a single percent sign, as with printf.
    ConsolePrintReceivedWord("100%% [%S]", reinterpret_cast<const BYTE*>(big5Word.data()), 10);
    // "\n接收到的訊息為:  " and "\n接收到的訊息:  " in Big5.
    EXPECT_EQ(console.Output(), "\n\xB1\xB5\xA6\xAC\xA8\xEC\xAA\xBA\xB0\x54\xAE\xA7\xAC\xB0:  \xA4\xA4\xA4\xE5\n"
                                "\n\xB1\xB5\xA6\xAC\xA8\xEC\xAA\xBA\xB0\x54\xAE\xA7:  \n"
                                "100% [\xA4\xA4\xA4\xE5]"s);
}

TEST(ConsolePrint, FormatsAsPrintfDoes)
{
    ScopedConsole console("");
    ConsolePrint("%s:  0x%X\n", "a", 0x8000FFFFu);
    // The case of the hex digits follows the format, and a negative HRESULT shows as its eight
    // digits without a sign.
    ConsolePrintResult("lower:  0x%x\n", static_cast<HRESULT>(0x8000FFFFu));
    ConsolePrintResult(ServerText::hostFailed, static_cast<HRESULT>(0x8015000Au));
    ConsolePrint("%s", ClientText::menu);
    EXPECT_EQ(console.Output(), "a:  0x8000FFFF\n"
                                "lower:  0x8000ffff\n"
                                "\xA5\xBB\xBE\xF7\xA6\x57\xBA\xD9\xA5\xA2\xAE\xC4:  0x8015000A\n"s
                                    + ClientText::menu);
}

TEST(ConsolePrint, HandsOnEachTextInOnePieceHoweverLong)
{
    // A sink is a plain function and a context pointer, so Take is static and finds its object
    // through the context. It copies the text by its size, since the pointer is only used during
    // the call.
    struct Pieces {
        std::vector<std::string> texts;
        static void Take(void* context, const char* text, std::size_t size)
        {
            static_cast<Pieces*>(context)->texts.emplace_back(text, size);
        }
    } pieces;
    // The sink points at a local, so the previous one must be back in place before the test
    // returns. Nothing in between may leave the test early.
    const ConsoleSink previous = ReplaceConsoleSink({Pieces::Take, &pieces});
    const std::string longWord(10000, 'w');
    ConsolePrint("<%s>%d\n", longWord.c_str(), 7);
    ConsolePrint("short\n");
    const std::string payload = Units({'a', 0});
    ConsolePrintReceivedWord("\n[%S]\n", reinterpret_cast<const BYTE*>(payload.data()), 4);
    ReplaceConsoleSink(previous);

    // The first text is 10004 bytes long. Comparing the list, not the joined text, is what shows a
    // text handed on in two parts.
    const std::vector<std::string> expected = {"<" + longWord + ">7\n", "short\n", "\n[a]\n"};
    EXPECT_EQ(pieces.texts, expected);
}

}  // namespace
