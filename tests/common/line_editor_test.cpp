// The line editor without a terminal: keys in, the bytes a terminal is sent
// and the lines handed over out. Each case says both, since the screen and
// the bytes must agree; a small terminal below checks that they do for
// long runs of random keys.
#include "line_editor.h"

#include <chat_test_support/escaped.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using chat_test::Escaped;

const std::string zao = "\xA6\xAD";  // 早
const std::string an = "\xA6\x77";   // 安: its trail byte is ASCII 'w'
// Without a count, ESC [ J erases from the cursor to the end of the screen, so it also takes away
// the rows a wrapped line covers below.
const std::string clear = "\x1B[J";

// The count is written even when it is 1, and the cases compare exact bytes: Left(1) is ESC [ 1 D,
// not the shorter ESC [ D that an arrow key sends.
std::string Csi(int count, char final)
{
    return "\x1B[" + std::to_string(count) + final;
}

std::string Left(int n)
{
    return Csi(n, 'D');
}

std::string Right(int n)
{
    return Csi(n, 'C');
}

// Something that happens to the editor: keys typed, a text printed by the program in the middle of
// typing, or a return after a stop, which carries no bytes.
struct Step {
    enum Kind { Keys, Text, Stop } kind = Keys;
    std::string bytes;
};

Step Keys(std::string bytes)
{
    return {Step::Keys, std::move(bytes)};
}

Step Text(std::string bytes)
{
    return {Step::Text, std::move(bytes)};
}

const Step stop = {Step::Stop, {}};

// The screen gathers the editor's output and the printed texts in the order they were sent. A
// handed line keeps its line feed, so "ab" without one was handed over by Ctrl+D.
struct Outcome {
    std::string screen;
    std::vector<std::string> handed;  // "<end>" for the end of input
};

// Runs all steps through one editor, so lines typed in an earlier step are there for Up in a later
// one.
Outcome Edit(const std::vector<Step>& steps, LineEditorScreen screen = {}, LineEditorKeys keys = {})
{
    LineEditor editor;
    editor.Configure(keys, screen);
    editor.Begin();
    Outcome out;
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Keys:
            // A step may hold several lines, so the end is checked after each byte and typing goes
            // on with the next byte.
            for (char c : step.bytes) {
                const LineEnd end = editor.Feed(static_cast<BYTE>(c), out.screen);
                if (end != LineEnd::None) {
                    // The line is read before Begin starts the next one.
                    out.handed.push_back(end == LineEnd::EndOfInput ? "<end>" : editor.Handed());
                    editor.Begin();
                }
            }
            break;
        case Step::Text:
            // The order matters: BeforeText takes the cursor past the end of the line, then the
            // text goes out, then AfterText is told the same bytes and shows the line again if it
            // must.
            editor.BeforeText(out.screen);
            out.screen += step.bytes;
            editor.AfterText(step.bytes, out.screen);
            break;
        case Step::Stop:
            editor.Resume(out.screen);
            break;
        }
    }
    return out;
}

// The size comes last with defaults, so only the cases about wrapping and scrolling need to give
// it.
struct EditCase {
    const char* name;
    std::vector<Step> steps;
    std::string screen;
    std::vector<std::string> handed;
    int columns = 80;
    int rows = 24;
};

