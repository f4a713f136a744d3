/*
 * Draws the progress dashboard by copying the shared state, laying the copy out in a grid and
 * handing the grid to the terminal. Only the copying happens under the state's lock, so formatting
 * and terminal output do not hold up the writers. The layout functions are static and depend on
 * nothing but their arguments, which lets them run without a terminal. ScreenSlot puts a second
 * lock around the screen, so a redraw and a release cannot overlap.
 */
#include "ui/progress/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/error.hpp"
#include "ui/progress/terminal.hpp"

namespace quorvane::ui::progress {

namespace {

constexpr int kHeaderLines = 3;
constexpr int kFooterLines = 3;
constexpr int kBarCells = 20;

Color status_color(ProcessorStatus status) {
    switch (status) {
        case ProcessorStatus::Pending: return Color::DarkGray;
        case ProcessorStatus::Running: return Color::Yellow;
        case ProcessorStatus::Completed: return Color::Green;
        case ProcessorStatus::Failed: return Color::Red;
    }
    return Color::Reset;
}

std::string bar_text(const ProcessorProgress& row) {
    // An unknown total gets dashes, which keeps it distinct from a known total with nothing done,
    // drawn as 20 light cells.
    if (row.total == 0) return "[" + std::string(kBarCells, '-') + "]";
    // Truncated toward zero; a ratio above 1.0 fills the bar and no more.
    auto filled = static_cast<int>(std::min(row.progress_ratio() * kBarCells,
                                            static_cast<double>(kBarCells)));
    // For example, 7 of 30 gives 4.67, so 4 full and 16 light cells. The text has more bytes than
    // columns, so its size() is not its width.
    std::string text = "[";
    for (int i = 0; i < kBarCells; ++i) text += i < filled ? "█" : "░";
    return text + "]";
}

std::string remaining_text(const ProcessorProgress& row) {
    std::optional<std::chrono::nanoseconds> eta = row.eta();
    if (!eta) return "-";
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*eta).count();
    // Exactly 60 seconds still shows as "60s"; minutes are cut, not rounded, so 61 to 119 seconds
    // all show as "1m".
    if (seconds > 60) return fmt::format("{}m", seconds / 60);
    return fmt::format("{}s", seconds);
}

}  // namespace

ProgressUi::ProgressUi(std::shared_ptr<SharedState> state, NowFn now,
                       std::unique_ptr<Terminal> terminal)
    : state_(std::move(state)), now_(std::move(now)), terminal_(std::move(terminal)) {}

std::unique_ptr<ProgressUi> ProgressUi::create(std::shared_ptr<SharedState> state, NowFn now) {
    // Checked before the terminal is opened, so a missing state throws while the terminal is still
    // untouched.
    if (!state) throw Error("the progress screen needs a progress state");
    // Calling an empty std::function would throw std::bad_function_call at the first render.
    if (!now) now = [] { return Clock::now(); };
    std::unique_ptr<Terminal> terminal = Terminal::open();
    return std::unique_ptr<ProgressUi>(
        new ProgressUi(std::move(state), std::move(now), std::move(terminal)));
}

void ProgressUi::render() {
    const Instant now = now_();
    // The lambda returns by value, so the frame stays usable after the lock is dropped. All
    // running rows are measured against the same instant.
    ProgressState frame = state_->with([&](ProgressState& s) { return s.frame_copy(now); });
    // The grid is built anew at the current size each time, so a resized terminal is picked up by
    // the next frame.
    auto [columns, lines] = terminal_->size();
    Grid grid(columns, lines);
    render_frame_static(grid, frame);
    terminal_->draw(grid);
}

void ProgressUi::cleanup() { terminal_->close(); }

ProgressUi::~ProgressUi() {
    // An exception leaving a destructor would end the process through std::terminate.
    try {
        cleanup();
    } catch (...) {
    }
}

void ProgressUi::restore_after_signal() noexcept { Terminal::restore_after_signal(); }

