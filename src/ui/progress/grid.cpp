/*
 * Turns UTF-8 text into terminal cells and draws bordered blocks with them. Text is decoded one
 * code point at a time, and each code point's column count decides whether it is dropped, joined
 * to the previous cell or given one or two cells of its own. A double-width character is stored as
 * its symbol in the left cell and an empty symbol in the right one, so an empty symbol marks a
 * right half. Blocks are painted in layers: colour, then borders, then title.
 */
#include "ui/progress/grid.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/text/utf8.hpp"

namespace quorvane::ui::progress {

namespace {

using core::text::append_utf8;

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at p (p < end) and advances p; ill-formed input gives U+FFFD.
char32_t next_code_point(const char*& p, const char* end) {
    // Both branches have to move p forward, because the loops in put_text and display_width end
    // only when p reaches end.
    std::size_t length = core::text::well_formed_length(p, end);
    if (length == 0) {
        p += core::text::ill_formed_length(p, end);
        return kReplacement;
    }
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    char32_t cp = 0;
    switch (length) {
        case 1: cp = byte(0); break;
        case 2: cp = (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu); break;
        // For example, the bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = U+20AC.
        case 3: cp = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu); break;
        default:
            cp = (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
                 (byte(3) & 0x3Fu);
    }
    p += length;
    return cp;
}

// Columns a code point takes: -1 for a control character (never drawn: it would steer the
// terminal), 0 for a mark that joins the character before it, 2 for wide and full-width
// characters, else 1.
int columns_of(char32_t cp) {
    auto c = static_cast<UChar32>(cp);
    // The category is tested before the width, because a combining mark has an East Asian width
    // too and would otherwise be given a column of its own.
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return -1;
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_FORMAT_CHAR: return 0;
        default: break;
    }
    int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

// Negative sizes become 0 before the multiplication, since converting them to size_t would ask for
// a huge vector. cells_ reads the clamped members, so it has to stay declared after them.
Grid::Grid(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

int Grid::put_text(int x, int y, std::string_view text, int max_width, Color fg) {
    if (y < 0 || y >= height_ || x >= width_) return 0;
    const int limit = std::min(x + std::max(max_width, 0), width_);
    int column = x;
    Cell* last = nullptr;  // the cell a combining mark joins
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        char32_t cp = next_code_point(p, end);
        int columns = columns_of(cp);
        if (columns < 0) continue;
        if (columns == 0) {
            // A mark with no character drawn before it in this call is dropped, even if an earlier
            // call filled the cell to the left.
            if (last != nullptr) append_utf8(last->symbol, cp);
            continue;
        }
        // Stops the whole text rather than skipping one character: with limit 10, a double-width
        // character at column 9 needs 11 and ends the drawing.
        if (column + columns > limit) break;
        // Text may start left of the grid. Those characters are counted but not drawn, so "abc" at
        // x = -2 puts only "c" in column 0 and still returns 3.
        if (column >= 0) {
            // Overwriting half of a double-width character blanks its other half.
            if (at(column, y).symbol.empty() && column > 0) at(column - 1, y).symbol = " ";
            if (column + columns < width_ && at(column + columns, y).symbol.empty()) {
                at(column + columns, y).symbol = " ";
            }
            Cell& cell = at(column, y);
            cell.symbol.clear();
            append_utf8(cell.symbol, cp);
            cell.fg = fg;
            last = &cell;
            if (columns == 2) {
                // This cell is inside the grid because column + 2 <= limit <= width_; at() itself
                // checks nothing.
                Cell& right = at(column + 1, y);
                right.symbol.clear();
                right.fg = fg;
            }
        }
        column += columns;
    }
    return column - x;
}

void Grid::set_fg(Rect area, Color fg) {
    for (int y = std::max(area.y, 0); y < std::min(area.bottom(), height_); ++y) {
        for (int x = std::max(area.x, 0); x < std::min(area.right(), width_); ++x) {
            at(x, y).fg = fg;
        }
    }
}

std::string Grid::row_text(int y) const {
    std::string line;
    if (y < 0 || y >= height_) return line;
    // The right half of a double-width character adds nothing, so the line can hold fewer
    // characters than the grid has columns.
    for (int x = 0; x < width_; ++x) line += at(x, y).symbol;
    return line;
}

int display_width(std::string_view text) {
    // Control characters measure -1 and are raised to 0 here, matching put_text, which skips them
    // without moving on.
    int width = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) width += std::max(columns_of(next_code_point(p, end)), 0);
    return width;
}

Rect draw_block(Grid& grid, Rect area, std::string_view title, Color fg) {
    if (area.empty()) return {area.x, area.y, 0, 0};
    grid.set_fg(area, fg);
    const int left = area.x, right = area.right() - 1, top = area.y, bottom = area.bottom() - 1;
    auto put = [&](int x, int y, const char* symbol) {
        if (x >= 0 && y >= 0 && x < grid.width() && y < grid.height()) {
            grid.at(x, y).symbol = symbol;
        }
    };
    for (int x = left; x <= right; ++x) {
        put(x, top, "─");
        put(x, bottom, "─");
    }
    for (int y = top; y <= bottom; ++y) {
        put(left, y, "│");
        put(right, y, "│");
    }
    // Corners come after the edges, which have already written lines into the same cells.
    put(left, top, "┌");
    put(right, top, "┐");
    put(left, bottom, "└");
    put(right, bottom, "┘");
    // Two columns fewer than the block keeps the title off both corners: a block of width 10 at x
    // = 0 has room in columns 1 to 8.
    grid.put_text(left + 1, top, title, area.width - 2, fg);
    return {area.x + 1, area.y + 1, std::max(area.width - 2, 0), std::max(area.height - 2, 0)};
}

}  // namespace quorvane::ui::progress
