#include "line_editor.h"

#include <algorithm>

namespace {

constexpr BYTE escapeByte = 0x1B;
constexpr BYTE backspace = 0x08;
constexpr BYTE deleteByte = 0x7F;
constexpr BYTE ctrlA = 0x01;
constexpr BYTE ctrlD = 0x04;
constexpr BYTE ctrlE = 0x05;
constexpr BYTE ctrlR = 0x12;
constexpr BYTE ctrlU = 0x15;
constexpr BYTE ctrlV = 0x16;
constexpr BYTE ctrlW = 0x17;

bool IsLead(BYTE b)
{
    return b >= 0x81 && b <= 0xFE;
}

bool IsTrail(BYTE b)
{
    return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
}

// The input rules' white space, which also bounds a word for Ctrl+W.
bool IsSpace(BYTE b)
{
    return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}

bool Is(BYTE byte, BYTE fixed, BYTE terminals)
{
    return byte == fixed || (terminals != 0 && byte == terminals);
}

void AppendSequence(std::string& out, int count, char final)
{
    out += "\x1B[";
    out += std::to_string(count);
    out += final;
}

}  // namespace

void LineEditor::Configure(const LineEditorKeys& keys, const LineEditorScreen& screen)
{
    keys_ = keys;
    columns_ = std::max(screen.columns, 2);
    rows_ = std::max(screen.rows, 1);
    echo_ = screen.echo;
    echoNewline_ = screen.echoNewline;
}

void LineEditor::Begin()
{
    editing_ = true;
    line_.clear();
    cursor_ = 0;
    shownFrom_ = 0;
    origin_ = {0, column_};
    cursorShown_ = origin_;
    escape_ = Escape::None;
    lead_ = -1;
    literal_ = false;
    recalled_ = 0;
}

LineEnd LineEditor::Feed(BYTE byte, std::string& screen)
{
    handed_.clear();
    if (!editing_) {
        return LineEnd::None;
    }
    std::string& out = Screen(screen);
    const LineEnd end = Key(byte, out);
    if (!echo_ && end == LineEnd::Line && echoNewline_) {
        screen += '\n';
    }
    scratch_.clear();
    return end;
}

LineEnd LineEditor::Key(BYTE byte, std::string& out)
{
    if (literal_) {
        literal_ = false;
        Insert({{byte, 0}, 1}, out);
        return LineEnd::None;
    }
    if (lead_ >= 0) {
        const BYTE lead = static_cast<BYTE>(lead_);
        lead_ = -1;
        if (IsTrail(byte)) {
            Insert({{lead, byte}, 2}, out);
            return LineEnd::None;
        }
        // A lead byte without its trail is a byte of its own.
        Insert({{lead, 0}, 1}, out);
    }
    switch (escape_) {
    case Escape::None:
        break;
    case Escape::Start:
        escape_ = Escape::None;
        if (byte == '[' || byte == 'O') {
            escape_ = byte == '[' ? Escape::Csi : Escape::Ss3;
            parameter_ = 0;
            plainSequence_ = true;
            return LineEnd::None;
        }
        // Escape and a printable key (Alt with it) mean nothing here; the
        // Escape key alone before any other byte is dropped.
        if (byte >= 0x20 && byte < 0x7F) {
            return LineEnd::None;
        }
        break;
    case Escape::Csi:
        if (byte >= '0' && byte <= '9') {
            parameter_ = std::min(parameter_ * 10 + (byte - '0'), 10000);
            return LineEnd::None;
        }
        if ((byte >= 0x3A && byte <= 0x3F) || (byte >= 0x20 && byte <= 0x2F)) {
            plainSequence_ = false;
            return LineEnd::None;
        }
        escape_ = Escape::None;
        if (byte >= 0x40 && byte <= 0x7E) {
            if (plainSequence_) {
                KeyOfSequence(byte, parameter_, out);
            }
            return LineEnd::None;
        }
        // Anything else cuts the sequence short and counts as itself.
        break;
    case Escape::Ss3:
        escape_ = Escape::None;
        if (byte >= 0x40 && byte <= 0x7E) {
            KeyOfSequence(byte, 0, out);
            return LineEnd::None;
        }
        break;
    }

    if (byte == escapeByte) {
        escape_ = Escape::Start;
    } else if (byte == '\n' || byte == '\r') {
        return Enter(out);
    } else if (Is(byte, deleteByte, keys_.erase) || byte == backspace) {
        EraseBefore(out);
    } else if (Is(byte, ctrlU, keys_.kill)) {
        Kill(out);
    } else if (Is(byte, ctrlW, keys_.wordErase)) {
        EraseWord(out);
    } else if (Is(byte, ctrlD, keys_.endOfFile)) {
        return EndOfFile(out);
    } else if (Is(byte, ctrlV, keys_.literalNext)) {
        literal_ = true;
    } else if (Is(byte, ctrlR, keys_.reprint)) {
        Reprint(out);
    } else if (byte == ctrlA) {
        MoveCursor(0, out);
    } else if (byte == ctrlE) {
        MoveCursor(line_.size(), out);
    } else if (IsLead(byte)) {
        lead_ = byte;
    } else {
        Insert({{byte, 0}, 1}, out);
    }
    return LineEnd::None;
}

