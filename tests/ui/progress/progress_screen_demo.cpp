// Draws the progress screen over a changing state, for the screen's terminal test and for a
// look by hand:
//
//   progress_screen_demo [--name clip.mp4] [--pause-ms 1000] [--control-dir DIR]
//                        [--on-interrupt cleanup|signal] [--exit-with-screen-up STATUS]
//
// It goes through three frames: a fresh started state; ASR completed and CUT at half (after a
// stray line written straight to standard error); all nine completed and stopped. After each
// frame it pauses, or, with --control-dir, writes a file named after the frame ("fresh",
// "progress", "done") into DIR and waits until "go-" and that name exists there. With
// --on-interrupt it does not finish but keeps redrawing until Ctrl+C ("waiting" is marked
// first): "cleanup" releases the screen from the main loop, "signal" restores the terminal from
// the signal handler; both then exit with status 130. With --exit-with-screen-up it calls
// exit(STATUS) after the first frame, the screen still up. It ends with status 4 when setting
// the screen up changed the handlers of the terminal's signals. Without a screen (standard error not a
// terminal, or an unknown terminal type) it prints "no screen: {reason}" on standard output
// and goes through the same steps. "demo finished" is printed at a normal end.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "ui/progress/screen.hpp"
#include "ui/progress/state.hpp"

namespace {

using namespace quorvane::ui::progress;
namespace fs = std::filesystem;

volatile std::sig_atomic_t g_interrupted = 0;

void note_interrupt(int) { g_interrupted = 1; }

void restore_and_exit(int) {
    ProgressUi::restore_after_signal();
    static const char kText[] = "interrupted\n";
    (void)!::write(STDOUT_FILENO, kText, sizeof kText - 1);
    _exit(130);
}

struct Options {
    std::string name = "clip.mp4";
    int pause_ms = 1000;
    fs::path control_dir;
    std::string on_interrupt;
    std::optional<int> exit_with_screen_up;
};

// The signals a terminal library may take over; the program owns them.
constexpr int kTerminalSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGWINCH};

std::vector<void (*)(int)> signal_handlers() {
    std::vector<void (*)(int)> handlers;
    for (int signal : kTerminalSignals) {
        struct sigaction current {};
        sigaction(signal, nullptr, &current);
        handlers.push_back(current.sa_handler);
    }
    return handlers;
}

[[noreturn]] void usage() {
    std::fputs("usage: progress_screen_demo [--name N] [--pause-ms MS] [--control-dir DIR] "
               "[--on-interrupt cleanup|signal]\n",
               stdout);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (arg == "--name") {
            options.name = value;
        } else if (arg == "--pause-ms") {
            options.pause_ms = std::stoi(value);
        } else if (arg == "--control-dir") {
            options.control_dir = value;
        } else if (arg == "--on-interrupt" && (value == "cleanup" || value == "signal")) {
            options.on_interrupt = value;
        } else if (arg == "--exit-with-screen-up") {
            options.exit_with_screen_up = std::stoi(value);
        } else {
            usage();
        }
    }
    return options;
}

class Demo {
public:
    explicit Demo(Options options) : options_(std::move(options)) {}

    int run() {
        install_interrupt_handler();
        auto state = std::make_shared<SharedState>(ProgressState::create(options_.name));
        state->with([](ProgressState& s) { s.start(); });
        std::string no_screen;
        const auto handlers_before = signal_handlers();
        try {
            slot_ = std::make_unique<ScreenSlot>(ProgressUi::create(state));
        } catch (const quorvane::Error& e) {
            slot_ = std::make_unique<ScreenSlot>();
            no_screen = e.what();
        }
        if (signal_handlers() != handlers_before) {
            slot_->release();
            std::puts("signal handlers changed");
            return 4;
        }

        frame("fresh");
        if (options_.exit_with_screen_up) std::exit(*options_.exit_with_screen_up);

        std::fputs("STRAY LINE\n", stderr);
        std::fflush(stderr);
        state->with([](ProgressState& s) {
            s.get_processor(ProcessorType::ASR).start(1);
            s.get_processor(ProcessorType::ASR).complete("done");
            s.update_from_redis("PROGRESS", "cut", 50, 100, "half way");
        });
        frame("progress");

        if (!options_.on_interrupt.empty()) {
            mark("waiting");
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            for (std::uint32_t done = 50; !g_interrupted; done = done % 100 + 1) {
                if (std::chrono::steady_clock::now() > limit) return 3;
                state->with([&](ProgressState& s) {
                    s.update_from_redis("PROGRESS", "cut", done, 100, std::nullopt);
                });
                slot_->redraw();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            slot_->release();
            std::puts("interrupted");
            return 130;
        }

        for (ProcessorType type : kAllProcessorTypes) {
            state->with([&](ProgressState& s) {
                auto& row = s.get_processor(type);
                if (row.status != ProcessorStatus::Completed) row.start(4);
                row.complete("done");
            });
            slot_->redraw();
            pause(options_.pause_ms / 4);
        }
        state->with([](ProgressState& s) { s.stop(); });
        frame("done");

        slot_->release();
        if (!no_screen.empty()) std::printf("no screen: %s\n", no_screen.c_str());
        std::puts("demo finished");
        return 0;
    }

private:
    void install_interrupt_handler() {
        if (options_.on_interrupt.empty()) return;
        struct sigaction action {};
        action.sa_handler = options_.on_interrupt == "signal" ? restore_and_exit : note_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
    }

    void frame(const std::string& name) {
        slot_->redraw();
        mark(name);
        if (options_.control_dir.empty()) {
            pause(options_.pause_ms);
            return;
        }
        const fs::path go = options_.control_dir / ("go-" + name);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!fs::exists(go) && std::chrono::steady_clock::now() < limit) {
            pause(50);
        }
    }

    void mark(const std::string& name) {
        if (options_.control_dir.empty()) return;
        const fs::path target = options_.control_dir / name;
        const fs::path temporary = options_.control_dir / (name + ".tmp");
        std::ofstream(temporary) << name << '\n';
        fs::rename(temporary, target);
    }

    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    Options options_;
    std::unique_ptr<ScreenSlot> slot_;
};

}  // namespace

int main(int argc, char** argv) { return Demo(parse(argc, argv)).run(); }
