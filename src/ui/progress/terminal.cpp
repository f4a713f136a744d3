#include "ui/progress/terminal.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

// The wide-character interface of ncursesw; the library's macros stay in this file.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>

namespace quorvane::ui::progress {

namespace {

// Every call into the terminal library, which keeps process-wide state, is made under this.
std::mutex g_curses_mutex;

// What a signal handler needs to give the terminal back without the library: fixed storage,
// filled before `armed` is set and read only after `armed` is taken.
struct SignalRestore {
    std::atomic<bool> armed{false};
    std::atomic<bool> used{false};
    int fd = -1;
    struct termios modes {};
    char bytes[256] = {};
    std::size_t length = 0;
};
SignalRestore g_signal_restore;

// The signals whose handlers the terminal library would install when they are at their
// default; the process command owns them, so they are put back at once.
constexpr int kLibrarySignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGWINCH};

enum ColorPair : short { kPairCyan = 1, kPairGreen, kPairYellow, kPairRed, kPairDarkGray };

bool usable(const char* capability) {
    return capability != nullptr && capability != reinterpret_cast<const char*>(-1);
}

// A terminfo string as raw bytes: "$<...>" padding removed.
std::string without_padding(const char* capability) {
    std::string out;
    if (!usable(capability)) return out;
    for (const char* p = capability; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* close = std::strchr(p, '>');
            if (close != nullptr) {
                p = close;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

std::string errno_text(int code) { return std::strerror(code); }

}  // namespace

struct Terminal::State {
    int fd = STDERR_FILENO;
    std::string term;
    struct termios saved_modes {};
    std::string saved_locale;  // LC_CTYPE before the screen
    FILE* input = nullptr;     // the library reads no keys: /dev/null
    SCREEN* screen = nullptr;
    bool cursor_hidden = false;
    bool has_colors = false;
    bool many_colors = false;  // a dark grey of its own (16 colours or more)
    bool closed = false;
};

namespace {

Terminal* g_active = nullptr;  // under g_curses_mutex

// Text must draw as UTF-8 ("█░✓" and the borders): take the locale's character type when it
// is UTF-8, else C.UTF-8. Returns the character type that was in force.
std::string use_utf8_ctype() {
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = before != nullptr ? before : "C";
    const char* chosen = std::setlocale(LC_CTYPE, "");
    if (chosen == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
    }
    return saved;
}

void restore_at_exit() {
    std::unique_lock lock(g_curses_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread is inside the library: only the raw restore is safe now.
        Terminal::restore_after_signal();
        return;
    }
    if (g_active != nullptr) {
        lock.unlock();
        try {
            g_active->close();
        } catch (...) {
        }
    }
}

attr_t attributes_of(const Terminal::State& s, Color fg, short& pair) {
    pair = 0;
    if (!s.has_colors) return A_NORMAL;
    switch (fg) {
        case Color::Reset: return A_NORMAL;
        case Color::Cyan: pair = kPairCyan; return A_NORMAL;
        case Color::Green: pair = kPairGreen; return A_NORMAL;
        case Color::Yellow: pair = kPairYellow; return A_NORMAL;
        case Color::Red: pair = kPairRed; return A_NORMAL;
        case Color::DarkGray: pair = kPairDarkGray; return s.many_colors ? A_NORMAL : A_BOLD;
    }
    return A_NORMAL;
}

void set_up_colors(Terminal::State& s) {
    s.has_colors = has_colors() && start_color() != ERR;
    if (!s.has_colors) return;
    short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
    s.many_colors = COLORS >= 16;
    init_pair(kPairCyan, COLOR_CYAN, background);
    init_pair(kPairGreen, COLOR_GREEN, background);
    init_pair(kPairYellow, COLOR_YELLOW, background);
    init_pair(kPairRed, COLOR_RED, background);
    // Without a bright black of its own, bold black is what terminals show as dark grey.
    init_pair(kPairDarkGray, s.many_colors ? 8 : COLOR_BLACK, background);
}

void arm_signal_restore(const Terminal::State& s) {
    std::string bytes = without_padding(tigetstr("sgr0")) + without_padding(tigetstr("rmcup")) +
                        without_padding(tigetstr("cnorm"));
    SignalRestore& r = g_signal_restore;
    r.fd = s.fd;
    r.modes = s.saved_modes;
    r.length = std::min(bytes.size(), sizeof r.bytes);
    std::memcpy(r.bytes, bytes.data(), r.length);
    r.used.store(false);
    r.armed.store(true);
}

}  // namespace

Terminal::Terminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Terminal> Terminal::open() {
    std::lock_guard lock(g_curses_mutex);
    if (g_active != nullptr) throw Error("a progress screen is already up");

    auto s = std::make_unique<State>();
    if (isatty(s->fd) == 0) throw Error("standard error is not a terminal");
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') throw Error("unknown terminal type: (unset)");
    s->term = term;
    if (tcgetattr(s->fd, &s->saved_modes) != 0) {
        throw Error("Failed to read the terminal modes: " + errno_text(errno));
    }

    // Check the terminal description first, so a screen that cannot work writes nothing.
    int status = 0;
    if (setupterm(s->term.c_str(), s->fd, &status) != OK) {
        throw Error("unknown terminal type: " + s->term);
    }
    bool addressable = usable(tigetstr("cup"));
    del_curterm(cur_term);
    if (!addressable) throw Error("terminal type " + s->term + " cannot address the cursor");

    s->input = std::fopen("/dev/null", "re");
    if (s->input == nullptr) throw Error("Failed to open /dev/null: " + errno_text(errno));
    s->saved_locale = use_utf8_ctype();

    struct sigaction before[std::size(kLibrarySignals)];
    for (std::size_t i = 0; i < std::size(kLibrarySignals); ++i) {
        sigaction(kLibrarySignals[i], nullptr, &before[i]);
    }
    s->screen = newterm(s->term.c_str(), stderr, s->input);
    for (std::size_t i = 0; i < std::size(kLibrarySignals); ++i) {
        sigaction(kLibrarySignals[i], &before[i], nullptr);
    }
    if (s->screen == nullptr) {
        std::fclose(s->input);
        std::setlocale(LC_CTYPE, s->saved_locale.c_str());
        throw Error("unknown terminal type: " + s->term);
    }

    // newterm leaves the terminal in cbreak mode without echo: keys do not show, and the
    // interrupt key still sends SIGINT (raw mode, which would swallow it, is never used).
    typeahead(-1);  // never look at the input: an update is not put off by typed keys
    noecho();
    leaveok(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    s->cursor_hidden = curs_set(0) != ERR;
    set_up_colors(*s);
    arm_signal_restore(*s);

    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(restore_at_exit); });

    auto terminal = std::unique_ptr<Terminal>(new Terminal(std::move(s)));
    g_active = terminal.get();
    return terminal;
}

std::pair<int, int> Terminal::size() {
    std::lock_guard lock(g_curses_mutex);
    if (state_->closed) return {0, 0};
    struct winsize ws {};
    if (ioctl(state_->fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
        (ws.ws_row != LINES || ws.ws_col != COLS)) {
        resizeterm(ws.ws_row, ws.ws_col);
    }
    return {COLS, LINES};
}

void Terminal::draw(const Grid& grid) {
    std::lock_guard lock(g_curses_mutex);
    if (state_->closed) throw Error("the progress screen has been cleaned up");
    if (g_signal_restore.used.load()) return;  // the terminal was given back by a handler

    werase(stdscr);
    const int shown_lines = std::min(grid.height(), LINES);
    const int shown_columns = std::min(grid.width(), COLS);
    std::mbstate_t mb{};
    for (int y = 0; y < shown_lines; ++y) {
        for (int x = 0; x < shown_columns; ++x) {
            const Cell& cell = grid.at(x, y);
            if (cell.symbol.empty()) continue;  // right half of a double-width character
            wchar_t wide[CCHARW_MAX + 1] = {};
            std::size_t count = 0;
            const char* p = cell.symbol.data();
            const char* end = p + cell.symbol.size();
            while (p < end && count < CCHARW_MAX) {
                wchar_t wc = 0;
                std::size_t used = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &mb);
                if (used == 0 || used > static_cast<std::size_t>(end - p)) {
                    mb = std::mbstate_t{};
                    wc = L'?';
                    used = 1;
                }
                wide[count++] = wc;
                p += used;
            }
            short pair = 0;
            attr_t attrs = attributes_of(*state_, cell.fg, pair);
            cchar_t cc;
            if (setcchar(&cc, wide, attrs, pair, nullptr) == ERR) continue;
            // The last cell of the screen reports an error (the cursor cannot move on) but
            // is written all the same.
            mvwadd_wch(stdscr, y, x, &cc);
        }
    }
    // Redraw every cell from a cleared screen: whatever else was written to the terminal
    // since the last frame is gone after this one.
    clearok(curscr, TRUE);
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) {
        throw Error("Failed to draw the progress screen");
    }
}

void Terminal::close() {
    std::lock_guard lock(g_curses_mutex);
    close_locked();
}

void Terminal::close_locked() {
    State& s = *state_;
    if (s.closed) return;
    s.closed = true;
    if (g_active == this) g_active = nullptr;
    const bool given_back = g_signal_restore.used.load();
    g_signal_restore.armed.store(false);

    std::string failure;
    bool cursor_failed = false;
    if (!given_back) {
        set_term(s.screen);
        if (s.cursor_hidden && curs_set(1) == ERR) cursor_failed = true;
        // Shows the cursor, leaves the alternate screen and puts the saved modes back.
        if (endwin() == ERR) failure = "Failed to leave the alternate screen";
    }
    if (std::fflush(stderr) != 0 && failure.empty()) {
        failure = "Failed to flush standard error: " + errno_text(errno);
    }
    // The modes as they were before the screen, whatever the library did.
    if (tcsetattr(s.fd, TCSADRAIN, &s.saved_modes) != 0 && failure.empty()) {
        failure = "Failed to restore the terminal modes: " + errno_text(errno);
    }
    delscreen(s.screen);
    s.screen = nullptr;
    std::fclose(s.input);
    s.input = nullptr;
    std::setlocale(LC_CTYPE, s.saved_locale.c_str());
    if (cursor_failed) {
        std::fputs("Failed to show the cursor: the terminal refused to show it\n", stderr);
    }
    if (!failure.empty()) throw Error(failure);
}

Terminal::~Terminal() {
    try {
        close();
    } catch (...) {
    }
}

void Terminal::restore_after_signal() noexcept {
    SignalRestore& r = g_signal_restore;
    if (!r.armed.exchange(false)) return;
    const int saved_errno = errno;
    std::size_t written = 0;
    while (written < r.length) {
        ssize_t n = ::write(r.fd, r.bytes + written, r.length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    tcsetattr(r.fd, TCSANOW, &r.modes);
    r.used.store(true);
    errno = saved_errno;
}

}  // namespace quorvane::ui::progress
