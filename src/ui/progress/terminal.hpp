#pragma once

#include <memory>
#include <utility>

#include "ui/progress/grid.hpp"

// The terminal back end of the progress screen (ncursesw on standard error). Internal to
// ui::progress; screen.hpp is the interface.
namespace quorvane::ui::progress {

// The full-screen terminal on standard error. At most one exists at a time: the terminal
// library keeps process-wide state, and every call into it is made under one process-wide
// lock, so the methods are safe to call from any thread.
class Terminal {
public:
    // Sets the terminal up (alternate screen, cursor hidden, no echo, interrupt key kept).
    // Writes nothing before every check has passed. Throws quorvane::Error (see
    // ProgressUi::create for the texts).
    static std::unique_ptr<Terminal> open();

    // Gives the terminal back; idempotent; throws the first failure after trying every step.
    void close();
    ~Terminal();

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The terminal's size as (columns, lines), read from the terminal at each call; the
    // library is told when it changed.
    std::pair<int, int> size();

    // Repaints the whole screen from `grid` (cells outside the screen are dropped). Throws
    // quorvane::Error when the terminal cannot be written or the terminal was closed.
    void draw(const Grid& grid);

    // See ProgressUi::restore_after_signal.
    static void restore_after_signal() noexcept;

    struct State;

private:
    explicit Terminal(std::unique_ptr<State> state);
    void close_locked();

    std::unique_ptr<State> state_;
};

}  // namespace quorvane::ui::progress
