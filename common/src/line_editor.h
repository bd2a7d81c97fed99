// Editing a line typed at a terminal, with Big5 characters kept whole: what
// each typed byte does to the line and what the screen must show for it.
// What it hands over is what the kernel's canonical mode hands a reader: the
// line and its line feed at Enter, the line alone at Ctrl+D after something,
// nothing at Ctrl+D on an empty line. No terminal here: the caller reads the
// bytes and writes the screen's bytes (terminal_line_input.cpp).
//
// The screen is an ECMA-48 terminal that wraps at its right margin, puts a
// double-byte character whole on the next row when it does not fit, and
// turns a written line feed into CR LF. Typing at the end of the line echoes
// exactly what the kernel would; anything else redraws from the first
// character that changed.
#pragma once

#include <windows.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// The terminal's own editing characters (its c_cc), on top of the fixed
// ones (0x7F and ^H, ^U, ^W, ^D, ^V, ^R); 0 for none.
struct LineEditorKeys {
    BYTE erase = 0;
    BYTE kill = 0;
    BYTE wordErase = 0;
    BYTE endOfFile = 0;
    BYTE literalNext = 0;
    BYTE reprint = 0;
};

struct LineEditorScreen {
    int columns = 80;
    int rows = 24;
    bool echo = true;          // the line is shown as it is typed
    bool echoNewline = false;  // without echo, Enter still shows its line feed
};

enum class LineEnd {
    None,        // still editing
    Line,        // Enter: Handed() is the line and its line feed
    Piece,       // Ctrl+D after something: Handed() is the line alone
    EndOfInput,  // Ctrl+D on an empty line
};

class LineEditor {
public:
    // The kernel's canonical line holds as much.
    static constexpr std::size_t maxLineBytes = 4095;
    static constexpr std::size_t historyLines = 100;

    void Configure(const LineEditorKeys& keys, const LineEditorScreen& screen);

    // A line starts where the terminal's cursor is now.
    void Begin();
    // One typed byte; what the screen must show for it is appended to
    // `screen`. Once it returns other than None the line is over until the
    // next Begin.
    LineEnd Feed(BYTE byte, std::string& screen);
    const std::string& Handed() const { return handed_; }
    bool Editing() const { return editing_; }
    // The input ended while a line was being typed: it is dropped.
    void Abandon() { editing_ = false; }

    // Around a text someone else writes to the same terminal. Before it the
    // cursor goes to the end of the line, so the text never cuts into it;
    // after it typing goes on where the text ended, and the part typed
    // before it stays above (a key that needs that part shows the whole line
    // again there).
    void BeforeText(std::string& screen);
    void AfterText(std::string_view text, std::string& screen);

    // The terminal changed size.
    void Resize(int columns, int rows, std::string& screen);
    // Back after a stop: the line is shown again on a row of its own.
    void Resume(std::string& screen);

private:
    struct Char {
        BYTE bytes[2];
        BYTE size;
        bool operator==(const Char&) const = default;
    };
    using Line = std::vector<Char>;

    // A place on the screen: the row counted from the one the shown part
    // starts on, and the column; a column equal to the width means the
    // terminal's cursor sits on the last column with the wrap still to come.
    struct Pos {
        int row;
        int col;
        bool operator==(const Pos&) const = default;
    };

    enum class Escape { None, Start, Csi, Ss3 };

    LineEnd Key(BYTE byte, std::string& out);
    void KeyOfSequence(BYTE final, int parameter, std::string& out);

    void Insert(Char c, std::string& out);
    void EraseBefore(std::string& out);
    void EraseAt(std::string& out);
    void EraseWord(std::string& out);
    void Kill(std::string& out);
    void MoveCursor(std::size_t to, std::string& out);
    void Recall(int step, std::string& out);
    void Hand();
    LineEnd Enter(std::string& out);
    LineEnd EndOfFile(std::string& out);
    void Reprint(std::string& out);

    bool Fits(Char c) const;
    Pos Place(const Char& c, Pos& at, std::string* out) const;
    Pos PositionBefore(std::size_t index) const;
    Pos CursorPosition(std::size_t index) const;
    void MoveTo(Pos target, bool mayStayPending, std::string& out);
    void Redraw(std::size_t from, std::string& out);
    void DrawAfresh(std::string& out);
    int ColumnAfter(int col, std::string_view text) const;
    std::string& Screen(std::string& screen) { return echo_ ? screen : scratch_; }

    LineEditorKeys keys_;
    int columns_ = 80;
    int rows_ = 24;
    bool echo_ = true;
    bool echoNewline_ = false;

    bool editing_ = false;
    Line line_;
    std::size_t cursor_ = 0;
    // The characters from here on are shown from origin_; those before it
    // were shown above a text that came in between.
    std::size_t shownFrom_ = 0;
    Pos origin_{0, 0};
    Pos cursorShown_{0, 0};  // where the terminal's cursor is
    int column_ = 0;         // the terminal's column between lines

    Escape escape_ = Escape::None;
    int parameter_ = 0;
    bool plainSequence_ = true;  // one parameter at most, no intermediates
    int lead_ = -1;              // a Big5 lead byte waiting for its trail
    bool literal_ = false;       // the next byte goes in as it is

    std::deque<Line> history_;
    std::size_t recalled_ = 0;  // how far back in history_; 0: the line typed
    Line draft_;

    std::string handed_;
    std::string scratch_;
};
