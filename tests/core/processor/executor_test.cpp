// test-labels: modules
#include "core/processor/executor.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/process/child.hpp"
#include "core/processor/fake_root.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using quorvane::core::processor::PythonExecutor;
using quorvane::core::processor::ScriptRun;
using quorvane::testing::FakeProjectRoot;
using quorvane::testing::LogCapture;
using quorvane::testing::read_text;
using quorvane::testing::write_text;
using namespace std::chrono_literals;

namespace {

// Runs PythonExecutor against throwaway project roots in which venv/bin/python is a link to
// /bin/sh, so short shell scripts stand in for the analysis scripts. A test writes a script,
// builds the executor and passes it a ScriptRun; run_error turns a thrown error into text, while
// LogCapture holds the log lines. Most of the care goes to result files: an earlier result is set
// aside before the script starts, and the way the run ends decides which name holds what
// afterwards. The tests with time-outs and kills also check that a stopped run leaves no process
// or misplaced file behind.
const std::string kUuid = "0123456789abcdef0123456789abcdef";

// Gives the message of the error thrown by the run, or an empty string when it succeeds, so
// comparing with an expected message also fails if nothing was thrown. An exception that is not a
// quorvane::Error passes through and fails the test.
std::string run_error(const PythonExecutor& ex, const ScriptRun& run) {
    try {
        ex.run(run);
    } catch (const quorvane::Error& e) {
        return e.what();
    }
    return "";
}

std::vector<std::string> messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) out.push_back(e.message);
    return out;
}

bool alive(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
    // answers, which is why its state is read next.
    if (::kill(pid, 0) != 0) return false;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain them, hence the search for the last one. In "42 (sh) Z 1" the match is at index 6
    // and the state at index 8.
    auto close = stat.rfind(')');
    // If the stat file gives nothing usable, the answer of kill stands and the process counts as
    // alive.
    return stat.empty() || close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

}  // namespace

// Both checks belong to the constructor, so a bad root is refused before there is anything to run.
// The empty directory lacks the scripts too, yet the message names the interpreter: that check
// comes first.
TEST(PythonExecutor, RefusesARootWithoutInterpreterOrScripts) {
    quorvane::testing::TempDir empty;
    try {
        PythonExecutor ex(empty.path());
        FAIL() << "built a runner without an interpreter";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Python venv not found at \"" + (empty.path() / "venv/bin/python").string() +
                      "\". Run: /opt/homebrew/bin/python3.11 -m venv venv");
    }
    FakeProjectRoot root;
    fs::remove_all(root.root() / "scripts");
    try {
        PythonExecutor ex(root.root());
        FAIL() << "built a runner without scripts";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Scripts directory not found at \"" + (root.root() / "scripts").string() + "\"");
    }
}

TEST(PythonExecutor, PassesTheCommandLineExactly) {
    FakeProjectRoot root;
    // Writes the script's own path and then its arguments, one per line, so an argument split at a
    // space would show up as two lines. The redirection truncates the file, so each read sees the
    // latest run alone.
    root.script("args.sh", "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$QV_ARGS_FILE\"\n");
    PythonExecutor ex(root.root());
    EXPECT_EQ(ex.python_path(), root.root() / "venv/bin/python");
    EXPECT_EQ(ex.script_path("x.py"), root.root() / "scripts/x.py");
    // The child inherits the caller's environment; the script reads where to write from it.
    auto args_file = root.root() / "args.txt";
    ::setenv("QV_ARGS_FILE", args_file.c_str(), 1);  // single-threaded here
    // The UUID is expected after the caller's arguments as "--uuid" and its value, which leaves
    // the positions of $1, $2 and $3 untouched. The next run, without a UUID, must add neither
    // word.
    ex.run({.script = "args.sh", .args = {"/v/a b.mp4", "/o/x.json", "-3"}, .file_uuid = kUuid, .label = "T"});
    EXPECT_EQ(read_text(args_file), (root.root() / "scripts/args.sh").string() +
                                        "\n/v/a b.mp4\n/o/x.json\n-3\n--uuid\n" + kUuid + "\n");
    ex.run({.script = "args.sh", .args = {"/v/a.mp4", "/o/x.json"}, .label = "T"});
    EXPECT_EQ(read_text(args_file), (root.root() / "scripts/args.sh").string() + "\n/v/a.mp4\n/o/x.json\n");
    // An upper-case UUID reaches the script folded, as the files and keys it names are.
    std::string upper = kUuid;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Digits stay as they are.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ex.run({.script = "args.sh", .args = {}, .file_uuid = upper, .label = "T"});
    EXPECT_EQ(read_text(args_file), (root.root() / "scripts/args.sh").string() + "\n--uuid\n" + kUuid + "\n");
    ::unsetenv("QV_ARGS_FILE");
}

