// test-labels: workbench
// The progress screen on real terminals: the demo program drawn inside a private tmux server,
// and run where no screen can be set up.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/child.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::core::process::Command;
using quorvane::core::process::Environment;
using quorvane::core::process::Result;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::wait_until;

const char* const kDemo = PROGRESS_SCREEN_DEMO;
// The machine is shared and may be loaded: every wait is generous and polls.
constexpr auto kLongWait = 90s;
const char* const kRowNames[] = {"ASR", "CUT", "ASRX", "YOLO", "OCR",
                                 "Face", "Pose", "Story", "Caption"};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}
const std::string kDashedBar = "[--------------------]";
const std::string kFullBar = "[" + repeat("█", 20) + "]";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The line of `screen` that contains `needle`, or "" when none does.
std::string line_with(const std::string& screen, const std::string& needle) {
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return "";
}

// A tmux server of the test's own (private socket in a private directory), killed with
// everything in it on destruction.
class TmuxServer {
public:
    explicit TmuxServer(const fs::path& dir)
        : socket_("quorvane-progress-" + std::to_string(::getpid())), config_(dir / "tmux.conf") {
        std::ofstream(config_) << "set -g default-terminal screen-256color\n";
        env_ = Environment::current();
        env_.set("TMUX_TMPDIR", dir.string());
        env_.unset("TMUX");
        env_.set("LC_ALL", "C.UTF-8");
        env_.set("SHELL", "/bin/sh");
    }
    ~TmuxServer() { tmux({"kill-server"}); }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    Result tmux(std::vector<std::string> args) {
        std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", config_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return quorvane::core::process::run(
            Command{.argv = argv, .env = env_, .timeout = std::chrono::milliseconds(60s)});
    }

    // What the pane shows now.
    std::string capture() { return tmux({"capture-pane", "-p", "-t", "demo"}).out; }

    // Polls the pane until `done` holds for what it shows; returns the last capture.
    std::string capture_when(const std::function<bool(const std::string&)>& done) {
        std::string screen;
        wait_until(kLongWait, [&] {
            screen = capture();
            return done(screen);
        });
        return screen;
    }

private:
    std::string socket_;
    fs::path config_;
    Environment env_;
};

bool has(const std::string& screen, const std::string& text) {
    return screen.find(text) != std::string::npos;
}

// One run of the demo in a 100 x 30 pane, from a shell that notes the terminal modes before
// and after it and stays on afterwards.
class DemoInTmux {
public:
    // With `ignore_interrupt` the shell itself ignores Ctrl+C (the demo sets its own handler).
    explicit DemoInTmux(const std::string& demo_options, bool ignore_interrupt = false)
        : server_(dir_.path()) {
        const fs::path d = dir_.path();
        const std::string after = quoted(d / "stty-after");
        std::string shell = ignore_interrupt ? "trap '' INT; " : "";
        shell += "echo BEFORE-DEMO; stty -g > " + quoted(d / "stty-before") + "; ";
        shell += quoted(kDemo) + " --control-dir " + quoted(d) + " " + demo_options + "; ";
        // The modes after are written whole (renamed into place) so a poll never reads half.
        shell += "echo \"demo exit $?\"; stty -g > " + after + ".tmp && mv " + after + ".tmp " +
                 after + "; exec sleep 600";
        Result r = server_.tmux(
            {"new-session", "-d", "-s", "demo", "-x", "100", "-y", "30", shell});
        EXPECT_TRUE(r.success()) << r.status_text() << r.err;
    }

    TmuxServer& tmux() { return server_; }

    // Waits until the demo has drawn frame `name`, then for the pane to show it; returns it.
    std::string frame(const std::string& name, const std::string& visible) {
        EXPECT_TRUE(wait_until(kLongWait, [&] { return fs::exists(dir_.path() / name); }))
            << "the demo never reached " << name << "; the pane shows:\n" << server_.capture();
        std::string screen = server_.capture_when([&](const std::string& s) { return has(s, visible); });
        EXPECT_TRUE(has(screen, visible)) << "expected " << visible << " in:\n" << screen;
        return screen;
    }
    void go(const std::string& name) { std::ofstream(dir_.path() / ("go-" + name)) << "go\n"; }
    bool reached(const std::string& name) {
        return wait_until(kLongWait, [&] { return fs::exists(dir_.path() / name); });
    }

    // Waits for the shell's line after the demo and checks that the terminal is as before.
    std::string after_demo(int status) {
        const std::string exit_line = "demo exit " + std::to_string(status);
        std::string screen =
            server_.capture_when([&](const std::string& s) { return has(s, exit_line); });
        EXPECT_TRUE(has(screen, exit_line)) << screen;
        EXPECT_TRUE(has(screen, "BEFORE-DEMO")) << "the shell's screen is not back:\n" << screen;
        EXPECT_FALSE(has(screen, "Processing:")) << screen;
        EXPECT_TRUE(wait_until(kLongWait, [&] { return fs::exists(dir_.path() / "stty-after"); }));
        const std::string before = read_file(dir_.path() / "stty-before");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(read_file(dir_.path() / "stty-after"), before)
            << "the terminal modes were not given back";
        return screen;
    }

private:
    TempDir dir_;
    TmuxServer server_;
};

void expect_fresh_frame(const std::string& screen) {
    EXPECT_TRUE(has(screen, " Processing: clip.mp4 ")) << screen;
    for (const char* name : kRowNames) {
        const std::string line = line_with(screen, " " + std::string(name) + " ");
        EXPECT_TRUE(has(line, kDashedBar)) << name << " in:\n" << screen;
        EXPECT_TRUE(has(line, "  0.0%")) << name << " in:\n" << screen;
    }
}