// To read a screen: in zao + "a", two Lefts move 1 and 2 columns and Right moves 2 back; typing b
// then clears, writes "ba" and goes back 1, and Enter goes right 1 before its line feed. On 10
// columns by 2 rows the 20th letter only rings the bell, as the cursor after it would need a third
// row. Literals such as "\x15" "c" are split because a hex digit would otherwise join the escape.
const EditCase editCases[] = {
    {"typing at the end echoes each byte as the kernel does", {Keys("ab" + zao + "\n")}, "ab" + zao + "\n",
     {"ab" + zao + "\n"}},
    {"Backspace erases a whole Big5 character, two columns", {Keys(zao + an + "\x7F\n")},
     zao + an + Left(2) + clear + "\n", {zao + "\n"}},
    {"^H erases too, one byte and one column of ASCII", {Keys("ab" + zao + "\b\b\n")},
     "ab" + zao + Left(2) + clear + Left(1) + clear + "\n", {"a\n"}},
    {"Backspace on an empty line does nothing", {Keys("\x7Fx\n")}, "x\n", {"x\n"}},
    {"Ctrl+U erases the line", {Keys("ab" + zao + "\x15" "c\n")}, "ab" + zao + Left(4) + clear + "c\n", {"c\n"}},
    {"Ctrl+W erases the blanks before the cursor and the word before them, Big5 included",
     {Keys("one " + zao + an + "  \x17x\n")}, "one " + zao + an + "  " + Left(6) + clear + "x\n", {"one x\n"}},
    {"Left and Right step over whole characters; inserting redraws from there",
     {Keys(zao + "a\x1B[D\x1B[D\x1B[C" "b\n")},
     zao + "a" + Left(1) + Left(2) + Right(2) + clear + "ba" + Left(1) + Right(1) + "\n", {zao + "ba\n"}},
    {"Ctrl+A and Ctrl+E go to the start and the end", {Keys("bc\x01" "a\x05" "d\n")},
     "bc" + Left(2) + clear + "abc" + Left(2) + Right(2) + "d\n", {"abcd\n"}},
    {"Delete erases the character under the cursor", {Keys("ab" + zao + "\x01\x1B[3~\n")},
     "ab" + zao + Left(4) + clear + "b" + zao + Left(3) + Right(3) + "\n", {"b" + zao + "\n"}},
    {"unknown sequences and Alt with a key are ignored whole",
     {Keys("a\x1B[1;5C" "b\x1B[5~\x1Bx" "c\x1B[200~" "d\x1BOZ\n")}, "abcd\n", {"abcd\n"}},
    {"an Escape before a control byte is dropped alone", {Keys("ab\x1B\n")}, "ab\n", {"ab\n"}},
    {"a sequence cut short leaves the byte that cut it as typed", {Keys("a\x1B[\n")}, "a\n", {"a\n"}},
    {"Ctrl+D on an empty line ends the input, showing nothing", {Keys("\x04")}, "", {"<end>"}},
    {"Ctrl+D after something hands it over without a line feed; the next line goes on after it",
     {Keys("ab\x04" "cd\x01X\n")}, "abcd" + Left(2) + clear + "Xcd" + Left(2) + Right(2) + "\n", {"ab", "Xcd\n"}},
    {"Ctrl+V takes the next byte as it is, shown as ^X", {Keys("\x16\x04\x16\x1B\x16\x7F\n")}, "^D^[^?\n",
     {"\x04\x1B\x7F\n"}},
    {"other control bytes go in as the kernel puts them", {Keys("a\x02\n")}, "a^B\n", {"a\x02\n"}},
    {"a byte of 0x80 or more that is no whole character is a byte of its own, shown as ?",
     {Keys("\xA4 \x80\xFF\xA4\n")}, "? ???\n", {"\xA4 \x80\xFF\xA4\n"}},
    {"a tab shows as the blanks to the next tab stop", {Keys("a\tb\n")}, "a       b\n", {"a\tb\n"}},
    {"Up and Down go through the lines typed before, back to the line being typed",
     {Keys("one\ntwo\ndr\x1B[A\x1B[A\x1B[A\x1B[B\x1B[B\n")},
     "one\ntwo\ndr" + Left(2) + clear + "two" + Left(3) + clear + "one" + Left(3) + clear + "two" + Left(3) + clear +
         "dr\n",
     {"one\n", "two\n", "dr\n"}},
    {"a line typed twice in a row is remembered once", {Keys("a\na\n\x1BOA\x1BOA\n")}, "a\na\n" + clear + "a\n",
     {"a\n", "a\n", "a\n"}},
    {"a word arriving while one types at the end adds no byte of its own",
     {Keys("wor"), Text("\nhi\n"), Keys("ld\n")}, "wor\nhi\nld\n", {"world\n"}},
    {"erasing into what was typed before a word arrived shows the whole line again",
     {Keys("wo"), Text("\nhi\n"), Keys("r\x7F\x7F\n")}, "wo\nhi\nr" + Left(1) + clear + clear + "w\n", {"w\n"}},
    {"a word arriving while the cursor is inside the line goes after it; the line is shown again",
     {Keys("ab\x1B[D"), Text("\nhi\n"), Keys("x\n")},
     "ab" + Left(1) + Right(1) + "\nhi\n" + clear + "ab" + Left(1) + clear + "xb" + Left(1) + Right(1) + "\n",
     {"axb\n"}},
    {"Ctrl+R shows the line again on a row of its own", {Keys("ab\x12" "c\n")}, "ab^R\n" + clear + "abc\n",
     {"abc\n"}},
    {"after a stop the line is shown again on a row of its own", {Keys("ab"), stop, Keys("c\n")},
     "ab\r\n" + clear + "abc\n", {"abc\n"}},
    {"a line wraps as the terminal wraps it, and the cursor moves across rows",
     {Keys("abcdefghijk\x01\x05\n")}, "abcdefghijk\x1B[1A\r\r\n" + Right(1) + "\n", {"abcdefghijk\n"}, 10},
    {"a double-byte character that does not fit goes whole to the next row, and back",
     {Keys("abcdefghi" + zao + "\x7F\n")}, "abcdefghi" + zao + "\x1B[1A\r" + Right(9) + clear + "\n",
     {"abcdefghi\n"}, 10},
    {"Backspace right after the last column", {Keys("abcdefghij\x7F\n")}, "abcdefghij\r" + Right(9) + clear + "\n",
     {"abcdefghi\n"}, 10},
    {"the line stops where the screen would have to scroll it", {Keys(std::string(20, 'a') + "\n")},
     std::string(19, 'a') + "\a\n", {std::string(19, 'a') + "\n"}, 10, 2},
};

