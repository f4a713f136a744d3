// test-labels: workbench
// The built workbench program run as a child in a temporary directory: start-up lines, the
// settings file, exit statuses and the informational commands.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background_process.hpp"
#include "core/process/child.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace process = quorvane::core::process;

namespace {

// Compared with the end of a line, because the log puts text of its own in front of the message.
const char* kStart = "Starting quorvane_playground (development binary)";

// What a finished child leaves behind, with the two streams kept apart so that a test can require
// one of them to be empty.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in `cwd` with the test's environment minus the settings these tests
// control, plus `env` (nullopt removes a variable).
Run run_program(const std::vector<std::string>& args, const fs::path& cwd,
                const std::map<std::string, std::optional<std::string>>& env = {},
                const process::LineHandler& on_line = {},
                const std::function<void(pid_t)>& on_start = {}) {
    auto environment = process::Environment::current();
    for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT", "QUORVANE_REDIS_PREFIX",
                             "DATABASE_SCHEMA"}) {
        // Values inherited from the developer's shell would hide the defaults and the settings
        // file, since the environment wins over the file. Other variables, such as DATABASE_URL,
        // are passed on.
        environment.unset(name);
    }
    environment.set("NO_COLOR", "1");
    // Applied last, so a test can set again what the loop above removed, for example QUORVANE_LOG
    // to off.
    for (const auto& [name, value] : env) {
        if (value) environment.set(name, *value);
        else environment.unset(name);
    }
    process::Command command;
    command.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane_playground"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = environment;
    command.working_dir = cwd;
    command.timeout = std::chrono::seconds(120);
    command.on_line = on_line;
    command.on_start = on_start;
    auto result = process::run(command);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a Run.
    EXPECT_FALSE(result.timed_out);
    return {result.exit_code, result.out, result.err};
}

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives a and b, and
// "a\n\nb" gives a, an empty line and b. A last line without a newline is kept, and empty text
// gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool has_line_ending_with(const std::string& text, const std::string& tail) {
    for (const auto& line : lines_of(text)) {
        // The length is checked first, because the unsigned subtraction would wrap around for a
        // line shorter than the tail.
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

class WorkbenchProgram : public ::testing::Test {
protected:
    void write_env_file(const fs::path& dir, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a child can read it.
        std::ofstream(dir / ".env.development", std::ios::binary) << text;
    }
    // Gives a working directory two levels below the settings file, so the program has to search
    // upwards through its parents to find it.
    fs::path two_levels_down() {
        auto deep = dir_.path() / "a" / "b";
        fs::create_directories(deep);
        return deep;
    }
    quorvane::testing::TempDir dir_;
};

// With no command the program still logs its port and Redis prefix, here the defaults, before it
// fails. The exact count of three shows that the help goes to standard error and not into the log
// output.
TEST_F(WorkbenchProgram, NoArgumentsLogTheThreeLinesThenHelpOnStandardErrorWithStatusTwo) {
    auto run = run_program({}, dir_.path());
    EXPECT_EQ(run.status, 2);
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_TRUE(lines[0].ends_with(kStart)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Port: 3002")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("Redis prefix: quorvane:")) << lines[2];
    EXPECT_NE(lines[0].find("info"), std::string::npos) << lines[0];
    EXPECT_NE(run.err.find("Quorvane Development Server"), std::string::npos) << run.err;
}

TEST_F(WorkbenchProgram, VersionFollowsTheStartUpLines) {
    auto run = run_program({"--version"}, dir_.path());
    EXPECT_EQ(run.status, 0);
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_TRUE(lines[0].ends_with(kStart));
    // Compared whole, unlike the log lines before it: the version is printed without any log
    // prefix.
    EXPECT_EQ(lines[3], "quorvane_playground 1.0.0");
    EXPECT_EQ(run.err, "");
}

// Three runs from the same directory show the order of precedence: the file alone, a variable over
// the file, and an empty variable over the file. The comment line and the single quotes in the
// file check that neither ends up in a value.
TEST_F(WorkbenchProgram, SettingsFileInAParentIsLoadedAndTheEnvironmentWins) {
    write_env_file(dir_.path(),
                   "# local settings\nQUORVANE_SERVER_PORT=4567\nQUORVANE_REDIS_PREFIX='dev:'\n");
    auto deep = two_levels_down();

    auto from_file = run_program({"--version"}, deep);
    EXPECT_TRUE(has_line_ending_with(from_file.out, "Port: 4567")) << from_file.out;
    EXPECT_TRUE(has_line_ending_with(from_file.out, "Redis prefix: dev:")) << from_file.out;

    // Only the port is overridden, so the prefix must still come from the file; one variable in
    // the environment does not switch the whole file off.
    auto from_env = run_program({"--version"}, deep, {{"QUORVANE_SERVER_PORT", "4999"}});
    EXPECT_TRUE(has_line_ending_with(from_env.out, "Port: 4999")) << from_env.out;
    EXPECT_TRUE(has_line_ending_with(from_env.out, "Redis prefix: dev:")) << from_env.out;

    // Set to the empty text is still set: the file does not fill it in.
    auto empty = run_program({"--version"}, deep, {{"QUORVANE_SERVER_PORT", ""}});
    EXPECT_TRUE(has_line_ending_with(empty.out, "Port: 3002")) << empty.out;
}

// The second line has unquoted spaces in its value, and reading stops there. The port before it is
// kept as 4567, while the prefix after it stays at the default although its own line is well
// formed.
TEST_F(WorkbenchProgram, MalformedLineKeepsThePairsBeforeItAndShowsNoValue) {
    write_env_file(dir_.path(), "QUORVANE_SERVER_PORT=4567\n"
                                "DB_PASSWORD=hunter2 is not one value\n"
                                "QUORVANE_REDIS_PREFIX=dev:\n");
    auto run = run_program({"--version"}, two_levels_down());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has_line_ending_with(run.out, "Port: 4567")) << run.out;
    EXPECT_TRUE(has_line_ending_with(run.out, "Redis prefix: quorvane:")) << run.out;
    EXPECT_EQ(run.out.find("hunter2"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << "a malformed line is not reported";
}

// The filter has to be taken from the file before the first line is logged. The output is then
// exactly the version line, which is not a log line and so is not filtered.
TEST_F(WorkbenchProgram, LogFilterFromTheSettingsFileSilencesTheStartUpLines) {
    write_env_file(dir_.path(), "QUORVANE_LOG=off\n");
    auto run = run_program({"--version"}, dir_.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "quorvane_playground 1.0.0\n");
}

// The double quotes make the value well formed for the file reader, so it is the check of the
// schema name that rejects it. That check runs even for --version, and the error names the
// variable.
TEST_F(WorkbenchProgram, SettingsCheckSeesTheSettingsFile) {
    write_env_file(dir_.path(), "DATABASE_SCHEMA=\"videos; DROP TABLE x\"\n");
    auto run = run_program({"--version"}, dir_.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find("DATABASE_SCHEMA"), std::string::npos) << run.err;
}

TEST_F(WorkbenchProgram, InformationalCommandsPrintTheirLines) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The watch argument is shown as a quoted optional: absent gives None, and quotes and tabs
    // inside the text are escaped. The play and query arguments are printed as typed, and an empty
    // argument to resolve is accepted and leaves a trailing space.
    const Case cases[] = {
        {{"watch", "a,b"}, {"Starting watcher: Some(\"a,b\")"}},
        {{"watch"}, {"Starting watcher: None"}},
        {{"watch", "say \"x\"\t"}, {"Starting watcher: Some(\"say \\\"x\\\"\\t\")"}},
        {{"play", "/v/clip 1.mp4"}, {"Playing: /v/clip 1.mp4"}},
        {{"query", "who speaks?"}, {"Query: who speaks?"}},
        {{"resolve", ""}, {"Resolving UUID: ", "(Database lookup not implemented yet)"}},
    };
    for (const auto& c : cases) {
        // Logging is off so that standard output holds the command's own lines and the lists can
        // be compared whole.
        auto run = run_program(c.args, dir_.path(), {{"QUORVANE_LOG", "off"}});
        EXPECT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
        EXPECT_EQ(lines_of(run.out), c.lines) << c.args[0];
    }
}

// The path does not exist, so lookup needs no file to make a UUID. The same path in the same
// directory gives two values because the time is part of the input.
TEST_F(WorkbenchProgram, LookupTwiceGivesThePathAndTwoDifferentUuids) {
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
        auto run = run_program({"lookup", "/no/such/dir/clip.mp4"}, dir_.path(),
                               {{"QUORVANE_LOG", "off"}});
        EXPECT_EQ(run.status, 0) << run.err;
        auto lines = lines_of(run.out);
        // ASSERT here, because the lines below index into the vector and would read past its end
        // on shorter output.
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[0], "Path: /no/such/dir/clip.mp4");
        EXPECT_TRUE(std::regex_match(lines[1], std::regex("UUID: [0-9a-f]{32}"))) << lines[1];
        uuids.push_back(lines[1]);
    }
    EXPECT_NE(uuids[0], uuids[1]) << "the registration time is the current instant";
}