// The script would create the file named by its first argument, so the absent marker proves that
// the UUID is checked before a process starts. The three values are a relative path, a string one
// character short at 31, and a word that looks like an option.
TEST(PythonExecutor, RefusesAUuidThatIsNot32HexCharacters) {
    FakeProjectRoot root;
    root.script("touch.sh", "touch \"$1\"\n");
    PythonExecutor ex(root.root());
    auto marker = root.root() / "ran";
    for (const char* bad : {"../../etc", "0123456789abcdef0123456789abcde", "--help"}) {
        auto err = run_error(ex, {.script = "touch.sh", .args = {marker.string()}, .file_uuid = bad, .label = "T"});
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(err.rfind("Invalid video UUID", 0), 0u) << err;
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST(PythonExecutor, LogsOnlyLinesWithTheLabelPrefixFromBothStreams) {
    FakeProjectRoot root;
    // Each line probes one rule: stderr counts like stdout, the match is case-sensitive,
    // "ASRX_START" begins with the label but not with "ASR_", and a last line without a newline
    // must still be delivered.
    root.script("talk.sh",
                "echo 'ASR_progress 10%'\necho 'ASR_err line' >&2\necho 'asr_lower'\n"
                "echo 'ASRX_START'\necho 'other'\nprintf 'ASR_last'\n");
    PythonExecutor ex(root.root());
    LogCapture log;
    ex.run({.script = "talk.sh", .label = "ASR"});
    auto m = messages(log);
    std::vector<std::string> progress;
    for (const auto& line : m) {
        if (line.rfind("[ASR] ASR", 0) == 0) progress.push_back(line);
    }
    // The two streams have no fixed order between them, so the lines are sorted before comparing.
    std::sort(progress.begin(), progress.end());
    EXPECT_EQ(progress, (std::vector<std::string>{"[ASR] ASR_err line", "[ASR] ASR_last", "[ASR] ASR_progress 10%"}));
    EXPECT_EQ(m.front(), "[ASR] Starting: \"talk.sh\"");
    // The completion message must be the very last entry, so the script's output has to be logged
    // in full before it.
    EXPECT_EQ(m.back(), "[ASR] Completed successfully");
    for (const auto& line : m) {
        EXPECT_EQ(line.find("asr_lower"), std::string::npos);
        EXPECT_EQ(line.find("ASRX_START"), std::string::npos);
        EXPECT_EQ(line.find("other"), std::string::npos);
    }
}

TEST(PythonExecutor, TimeOutKillsTheScriptAndItsGrandchild) {
    FakeProjectRoot root;
    auto pid_file = root.root() / "grandchild.pid";
    // An ignored signal stays ignored in child processes, so SIGTERM ends neither shell nor the
    // sleep. The background shell's pid goes to the file before the script waits, and killing the
    // script alone would leave that shell running.
    root.script("hang.sh", "trap '' TERM\nsh -c \"trap '' TERM; sleep 60\" &\necho $! > " + pid_file.string() +
                               "\nwait\nwait\n");
    PythonExecutor ex(root.root());
    auto err = run_error(ex, {.script = "hang.sh", .label = "HANG", .timeout = 1s});
    EXPECT_EQ(err, "hang.sh timed out after 1s");
    pid_t grandchild = std::stoi(read_text(pid_file));
    bool dead = false;
    // Polls for up to 200 times 10 ms, or two seconds, because a killed process may take a moment
    // to disappear. The assignment inside the condition keeps the last answer for the check below.
    for (int i = 0; i < 200 && !(dead = !alive(grandchild)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dead) << "grandchild " << grandchild << " survived the time-out";
}

// The script's existence must be checked before the earlier result is set aside. Otherwise a
// mistyped script name would leave the old result under its temporary name.
TEST(PythonExecutor, MissingScriptMovesNothing) {
    FakeProjectRoot root;
    auto out = root.out_dir() / (kUuid + ".cut.json");
    write_text(out, "{\"old\":1}");
    PythonExecutor ex(root.root());
    auto err = run_error(ex, {.script = "nope.py", .args = {"v", out.string()}, .label = "CUT",
                              .output_path = out});
    EXPECT_EQ(err, "Script not found: \"" + (root.root() / "scripts/nope.py").string() + "\"");
    EXPECT_EQ(read_text(out), "{\"old\":1}");
    EXPECT_FALSE(fs::exists(PythonExecutor::temporary_path(out)));
}

// Walks through the ways a run can end. After success the output, or failing that a changed
// temporary file, becomes the result. After a failure an unchanged temporary file goes back, a
// changed one becomes .partial if it is JSON and .err if not. For example, {"old":1} is set aside,
// the script overwrites it with {"half":1} and exits with 1: .partial holds {"half":1} and the
// output path is empty.
TEST(PythonExecutor, ResultFileTable) {
    // $2 is the output path; $2.tmp the name under which the earlier result was set aside.
    struct Case {
        const char* name;
        const char* earlier;   // content at the output path before the run, or nullptr
        const char* script;
        std::optional<std::chrono::seconds> timeout;
        const char* error;     // expected start of the error, or nullptr for success
        const char* output;    // expected content at the output path, or nullptr for none
        const char* partial;   // expected .json.partial content, or nullptr
        const char* err_file;  // expected .json.err content, or nullptr
    };
    const Case cases[] = {
        {"exit 0 writes the output: it stands and the earlier result goes", "{\"old\":1}",
         "echo '{\"new\":1}' > \"$2\"\n", {}, nullptr, "{\"new\":1}\n", nullptr, nullptr},
        {"exit 0 writes the output without an earlier one", nullptr, "echo '{\"new\":2}' > \"$2\"\n", {},
         nullptr, "{\"new\":2}\n", nullptr, nullptr},
        {"exit 0 writes the temporary name: it becomes the output", "{\"old\":1}",
         "echo '{\"resumed\":1}' > \"$2.tmp\"\n", {}, nullptr, "{\"resumed\":1}\n", nullptr, nullptr},
        {"exit 0 writes nothing: failure, the earlier result goes back", "{\"old\":1}", "exit 0\n", {},
         "s.sh wrote no result at", "{\"old\":1}", nullptr, nullptr},
        {"exit 0 writes nothing and nothing earlier: failure", nullptr, "exit 0\n", {}, "s.sh wrote no result at",
         nullptr, nullptr, nullptr},
        {"exit 1 leaving the earlier result alone: it goes back", "{\"old\":1}", "exit 1\n", {},
         "s.sh exited with: exit status: 1", "{\"old\":1}", nullptr, nullptr},
        {"exit 1 after rewriting the temporary file as JSON: partial", "{\"old\":1}",
         "echo '{\"half\":1}' > \"$2.tmp\"\nexit 1\n", {}, "s.sh exited with: exit status: 1", nullptr,
         "{\"half\":1}\n", nullptr},
        {"exit 1 with a temporary file that is not JSON: err", "{\"old\":1}", "echo 'half' > \"$2.tmp\"\nexit 1\n",
         {}, "s.sh exited with: exit status: 1", nullptr, nullptr, "half\n"},
        {"exit 1 with an empty temporary file: err", nullptr, ": > \"$2.tmp\"\nexit 2\n", {},
         "s.sh exited with: exit status: 2", nullptr, nullptr, ""},
        {"exit 1 without temporary file moves nothing", nullptr, "echo '{\"x\":1}' > \"$2\"\nexit 1\n", {},
         "s.sh exited with: exit status: 1", "{\"x\":1}\n", nullptr, nullptr},
        {"time-out: group killed, then the untouched earlier result goes back", "[1,2]",
         "trap '' TERM\nsleep 60 &\nwait\n", std::chrono::seconds(1), "s.sh timed out after 1s", "[1,2]", nullptr,
         nullptr},
        {"time-out after writing the temporary file: partial", "[1,2]",
         "echo '[3]' > \"$2.tmp\"\ntrap '' TERM\nsleep 60 &\nwait\n", std::chrono::seconds(1),
         "s.sh timed out after 1s", nullptr, "[3]\n", nullptr},
        {"killed by a signal", nullptr, "kill -9 $$\n", {}, "s.sh exited with: signal: 9 (SIGKILL)", nullptr,
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row keeps files left by one case from deciding the next.
        FakeProjectRoot root;
        root.script("s.sh", c.script);
        auto out = root.out_dir() / (kUuid + ".cut.json");
        if (c.earlier) write_text(out, c.earlier);
        PythonExecutor ex(root.root());
        LogCapture log;
        auto err = run_error(ex, {.script = "s.sh", .args = {"/v.mp4", out.string()}, .file_uuid = kUuid,
                                  .label = "CUT", .timeout = c.timeout, .output_path = out});
        if (c.error) {
            EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // A null expectation demands that the file is absent, an empty string that it exists with
        // no content. The existence check matters because read_text also returns an empty string
        // for a missing file.
        auto check = [&](const fs::path& p, const char* expected) {
            if (expected) {
                EXPECT_TRUE(fs::exists(p)) << p;
                EXPECT_EQ(read_text(p), expected) << p;
            } else {
                EXPECT_FALSE(fs::exists(p)) << p;
            }
        };
        check(out, c.output);
        check(PythonExecutor::partial_path(out), c.partial);
        check(PythonExecutor::error_path(out), c.err_file);
        EXPECT_FALSE(fs::exists(PythonExecutor::temporary_path(out)));
        int preserved = 0;
        for (const auto& e : log.entries()) {
            preserved += e.message == "[Executor] Partial output preserved: \"" +
                                          PythonExecutor::partial_path(out).string() + "\"";
        }
        // The message must appear exactly once when a partial file is kept, and not at all when
        // the leftover became .err or went back.
        EXPECT_EQ(preserved, c.partial ? 1 : 0);
    }
}

TEST(PythonExecutor, SecondArgumentIsNotTakenForAnOutputPath) {
    // Callers whose second argument is a UUID or a phase number name no output path.
    FakeProjectRoot root;
    root.script("phase.sh", "exit 0\n");
    auto cwd = fs::current_path();
    // The argument "2" is relative, so only from this directory would it name the file written
    // below. The second file has the temporary name that would be derived from "2", as
    // DerivedNames shows for a path without extension.
    fs::current_path(root.out_dir());
    write_text(root.out_dir() / "2", "keep");
    write_text(root.out_dir() / "2.json.tmp", "keep too");
    PythonExecutor ex(root.root());
    // The script writes nothing and the run still succeeds: a result is demanded only when
    // output_path is set.
    EXPECT_NO_THROW(ex.run({.script = "phase.sh", .args = {kUuid, "2"}, .label = "RELEASE_P2", .timeout = 120s}));
    // The working directory belongs to the whole process, so it is restored before the root is
    // removed and other tests run.
    fs::current_path(cwd);
    EXPECT_EQ(read_text(root.out_dir() / "2"), "keep");
    EXPECT_EQ(read_text(root.out_dir() / "2.json.tmp"), "keep too");
}

// Only the last extension takes part: ".cut" stays and the suffix follows ".json". A name without
// extension gains ".json" as well.
TEST(PythonExecutor, DerivedNames) {
    const fs::path out = "/o/" + kUuid + ".cut.json";
    EXPECT_EQ(PythonExecutor::temporary_path(out), "/o/" + kUuid + ".cut.json.tmp");
    EXPECT_EQ(PythonExecutor::partial_path(out), "/o/" + kUuid + ".cut.json.partial");
    EXPECT_EQ(PythonExecutor::error_path(out), "/o/" + kUuid + ".cut.json.err");
    EXPECT_EQ(PythonExecutor::temporary_path("/o/noext"), "/o/noext.json.tmp");
}

TEST(PythonExecutor, KillSwitchStopsTheRunAndLeavesTheEarlierResultAside) {
    FakeProjectRoot root;
    root.script("long.sh", "sleep 60\n");
    auto out = root.out_dir() / (kUuid + ".cut.json");
    write_text(out, "{\"old\":1}");
    PythonExecutor ex(root.root());
    auto sw = std::make_shared<quorvane::core::process::KillSwitch>();
    // The thread holds its own shared_ptr to the switch. The 200 ms let the run get under way, so
    // that the kill meets a script already sleeping.
    std::thread killer([sw] {
        std::this_thread::sleep_for(200ms);
        sw->kill();
    });
    auto err = run_error(ex, {.script = "long.sh", .args = {"/v.mp4", out.string()}, .label = "L",
                              .output_path = out, .kill_switch = sw});
    killer.join();
    // A kill through the switch has its own message, unlike a script that dies from a signal by
    // itself, which reports its exit status.
    EXPECT_EQ(err, "long.sh was killed");
    // A run given up judges no file: the earlier result waits at the temporary name.
    EXPECT_EQ(read_text(PythonExecutor::temporary_path(out)), "{\"old\":1}");
    EXPECT_FALSE(fs::exists(PythonExecutor::partial_path(out)));
    EXPECT_FALSE(fs::exists(out));
}

TEST(PythonExecutor, StartFailureIsReported) {
    FakeProjectRoot root;
    // Removing the link first is essential: writing through it would aim at /bin/sh itself. The
    // constructor still accepts the root because a file exists at that path, so the failure shows
    // up only in run.
    fs::remove(root.root() / "venv/bin/python");
    quorvane::testing::write_text(root.root() / "venv/bin/python", "not a program");  // not executable
    root.script("s.sh", "exit 0\n");
    PythonExecutor ex(root.root());
    auto err = run_error(ex, {.script = "s.sh", .label = "S"});
    EXPECT_EQ(err.rfind("Failed to run s.sh: ", 0), 0u) << err;
}