TEST(LineEditor, KeysShowOnTheScreenAndHandOverTheLine)
{
    for (const EditCase& c : editCases) {
        SCOPED_TRACE(c.name);
        LineEditorScreen screen;
        screen.columns = c.columns;
        screen.rows = c.rows;
        const Outcome out = Edit(c.steps, screen);
        // Both sides are escaped so that a failure shows the control bytes instead of sending them
        // to the terminal.
        EXPECT_EQ(Escaped(out.screen), Escaped(c.screen));
        EXPECT_EQ(out.handed, c.handed);
    }
}

// The result tells which key failed: with Home ignored the line would be "bcad", with End ignored
// "adbc".
TEST(LineEditor, EverySequenceTerminalsSendForHomeAndEnd)
{
    for (const char* home : {"\x1B[H", "\x1B[1~", "\x1B[7~", "\x1BOH"}) {
        for (const char* end : {"\x1B[F", "\x1B[4~", "\x1B[8~", "\x1BOF"}) {
            SCOPED_TRACE(Escaped(home) + " " + Escaped(end));
            const Outcome out = Edit({Keys(std::string("bc") + home + "a" + end + "d\n")});
            EXPECT_EQ(out.handed, std::vector<std::string>{"abcd\n"});
        }
    }
}

TEST(LineEditor, TheTerminalsOwnEditingCharactersWorkAsWell)
{
    LineEditorKeys keys;
    keys.erase = '#';
    keys.kill = '@';
    keys.wordErase = 0x18;
    keys.endOfFile = 0x1A;
    // '#' takes the b, '@' takes "xy", and 0x18 takes the q but leaves the blank before it. The
    // first 0x1A hands over "s"; the second finds an empty line and ends the input.
    const Outcome out = Edit({Keys("ab#\n" "xy@z\n" "p q\x18r\n" "s\x1A\x1A")}, {}, keys);
    EXPECT_EQ(out.handed, (std::vector<std::string>{"a\n", "z\n", "p r\n", "s", "<end>"}));
}

TEST(LineEditor, WithoutEchoNothingIsShownButTheLineIsEditedAlike)
{
    LineEditorScreen quiet;
    quiet.echo = false;
    // After the erase the line is x and zao. Left and Ctrl+A move to its start without showing
    // anything, and y goes in before the x. The printed text is all the screen gets.
    const Outcome out = Edit({Keys("x"), Text("\nhi\n"), Keys(zao + an + "\x7F\x1B[D\x01y\n")}, quiet);
    EXPECT_EQ(out.screen, "\nhi\n");
    EXPECT_EQ(out.handed, std::vector<std::string>{"yx" + zao + "\n"});

    // With echo off, this setting lets the line feed of Enter through and nothing else.
    quiet.echoNewline = true;
    EXPECT_EQ(Edit({Keys("ab\n")}, quiet).screen, "\n");
}