// A sequence's parameter 0 stands for none given; others, and keys not
// listed, are ignored whole.
void LineEditor::KeyOfSequence(BYTE final, int parameter, std::string& out)
{
    if (final == '~') {
        if (parameter == 1 || parameter == 7) {
            MoveCursor(0, out);
        } else if (parameter == 4 || parameter == 8) {
            MoveCursor(line_.size(), out);
        } else if (parameter == 3) {
            EraseAt(out);
        }
        return;
    }
    if (parameter > 1) {
        return;
    }
    switch (final) {
    case 'A':
        Recall(1, out);
        break;
    case 'B':
        Recall(-1, out);
        break;
    case 'C':
        MoveCursor(std::min(cursor_ + 1, line_.size()), out);
        break;
    case 'D':
        MoveCursor(cursor_ == 0 ? 0 : cursor_ - 1, out);
        break;
    case 'H':
        MoveCursor(0, out);
        break;
    case 'F':
        MoveCursor(line_.size(), out);
        break;
    default:
        break;
    }
}

void LineEditor::Insert(Char c, std::string& out)
{
    std::size_t bytes = c.size;
    for (const Char& each : line_) {
        bytes += each.size;
    }
    if (bytes > maxLineBytes || !Fits(c)) {
        out += '\a';
        return;
    }
    if (cursor_ == line_.size()) {
        // At the end only the character itself, as the kernel echoes it.
        line_.push_back(c);
        ++cursor_;
        Pos at = cursorShown_;
        Place(c, at, &out);
        cursorShown_ = at;
        return;
    }
    line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
    ++cursor_;
    Redraw(cursor_ - 1, out);
}

void LineEditor::EraseBefore(std::string& out)
{
    if (cursor_ == 0) {
        return;
    }
    --cursor_;
    line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    Redraw(cursor_, out);
}

void LineEditor::EraseAt(std::string& out)
{
    if (cursor_ == line_.size()) {
        return;
    }
    line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    Redraw(cursor_, out);
}

void LineEditor::EraseWord(std::string& out)
{
    auto isSpace = [](const Char& c) { return c.size == 1 && IsSpace(c.bytes[0]); };
    std::size_t from = cursor_;
    while (from > 0 && isSpace(line_[from - 1])) {
        --from;
    }
    while (from > 0 && !isSpace(line_[from - 1])) {
        --from;
    }
    if (from == cursor_) {
        return;
    }
    line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(from), line_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    cursor_ = from;
    Redraw(from, out);
}

void LineEditor::Kill(std::string& out)
{
    if (line_.empty()) {
        return;
    }
    line_.clear();
    cursor_ = 0;
    Redraw(0, out);
}

void LineEditor::MoveCursor(std::size_t to, std::string& out)
{
    cursor_ = to;
    if (cursor_ < shownFrom_) {
        Redraw(0, out);
        return;
    }
    MoveTo(CursorPosition(cursor_), true, out);
}

// step 1: one line further back; -1: one nearer, down to the line typed.
void LineEditor::Recall(int step, std::string& out)
{
    if (step > 0 && recalled_ == history_.size()) {
        return;
    }
    if (step < 0 && recalled_ == 0) {
        return;
    }
    if (recalled_ == 0) {
        draft_ = line_;
    }
    recalled_ = step > 0 ? recalled_ + 1 : recalled_ - 1;
    line_ = recalled_ == 0 ? draft_ : history_[history_.size() - recalled_];
    cursor_ = line_.size();
    Redraw(0, out);
}