// Action names are case-sensitive: "Create" is refused and the error lists the accepted spellings.
// The three log lines show that start-up comes before the arguments are rejected.
TEST_F(WorkbenchProgram, UsageErrorsExitWithStatusTwoAfterTheStartUpLines) {
    auto run = run_program({"api-key", "Create"}, dir_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(lines_of(run.out).size(), 3u) << run.out;
    EXPECT_NE(run.err.find("create, list, validate, revoke, rotate, stats"), std::string::npos)
        << run.err;
}

TEST_F(WorkbenchProgram, FailedHandlerReportsItsErrorWithStatusOne) {
    // Nothing listens on an unused port, so the connection is refused at once and no running
    // database is needed.
    const int port = quorvane::testing::unused_port();
    auto run = run_program({"status"}, dir_.path(),
                           {{"QUORVANE_LOG", "off"},
                            {"DATABASE_URL", "postgres://quorvane@127.0.0.1:" +
                                                 std::to_string(port) + "/quorvane"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Connection refused"), std::string::npos) << run.err;
}

TEST_F(WorkbenchProgram, WorkerWithPostgresDownFailsBeforeItsStartLine) {
    const int port = quorvane::testing::unused_port();
    auto run = run_program({"worker"}, dir_.path(),
                           {{"DATABASE_URL", "postgres://quorvane@127.0.0.1:" +
                                                 std::to_string(port) + "/quorvane"},
                            {"DB_ACQUIRE_TIMEOUT", "5"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    // The log is left on here, so standard output is not empty; what must be missing is the
    // worker's own line.
    EXPECT_EQ(run.out.find("Starting worker"), std::string::npos) << run.out;
}

TEST_F(WorkbenchProgram, WorkerRefusesANegativeBatchSizeBeforeOpeningAnything) {
    // The value is joined with an equals sign so that its leading minus is not taken for another
    // option. No service is required by this test, since the size is refused first.
    auto run = run_program({"worker", "--batch-size=-5"}, dir_.path(), {{"QUORVANE_LOG", "off"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: Batch size must not be negative: -5\n");
    EXPECT_EQ(run.out, "");
}

// `on_start` records the child's pid and `on_line` sends SIGTERM when the expected line arrives,
// so `run_program` returns once the worker has shut down. If the line never came, the command's
// time-out would end the run and fail the check there.
TEST_F(WorkbenchProgram, WorkerPrintsItsStartLineWithTheDefaults) {
    QV_REQUIRE_SERVICE(database_url, "DATABASE_URL");
    QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
    const std::string start_line = "Starting worker with max_concurrent=2, poll_interval=5s";
    // Stays at -1 until the child has started, which the guard in front of the signal relies on.
    pid_t pid = -1;
    bool seen = false;
    // A schema and a key prefix of its own, so its poll cycle meets no other test's jobs.
    quorvane::testing::TestSchema schema;
    // Once the worker runs it stops only on request: ask it as soon as its start line shows.
    auto run = run_program(
        {"worker"}, dir_.path(),
        {{"DATABASE_URL", database_url},
         {"DATABASE_SCHEMA", schema.name()},
         {"REDIS_URL", redis_url},
         {"QUORVANE_REDIS_PREFIX", "program-test-" + schema.name() + ":"},
         {"QUORVANE_LOG", "off"}},
        [&](process::Stream stream, std::string_view line) {
            // `seen` limits this to one signal, so a repeated line cannot send a second one during
            // the shutdown.
            if (stream == process::Stream::Stdout && line == start_line && !seen) {
                seen = true;
                // Only ever the child itself: a pid of 1 or less would signal whole groups.
                if (pid > 1) ::kill(pid, SIGTERM);
            }
        },
        [&](pid_t started) { pid = started; });
    EXPECT_TRUE(seen) << run.out << run.err;
    // Stopped on request: the loop ends, the worker shuts down and the program exits normally.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
