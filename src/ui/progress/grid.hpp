#pragma once

#include <string>
#include <string_view>
#include <vector>

// A plain grid of terminal cells that the progress screen draws into, so the layout can be
// drawn and checked without a terminal; a terminal back end copies it out.
namespace quorvane::ui::progress {

enum class Color { Reset, Cyan, Green, Yellow, Red, DarkGray };

// One cell: the text it shows (one character with any combining marks; empty for the right
// half of a double-width character drawn in the cell to its left) and its foreground.
struct Cell {
    std::string symbol = " ";
    Color fg = Color::Reset;

    bool operator==(const Cell&) const = default;
};

// A rectangle of cells; x grows to the right, y downward.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const noexcept { return width <= 0 || height <= 0; }
    int right() const noexcept { return x + width; }
    int bottom() const noexcept { return y + height; }
    bool operator==(const Rect&) const = default;
};

// A width x height grid of blank cells. Writes outside the grid are dropped. A plain value.
class Grid {
public:
    Grid(int width, int height);

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    Rect area() const noexcept { return {0, 0, width_, height_}; }

    // The cell at (x, y); both must lie inside the grid.
    Cell& at(int x, int y) { return cells_[index(x, y)]; }
    const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

    // Writes UTF-8 text from (x, y) rightward, using at most `max_width` columns and never
    // past the grid's edge, each written cell in `fg`. Invalid UTF-8 shows as U+FFFD, control
    // characters are dropped, double-width characters take two cells (one that would not fit
    // whole is not drawn) and combining marks join the cell before them. Returns the number of
    // columns used.
    int put_text(int x, int y, std::string_view text, int max_width, Color fg);

    // Sets the foreground of every cell of `area` that lies in the grid.
    void set_fg(Rect area, Color fg);

    // The symbols of row y joined, as a terminal would show the line (for tests and dumps).
    std::string row_text(int y) const;

private:
    std::size_t index(int x, int y) const noexcept {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
               static_cast<std::size_t>(x);
    }
    bool contains(int x, int y) const noexcept {
        return x >= 0 && y >= 0 && x < width_ && y < height_;
    }

    int width_;
    int height_;
    std::vector<Cell> cells_;
};

// Number of columns `text` takes when drawn by Grid::put_text without a limit.
int display_width(std::string_view text);

// Draws a block with plain borders on all four sides over `area` and its title on the top
// border from the second column. The block's foreground `fg` applies to the whole area
// (borders, title and inside). Returns the inside of the borders.
Rect draw_block(Grid& grid, Rect area, std::string_view title, Color fg);

}  // namespace quorvane::ui::progress