void expect_progress_frame(const std::string& screen) {
    EXPECT_FALSE(has(screen, "STRAY LINE")) << "a stray line stayed:\n" << screen;
    const std::string asr = line_with(screen, " ASR ");
    EXPECT_TRUE(has(asr, kFullBar) && has(asr, " 1/1 ") && has(asr, "100.0%")) << screen;
    const std::string cut = line_with(screen, " CUT ");
    EXPECT_TRUE(has(cut, " 50/100 ") && has(cut, " 50.0%")) << screen;
    EXPECT_TRUE(has(line_with(screen, " Caption "), kDashedBar)) << screen;
}

TEST(ProgressScreenTerminal, DrawsAChangingStateAndGivesTheTerminalBack) {
    DemoInTmux demo("");
    expect_fresh_frame(demo.frame("fresh", "Progress: 0/9 (0.0%) | Press Ctrl+C to cancel"));
    demo.go("fresh");
    expect_progress_frame(demo.frame("progress", "Progress: 1/9 (16.7%)"));
    demo.go("progress");
    std::string done = demo.frame("done", "✓ All processors completed!");
    for (const char* name : kRowNames) {
        EXPECT_TRUE(has(line_with(done, " " + std::string(name) + " "), kFullBar)) << done;
    }
    demo.go("done");
    EXPECT_TRUE(has(demo.after_demo(0), "demo finished"));
}

// Ctrl+C reaches the program while the screen is up, and the terminal is given back on the
// way out: from the main loop, or from inside the signal handler.
// The window is resized while the demo redraws: the next frames take the new size.
TEST(ProgressScreenTerminal, InterruptKeyWorksAndTheTerminalIsGivenBack) {
    const std::string top_at_80 = "┌ Processing: clip.mp4 " + repeat("─", 56) + "┐";
    for (const char* mode : {"cleanup", "signal"}) {
        SCOPED_TRACE(mode);
        DemoInTmux demo(std::string("--on-interrupt ") + mode, true);
        demo.frame("fresh", "Progress: 0/9 (0.0%)");
        demo.go("fresh");
        demo.frame("progress", "Progress: 1/9");
        demo.go("progress");
        ASSERT_TRUE(demo.reached("waiting"));
        Result resized = demo.tmux().tmux({"resize-window", "-t", "demo", "-x", "80", "-y", "24"});
        ASSERT_TRUE(resized.success()) << resized.err;
        std::string screen = demo.tmux().capture_when([&](const std::string& s) {
            return line_with(s, " Processing: ") == top_at_80 && has(s, "Progress: 1/9");
        });
        EXPECT_EQ(line_with(screen, " Processing: "), top_at_80) << screen;
        EXPECT_TRUE(has(screen, "Progress: 1/9")) << screen;
        Result keys = demo.tmux().tmux({"send-keys", "-t", "demo", "C-c"});
        ASSERT_TRUE(keys.success()) << keys.err;
        EXPECT_TRUE(has(demo.after_demo(130), "interrupted"));
    }
}

// A program that exits while its screen is still up gives the terminal back all the same.
TEST(ProgressScreenTerminal, ExitWithTheScreenUpGivesTheTerminalBack) {
    DemoInTmux demo("--exit-with-screen-up 5");
    demo.frame("fresh", "Progress: 0/9 (0.0%)");
    demo.go("fresh");
    demo.after_demo(5);
}

// Runs the demo with its standard error on `stderr_fd` (and standard output into a file of
// `dir`), with TERM set to `term` or removed; returns its exit status and its standard output.
std::pair<int, std::string> run_demo(const fs::path& dir, int stderr_fd,
                                     std::optional<std::string> term) {
    Environment env = Environment::current();
    if (term) {
        env.set("TERM", *term);
    } else {
        env.unset("TERM");
    }
    std::vector<char*> envp;
    for (const std::string& entry : env.entries()) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string out_path = (dir / "stdout").string();
    std::vector<std::string> args = {kDemo, "--pause-ms", "0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kDemo, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "could not start the demo";
    if (rc != 0) return {-1, ""};
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "stdout")};
}

TEST(ProgressScreenTerminal, StandardErrorInAFileGetsNoEscapeSequence) {
    TempDir dir;
    const fs::path err_path = dir.path() / "stderr";
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto [status, out] = run_demo(dir.path(), fd, "xterm-256color");
    ::close(fd);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(out, "no screen: standard error is not a terminal")) << out;
    EXPECT_TRUE(has(out, "demo finished")) << out;
    EXPECT_EQ(read_file(err_path), "STRAY LINE\n");  // the demo's own line and nothing else
}

// On a terminal whose type is unknown or cannot draw a screen, nothing but the demo's own
// stray line reaches the terminal.
TEST(ProgressScreenTerminal, UnusableTerminalTypesGetNothingWritten) {
    struct Case {
        std::optional<std::string> term;
        std::string reason;
    };
    const Case kCases[] = {
        {"quorvane-no-such-terminal", "unknown terminal type: quorvane-no-such-terminal"},
        {std::nullopt, "unknown terminal type: (unset)"},
        {"", "unknown terminal type: (unset)"},
        {"dumb", "terminal type dumb cannot address the cursor"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.term.value_or("(unset)"));
        TempDir dir;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        auto [status, out] = run_demo(dir.path(), slave, c.term);
        // The slave is still open here, so everything the demo wrote can be read.
        fcntl(master, F_SETFL, O_NONBLOCK);
        std::string written;
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) written.append(buffer, n);
        ::close(slave);
        ::close(master);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(has(out, "no screen: " + c.reason)) << out;
        EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
        EXPECT_EQ(written, "STRAY LINE\r\n");
    }
}

}  // namespace