TEST(LineEditor, HoldsALineAsLongAsTheKernelDoesAndAHundredLinesBack)
{
    LineEditorScreen quiet;
    quiet.echo = false;
    // One byte more than fits: the extra x is dropped, while Enter is still taken and its line
    // feed comes on top of the limit.
    const Outcome full = Edit({Keys(std::string(LineEditor::maxLineBytes + 1, 'x') + "\n")}, quiet);
    EXPECT_EQ(full.handed, std::vector<std::string>{std::string(LineEditor::maxLineBytes, 'x') + "\n"});

    std::string typed;
    // The loop includes its bound, so one line more than the history holds is typed and "0" falls
    // out.
    for (std::size_t i = 0; i <= LineEditor::historyLines; ++i) {
        typed += std::to_string(i) + "\n";
    }
    // There is also one Up more than there are lines kept; the last finds nothing older and must
    // stay on "1".
    for (std::size_t i = 0; i <= LineEditor::historyLines; ++i) {
        typed += "\x1B[A";
    }
    const Outcome recalled = Edit({Keys(typed + "\n")}, quiet);
    EXPECT_EQ(recalled.handed.back(), "1\n") << "the oldest line kept is the second typed";
}

// A terminal as the editor takes it to be: it wraps at its right margin
// with the wrap left pending on the last column, puts a double-byte
// character that does not fit whole on the next row, writes a line feed as
// CR LF, and grows downwards as far as needed. Anything it does not know
// fails the test.
class Terminal {
public:
    explicit Terminal(int columns) : columns_(columns) {}

    // The ASSERTs in here and in the methods it calls only return from the method they stand in,
    // so a caller has to look at HasFailure to stop.
    void Write(std::string_view bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == 0x1B) {
                // A sequence has to arrive whole in one call; nothing is carried over to the next.
                ASSERT_LT(i + 2, bytes.size());
                ASSERT_EQ(bytes[i + 1], '[');
                std::size_t at = i + 2;
                int count = 0;
                bool given = false;
                while (bytes[at] >= '0' && bytes[at] <= '9') {
                    count = count * 10 + (bytes[at++] - '0');
                    given = true;
                }
                // A missing count means 1, as in ESC [ J; Sequence ignores the count for J.
                Sequence(bytes[at], given ? count : 1);
                // Leaves i on the final byte; the loop's own step goes past it.
                i = at;
            } else if (c == '\r') {
                col_ = 0;
                pending_ = false;
            } else if (c == '\n') {
                ++row_;
                col_ = 0;
                pending_ = false;
            } else if (c == '\a') {
            } else if (c >= 0x81 && c <= 0xFE) {
                // Both halves of a double-byte character must come in the same call, as the pair
                // is stored as one cell's bytes.
                ASSERT_LT(i + 1, bytes.size());
                Put(std::string(bytes.substr(i, 2)), 2);
                ++i;
            } else {
                // The editor has to show other bytes as something printable, such as ^B or ?, so
                // one that comes through raw is a failure.
                ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << static_cast<int>(c);
                Put(std::string(1, static_cast<char>(c)), 1);
            }
        }
    }

    // Where the next character goes: after a pending wrap, the next row.
    int Row() const { return pending_ ? row_ + 1 : row_; }
    // Row and Column belong together: after ten letters on ten columns col_ is 9 with the wrap
    // pending, and the next character goes to column 0 of the row below.
    int Column() const { return pending_ ? 0 : col_; }

    // What the rows from (row, col) on show, read in order: nullopt when a
    // cell left blank is followed by something, except the last column a
    // double-byte character wrapped away from.
    std::optional<std::string> ShownFrom(int row, int col) const
    {
        std::string shown;
        bool blank = false;
        for (int r = row; r < static_cast<int>(cells_.size()); ++r) {
            // Only the first row starts at col; a wrapped line goes on from column 0.
            for (int c = r == row ? col : 0; c < columns_; ++c) {
                const Cell& cell = At(r, c);
                // The character's bytes are in its first half, so the second half adds nothing and
                // is not a gap.
                if (cell.second) {
                    continue;
                }
                if (cell.first.empty()) {
                    // On 7 columns, six letters and then zao leave the seventh cell empty and put
                    // zao at the start of the next row. That cell is part of the wrapping, not a
                    // gap.
                    const bool wrappedAway = c == columns_ - 1 && r + 1 < static_cast<int>(cells_.size()) &&
                                             At(r + 1, 0).first.size() == 2;
                    blank = blank || !wrappedAway;
                    continue;
                }
                // Blank cells count only once something follows them, so the empty end of the last
                // row is no gap.
                if (blank) {
                    return std::nullopt;
                }
                shown += cell.first;
            }
        }
        return shown;
    }