void LineEditor::Hand()
{
    for (const Char& c : line_) {
        handed_.append(reinterpret_cast<const char*>(c.bytes), c.size);
    }
}

LineEnd LineEditor::Enter(std::string& out)
{
    MoveTo(CursorPosition(line_.size()), true, out);
    out += '\n';
    Hand();
    handed_ += '\n';
    if (!line_.empty() && (history_.empty() || history_.back() != line_)) {
        history_.push_back(line_);
        if (history_.size() > historyLines) {
            history_.pop_front();
        }
    }
    editing_ = false;
    column_ = 0;
    return LineEnd::Line;
}

LineEnd LineEditor::EndOfFile(std::string& out)
{
    editing_ = false;
    if (line_.empty()) {
        column_ = cursorShown_.col;
        return LineEnd::EndOfInput;
    }
    MoveTo(CursorPosition(line_.size()), true, out);
    Hand();
    // The next line goes on right after this one, as with the kernel.
    column_ = cursorShown_.col;
    return LineEnd::Piece;
}

void LineEditor::Reprint(std::string& out)
{
    MoveTo(CursorPosition(line_.size()), true, out);
    out += "^R\n";
    origin_ = {0, 0};
    cursorShown_ = origin_;
    shownFrom_ = line_.size();
    Redraw(0, out);
}

// Whether the line with `c` still fits on the screen when drawn whole from
// where it is shown: rows above the top cannot be reached again.
bool LineEditor::Fits(Char c) const
{
    if (!echo_) {
        return true;
    }
    Pos at = {0, origin_.col};
    for (const Char& each : line_) {
        Place(each, at, nullptr);
    }
    Place(c, at, nullptr);
    const int lastRow = at.col >= columns_ ? at.row + 1 : at.row;
    return lastRow < rows_;
}

// Draws `c` from `at` as the terminal places it, moves `at` past it and
// returns where it began; its bytes go to `out` when given. A control byte
// shows as ^X, a byte of 0x80 or more that is no whole character as ?, and
// a tab as the blanks up to the next tab stop.
LineEditor::Pos LineEditor::Place(const Char& c, Pos& at, std::string* out) const
{
    Pos start = at;
    bool first = true;
    auto cell = [&](const char* bytes, std::size_t size, int width) {
        if (at.col + width > columns_) {
            at = {at.row + 1, 0};
        }
        if (first) {
            start = at;
            first = false;
        }
        at.col += width;
        if (out != nullptr) {
            out->append(bytes, size);
        }
    };
    const BYTE b = c.bytes[0];
    if (c.size == 2) {
        cell(reinterpret_cast<const char*>(c.bytes), 2, 2);
    } else if (b == '\t') {
        const int col = at.col >= columns_ ? 0 : at.col;
        const int blanks = std::min(8 - col % 8, columns_ - col);
        for (int i = 0; i < blanks; ++i) {
            cell(" ", 1, 1);
        }
    } else if (b < 0x20 || b == deleteByte) {
        const char caret[2] = {'^', static_cast<char>(b ^ 0x40)};
        cell(caret, 1, 1);
        cell(caret + 1, 1, 1);
    } else if (b >= 0x80) {
        cell("?", 1, 1);
    } else {
        cell(reinterpret_cast<const char*>(&b), 1, 1);
    }
    return start;
}

// Where the shown part's character `index` follows the one before it.
LineEditor::Pos LineEditor::PositionBefore(std::size_t index) const
{
    Pos at = origin_;
    for (std::size_t i = shownFrom_; i < index; ++i) {
        Place(line_[i], at, nullptr);
    }
    return at;
}

// Where the cursor shows before character `index`: on the character, or
// right after the last one.
LineEditor::Pos LineEditor::CursorPosition(std::size_t index) const
{
    Pos at = PositionBefore(index);
    if (index == line_.size()) {
        return at;
    }
    return Place(line_[index], at, nullptr);
}

