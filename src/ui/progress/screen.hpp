#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ui/progress/grid.hpp"
#include "ui/progress/state.hpp"

// The full-screen terminal dashboard of the process command, on standard error: a title with
// the video's name, one row per module (name, bar in the status colour, counts and remaining
// time, percentage) and a footer with the overall progress.
namespace quorvane::ui::progress {

class Terminal;

// Widths of the table's columns, in cells, and the gap between columns.
inline constexpr int kNameColumnWidth = 9;     // " Caption " shows whole
inline constexpr int kBarColumnWidth = 22;     // "[" + 20 bar cells + "]"
inline constexpr int kCountsColumnMinWidth = 20;  // takes the width left over
inline constexpr int kPercentColumnWidth = 12;
inline constexpr int kColumnSpacing = 1;

// One cell of a table row: its text and the foreground it is drawn in.
struct TableCell {
    std::string text;
    Color fg = Color::Reset;
};
using TableRow = std::array<TableCell, 4>;

// The dashboard on a terminal. Made by `create` over the run's shared state; drawing reads the
// state by copying it under its lock, so the state's writers never wait for a draw.
//
// Not safe for concurrent use: the process command keeps its one screen in a ScreenSlot and
// holds the slot's lock for every call (render, cleanup, destruction). At most one screen
// exists in a process at a time.
//
// The terminal: the alternate screen, the cursor hidden, keys not echoed, and the terminal's
// own interrupt key left working (Ctrl+C still sends SIGINT; the screen installs no signal
// handlers and reads no keys). Every render repaints the whole frame, so a stray line another
// writer put on the terminal does not stay, and checks the terminal's size first.
class ProgressUi {
public:
    using NowFn = std::function<Instant()>;

    // Sets the terminal up on standard error. Throws quorvane::Error, having written nothing
    // to the terminal, when standard error is not a terminal ("standard error is not a
    // terminal"), when the terminal type is unset or unknown ("unknown terminal type: {}"),
    // when it cannot address the cursor ("terminal type {} cannot address the cursor"), when
    // a screen is already up, or when the terminal library fails. The caller then runs
    // without a screen. `now` is the clock of the elapsed times (default: the steady clock).
    static std::unique_ptr<ProgressUi> create(std::shared_ptr<SharedState> state,
                                              NowFn now = {});

    // Copies the state (under its lock, which the caller must not hold) and draws one whole
    // frame. Throws quorvane::Error when the terminal cannot be written or the screen has
    // been cleaned up.
    void render();

    // Gives the terminal back: leaves the alternate screen, shows the cursor and restores the
    // terminal's modes as they were before `create`. Every step is tried; the first failure
    // is thrown as quorvane::Error. Running it again does nothing.
    void cleanup();

    // Runs cleanup and ignores a failure.
    ~ProgressUi();

    ProgressUi(const ProgressUi&) = delete;
    ProgressUi& operator=(const ProgressUi&) = delete;

    // For a signal handler about to end the process: writes the bytes that leave the
    // alternate screen and show the cursor, and restores the terminal modes saved by
    // `create`, using only async-signal-safe calls. Does nothing when no screen is up. A
    // screen released afterwards writes nothing more to the terminal.
    static void restore_after_signal() noexcept;

    // Draws one whole frame of `state` into `grid`: three bands from top to bottom, the
    // header (3 lines), the table (the rest, at least 10 lines when the grid is tall enough)
    // and the footer (3 lines).
    static void render_frame_static(Grid& grid, const ProgressState& state);

    // The header block: borders in cyan, title " Processing: {} ".
    static void render_header_static(Grid& frame, Rect area, std::string_view video_name);
    // The table block " Processors ", one line per row in order, columns of kNameColumnWidth,
    // kBarColumnWidth, the rest (at least kCountsColumnMinWidth) and kPercentColumnWidth cells
    // with kColumnSpacing between them; a cell's text is cut at its column's width.
    static void render_processors_static(Grid& frame, Rect area,
                                         const std::vector<ProcessorProgress>& rows);
    // The four cells of one row: " {name} "; the bar in the status colour
    // ("[--------------------]" for an unknown total, else 20 cells of "█" and "░");
    // " {counts} {time}" with "{current}/{total}" or "-" and the remaining time as "{m}m"
    // above 60 s, "{s}s" otherwise, or "-"; " {:5.1}% " of the ratio.
    static TableRow processor_to_row_static(const ProcessorProgress& row);
    // The footer block in green: " Progress: {}/{} ({:.1}%) | Press Ctrl+C to cancel " while
    // running, else " ✓ All processors completed! " when all are completed, else " Ready ".
    static void render_footer_static(Grid& frame, Rect area, std::size_t completed,
                                     std::size_t total, bool running, double overall_progress);

private:
    ProgressUi(std::shared_ptr<SharedState> state, NowFn now, std::unique_ptr<Terminal> terminal);

    std::shared_ptr<SharedState> state_;
    NowFn now_;
    std::unique_ptr<Terminal> terminal_;
};

// The process command's slot for its screen: empty when the screen could not be set up or has
// been released. Shared (std::shared_ptr) by the command, the module runners and the progress
// listener; every use of the screen goes through the slot's lock.
class ScreenSlot {
public:
    ScreenSlot() = default;
    explicit ScreenSlot(std::unique_ptr<ProgressUi> screen) : screen_(std::move(screen)) {}
    ScreenSlot(const ScreenSlot&) = delete;
    ScreenSlot& operator=(const ScreenSlot&) = delete;

    // Renders the screen when one is present; a failure is ignored. The caller must not hold
    // the state's lock.
    void redraw();
    // Releases the screen (its cleanup runs); the slot is empty afterwards.
    void release();

private:
    std::mutex mutex_;
    std::unique_ptr<ProgressUi> screen_;
};

}  // namespace quorvane::ui::progress