private:
    using Cell = std::pair<std::string, bool>;  // its bytes; whether it is a wide character's second half

    // Reads without adding rows: one below the last row written gives a shared empty cell. The
    // column must be in range.
    const Cell& At(int row, int col) const
    {
        static const Cell none;
        if (row >= static_cast<int>(cells_.size())) {
            return none;
        }
        return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
    }

    // Adds empty rows until the wanted one exists, so a line feed can move down without touching
    // the cells.
    Cell& Mutable(int row, int col)
    {
        while (row >= static_cast<int>(cells_.size())) {
            cells_.emplace_back(static_cast<std::size_t>(columns_));
        }
        return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
    }

    // Writing over half of a wide character blanks the other half.
    void Clear(int row, int col)
    {
        // Both neighbours are in the row this call has made sure of, so the reference stays valid
        // while they are changed.
        Cell& cell = Mutable(row, col);
        if (cell.second && col > 0) {
            Mutable(row, col - 1) = {};
        } else if (cell.first.size() == 2 && col + 1 < columns_) {
            Mutable(row, col + 1) = {};
        }
        cell = {};
    }

    void Put(std::string bytes, int width)
    {
        // Either the last column was filled before, or a wide character meets one free column: at
        // column 9 of 10, 9 + 2 is over 10 and it goes to the next row.
        if (pending_ || col_ + width > columns_) {
            ++row_;
            col_ = 0;
            pending_ = false;
        }
        // Clears all cells first, since the new character may cover half of an old wide one on
        // either side.
        for (int i = 0; i < width; ++i) {
            Clear(row_, col_ + i);
        }
        Mutable(row_, col_) = {std::move(bytes), false};
        if (width == 2) {
            Mutable(row_, col_ + 1) = {std::string(), true};
        }
        col_ += width;
        // The cursor stays on the last column with the wrap pending; the row changes only when
        // another character comes. A line feed in between thus moves down one row, not two.
        if (col_ == columns_) {
            col_ = columns_ - 1;
            pending_ = true;
        }
    }

    void Sequence(char final, int count)
    {
        // A sequence drops a pending wrap and counts from the last column. After ten letters on
        // ten columns, Left(1) goes to column 8, where the editor must not take the cursor to be
        // on the next row.
        pending_ = false;
        switch (final) {
        case 'A':
            ASSERT_GE(row_ - count, 0) << "moved above the first row";
            row_ -= count;
            break;
        case 'C':
            // Sideways moves stop at the margins and never change the row, so a cursor moved
            // across a wrap needs a row move as well.
            col_ = std::min(col_ + count, columns_ - 1);
            break;
        case 'D':
            col_ = std::max(col_ - count, 0);
            break;
        case 'J':
            // Blanks the rest of this row from the cursor on, then drops all the rows below it.
            for (int c = col_; c < columns_; ++c) {
                Clear(row_, c);
            }
            if (row_ + 1 < static_cast<int>(cells_.size())) {
                cells_.resize(static_cast<std::size_t>(row_ + 1));
            }
            break;
        default:
            FAIL() << "sequence " << final;
        }
    }

    int columns_;
    // May hold fewer rows than row_ reaches, as rows are added when they are written to or
    // cleared.
    std::vector<std::vector<Cell>> cells_;
    int row_ = 0;
    int col_ = 0;
    // While this is set, col_ is still the last column; Row and Column give the place the next
    // character will take.
    bool pending_ = false;
};