// Moves the terminal's cursor with relative moves only, since where the
// line starts on the screen is not known. `mayStayPending`: a cursor at the
// right margin whose wrap is still to come may stay so, as after echoing.
void LineEditor::MoveTo(Pos target, bool mayStayPending, std::string& out)
{
    if (mayStayPending && target == cursorShown_) {
        return;
    }
    if (target.col >= columns_) {
        target = {target.row + 1, 0};
    }
    Pos from = cursorShown_;
    const bool pending = from.col >= columns_;
    if (pending) {
        from.col = columns_ - 1;
    }
    if (target.row > from.row) {
        // Down by line feeds, which also make the row when it is the last.
        for (int i = from.row; i < target.row; ++i) {
            out += "\r\n";
        }
        from.col = 0;
    } else if (target.row < from.row) {
        AppendSequence(out, from.row - target.row, 'A');
        out += '\r';
        from.col = 0;
    } else if (pending) {
        out += '\r';
        from.col = 0;
    }
    if (target.col > from.col) {
        AppendSequence(out, target.col - from.col, 'C');
    } else if (target.col < from.col) {
        AppendSequence(out, from.col - target.col, 'D');
    }
    cursorShown_ = target;
}

// Shows the line again from character `from`, whose predecessors are shown
// as they are; from before the shown part, the whole line is shown where
// that part begins.
void LineEditor::Redraw(std::size_t from, std::string& out)
{
    if (from < shownFrom_) {
        shownFrom_ = 0;
        from = 0;
    }
    MoveTo(PositionBefore(from), false, out);
    Pos at = cursorShown_;
    out += "\x1B[J";
    for (std::size_t i = from; i < line_.size(); ++i) {
        Place(line_[i], at, &out);
    }
    cursorShown_ = at;
    MoveTo(CursorPosition(cursor_), true, out);
}

void LineEditor::DrawAfresh(std::string& out)
{
    out += "\r\n";
    origin_ = {0, 0};
    cursorShown_ = origin_;
    shownFrom_ = line_.size();
    Redraw(0, out);
}

void LineEditor::BeforeText(std::string& screen)
{
    if (editing_) {
        MoveTo(CursorPosition(line_.size()), true, Screen(screen));
    }
    scratch_.clear();
}

void LineEditor::AfterText(std::string_view text, std::string& screen)
{
    if (!editing_) {
        column_ = ColumnAfter(column_, text);
        return;
    }
    origin_ = {0, ColumnAfter(cursorShown_.col, text)};
    cursorShown_ = origin_;
    shownFrom_ = line_.size();
    // Editing inside the line needs all of it in sight.
    if (cursor_ < line_.size()) {
        Redraw(0, Screen(screen));
    }
    scratch_.clear();
}

// Where a text leaves the cursor, from column `col`: each line feed is
// written as CR LF, a Big5 character takes two columns.
int LineEditor::ColumnAfter(int col, std::string_view text) const
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const BYTE b = static_cast<BYTE>(text[i]);
        if (b == '\n' || b == '\r') {
            col = 0;
        } else if (b == backspace) {
            col = std::max(std::min(col, columns_ - 1) - 1, 0);
        } else if (b == '\t') {
            col = std::min((std::min(col, columns_ - 1) / 8 + 1) * 8, columns_ - 1);
        } else if (b >= 0x20 && b != deleteByte) {
            int width = 1;
            if (IsLead(b) && i + 1 < text.size() && IsTrail(static_cast<BYTE>(text[i + 1]))) {
                width = 2;
                ++i;
            }
            if (col + width > columns_) {
                col = 0;
            }
            col += width;
        }
    }
    return col;
}

void LineEditor::Resize(int columns, int rows, std::string& screen)
{
    std::string& out = Screen(screen);
    const int oldColumns = columns_;
    if (editing_) {
        MoveTo(CursorPosition(line_.size()), true, out);
    }
    const Pos end = cursorShown_;
    columns_ = std::max(columns, 2);
    rows_ = std::max(rows, 1);
    column_ = std::min(column_, columns_);
    if (editing_) {
        // A line on one row stays as it is; a longer one the terminal may
        // have wrapped anew, so it is shown again.
        const bool oneRow = end.row == 0 && end.col < oldColumns && end.col < columns_;
        if (oneRow) {
            MoveTo(CursorPosition(cursor_), true, out);
        } else {
            DrawAfresh(out);
        }
    }
    scratch_.clear();
}

void LineEditor::Resume(std::string& screen)
{
    if (!editing_) {
        return;
    }
    DrawAfresh(Screen(screen));
    scratch_.clear();
}