void ProgressUi::render_frame_static(Grid& grid, const ProgressState& state) {
    const Rect area = grid.area();
    // The header takes its lines first, then the footer, and the table gets the rest: 24 lines
    // split into 3, 18 and 3, while 5 lines leave 3, 0 and 2. The three heights therefore never
    // exceed the area.
    const int header = std::min(kHeaderLines, area.height);
    const int footer = std::min(kFooterLines, area.height - header);
    const int table = area.height - header - footer;
    render_header_static(grid, {area.x, area.y, area.width, header}, state.video_name);
    render_processors_static(grid, {area.x, area.y + header, area.width, table},
                             state.processors);
    render_footer_static(grid, {area.x, area.y + header + table, area.width, footer},
                         state.completed_count(), state.total_count(), state.running,
                         state.overall_progress());
}

void ProgressUi::render_header_static(Grid& frame, Rect area, std::string_view video_name) {
    draw_block(frame, area, fmt::format(" Processing: {} ", video_name), Color::Cyan);
}

void ProgressUi::render_processors_static(Grid& frame, Rect area,
                                          const std::vector<ProcessorProgress>& rows) {
    const Rect inner = draw_block(frame, area, " Processors ", Color::Reset);
    // The fixed part is 9 + 22 + 12 + 3 = 46 cells. An inner width of 78 leaves 32 for the counts;
    // at 60 the minimum of 20 applies and the percentage column is cut to the last 6 cells.
    const int fixed = kNameColumnWidth + kBarColumnWidth + kPercentColumnWidth + 3 * kColumnSpacing;
    const int widths[4] = {kNameColumnWidth, kBarColumnWidth,
                           std::max(kCountsColumnMinWidth, inner.width - fixed),
                           kPercentColumnWidth};
    // Rows that do not fit in the height are left out; there is no scrolling.
    for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < inner.height; ++i) {
        const TableRow cells = processor_to_row_static(rows[i]);
        const int y = inner.y + static_cast<int>(i);
        int x = inner.x;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const int room = std::min(widths[c], inner.right() - x);
            if (room <= 0) break;
            frame.put_text(x, y, cells[c].text, room, cells[c].fg);
            // Moves by the column's width, not by the columns the text used, so that the rows line
            // up.
            x += widths[c] + kColumnSpacing;
        }
    }
}

TableRow ProgressUi::processor_to_row_static(const ProcessorProgress& row) {
    const std::string counts =
        row.total > 0 ? fmt::format("{}/{}", row.current, row.total) : std::string("-");
    // The percentage is not capped as the bar is: 45 of 30 shows 150.0% beside a full bar.
    return TableRow{
        TableCell{fmt::format(" {} ", as_str(row.processor_type)), Color::Reset},
        TableCell{bar_text(row), status_color(row.status)},
        TableCell{fmt::format(" {} {}", counts, remaining_text(row)), Color::Reset},
        TableCell{fmt::format(" {:5.1f}% ", row.progress_ratio() * 100.0), Color::Reset},
    };
}

void ProgressUi::render_footer_static(Grid& frame, Rect area, std::size_t completed,
                                      std::size_t total, bool running, double overall_progress) {
    const Rect inner = draw_block(frame, area, "", Color::Green);
    std::string text;
    // The running flag is tested first, so the progress line stays until stop() even when all rows
    // are completed. After that, a single failed row keeps completed below total and gives " Ready
    // ".
    if (running) {
        text = fmt::format(" Progress: {}/{} ({:.1f}%) | Press Ctrl+C to cancel ", completed,
                           total, overall_progress * 100.0);
    } else if (completed == total) {
        text = " ✓ All processors completed! ";
    } else {
        text = " Ready ";
    }
    frame.put_text(inner.x, inner.y, text, inner.width, Color::Green);
}

void ScreenSlot::redraw() {
    // This lock is taken before the state's lock, which render takes inside. A caller already
    // holding the state's lock would reverse that order and could deadlock.
    std::lock_guard lock(mutex_);
    if (!screen_) return;
    try {
        screen_->render();
    } catch (...) {
    }
}

void ScreenSlot::release() {
    // Waits for a redraw in progress, then destroys the screen under the lock; later redraws find
    // the slot empty and return.
    std::lock_guard lock(mutex_);
    screen_.reset();
}

}  // namespace quorvane::ui::progress