// After each key of a long random run, a copy of the editor types one more
// character, Ctrl+A and Enter: what the terminal then shows from where the
// line is shown (its start, or the end of the last word printed while it
// was typed) must be the line handed over, byte for byte, with nothing left
// beside it. A cursor shown in the wrong place would put that character, or
// a redraw, in the wrong cells.
TEST(LineEditor, TheScreenShowsTheLineThroughRandomEditing)
{
    // Never typed: when this entry is picked, the loop prints a text around the editor instead.
    const std::string printed = "<a word printed>";
    const std::vector<std::string> keys = {"a", "b", " ", zao, an, "\x7F", "\b", "\x15", "\x17", "\x1B[D", "\x1B[C",
        "\x1B[H", "\x1B[F", "\x01", "\x05", "\x1B[3~", "\x1B[1;5C", "\x1BOD", "\x1B[A", "\x1B[B", "\n", "\x04",
        printed};
    // One weight for each key, in the same order; a key added above needs its weight at the same
    // place. They sum to 53, so the printed word comes about once in 53 steps.
    const std::vector<int> weights = {6, 6, 3, 6, 6, 3, 2, 1, 1, 3, 3, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1};
    // On 7 columns three wide characters leave one column free, so the fourth wraps early; on 10
    // columns five of them fill the row exactly.
    for (int columns : {7, 10, 80}) {
        SCOPED_TRACE("columns " + std::to_string(columns));
        // The seed is fixed for each width, so a failing run can be repeated.
        std::mt19937 random(static_cast<unsigned>(columns));
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        LineEditorScreen screen;
        screen.columns = columns;
        LineEditor editor;
        editor.Configure({}, screen);
        editor.Begin();
        Terminal terminal(columns);
        int shownRow = 0;
        int shownCol = 0;
        std::string typed;
        // HasFailure also catches a failed ASSERT inside Terminal, which does not leave this test
        // by itself.
        for (int step = 0; step < 1500 && !HasFailure(); ++step) {
            const std::string& key = keys[pick(random)];
            std::string shown;
            LineEnd end = LineEnd::None;
            if (key == printed) {
                // Half of them end without a line feed, as a text may.
                const std::string text = step % 2 == 0 ? "\nhi " + zao + "\n" : "\nhey";
                editor.BeforeText(shown);
                shown += text;
                // The text goes to the terminal before AfterText runs, so the position read next
                // is where the line is shown again. Clearing shown keeps the same bytes from being
                // written twice below.
                terminal.Write(shown);
                shown.clear();
                shownRow = terminal.Row();
                shownCol = terminal.Column();
                editor.AfterText(text, shown);
            } else {
                for (char c : key) {
                    // Keeping only the last byte's result is enough, as the keys that end a line
                    // here are single bytes.
                    end = editor.Feed(static_cast<BYTE>(c), shown);
                }
            }
            terminal.Write(shown);
            // Each key of the line so far and what it showed, for a failure.
            typed += Escaped(key) + " -> " + Escaped(shown) + "\n";
            // After Ctrl+D there may be no line feed, so the next line can start in the middle of
            // a row; its start is read from the terminal, not taken to be column 0.
            if (end != LineEnd::None) {
                editor.Begin();
                shownRow = terminal.Row();
                shownCol = terminal.Column();
                typed.clear();
                continue;
            }
            // The check types into copies, so the run itself goes on from the state before it.
            LineEditor finished = editor;
            Terminal after = terminal;
            std::string more;
            // Z shows where the cursor really is, Ctrl+A makes the editor move across the whole
            // line before it, and Enter moves to the end and hands the line over.
            for (char c : std::string("Z\x01\n")) {
                finished.Feed(static_cast<BYTE>(c), more);
            }
            after.Write(more);
            const std::optional<std::string> line = after.ShownFrom(shownRow, shownCol);
            ASSERT_TRUE(line.has_value()) << "a gap in the line, after\n" << typed << "Z ^A Enter -> " << Escaped(more);
            // The line feed of Enter is not in any cell, so it is added before comparing with the
            // line handed over.
            ASSERT_EQ(Escaped(*line + "\n"), Escaped(finished.Handed()))
                << "after\n" << typed << "Z ^A Enter -> " << Escaped(more);
        }
    }
}

}  // namespace
