// test-labels: api workbench
// The workbench's `server` sub-command as a child process against the local services: the
// watcher's lines first, then the API server on --port or QUORVANE_SERVER_PORT; start-up
// failures after the watcher lines end the program with status 1.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace process = quorvane::core::process;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Builds the command without running it, so a test can add a kill switch first or run it directly.
// The entries of `env` are applied last and win over both the removed variables and the generated
// prefix.
process::Command server_command(const std::vector<std::string>& args, const fs::path& cwd, const Env& env) {
    auto environment = process::Environment::current();
    // Removed so that a port, schema or watch directory from the developer's shell cannot replace
    // what a test expects; the service URLs are passed on.
    for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT", "DATABASE_SCHEMA", "QUORVANE_SFTP_ROOT"}) {
        environment.unset(name);
    }
    environment.set("NO_COLOR", "1");
    // A prefix of its own, so nothing this program writes meets another test's keys.
    environment.set("QUORVANE_REDIS_PREFIX", quorvane::testing::unique_name("srvcmd") + ":");
    for (const auto& [name, value] : env) {
        if (value) environment.set(name, *value);
        else environment.unset(name);
    }
    process::Command command;
    command.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane_playground", "server"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = environment;
    command.working_dir = cwd;
    command.timeout = std::chrono::seconds(120);
    return command;
}

// A final newline adds no empty entry, so the indexes that the tests compare count real lines.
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

// The index of the first line ending with `tail`, or -1.
int line_ending_with(const std::string& text, const std::string& tail) {
    auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Matches the end because log lines carry a prefix. The index itself matters to callers,
        // which compare positions to check the order of the output.
        if (lines[i].ends_with(tail)) return static_cast<int>(i);
    }
    return -1;
}

class ServerCommand : public ::testing::Test {
protected:
    // A skip or fatal failure in SetUp keeps the test body from running, so the tests can rely on
    // all four variables being set. Whether a missing one skips or fails depends on
    // `services_required`.
    void SetUp() override {
        for (const char* name : {"DATABASE_URL", "REDIS_URL", "MONGODB_URL", "QDRANT_URL"}) {
            if (!quorvane::testing::service_env(name)) {
                if (quorvane::testing::services_required()) FAIL() << name << " is not set";
                GTEST_SKIP() << name << " is not set; start tools/services.sh to run this test";
            }
        }
    }
    quorvane::testing::TempDir dir_;
};

TEST_F(ServerCommand, ServesOnThePortOfTheOptionOrTheSettingAfterTheWatcherLines) {
    const fs::path upload = dir_.path() / "upload";
    fs::create_directories(upload);
    // The capital extension checks that the scan ignores case, and one byte of content is enough
    // for the file to be counted.
    std::ofstream(upload / "arrived.MP4") << "x";
    const fs::path missing = dir_.path() / "no-such-upload-dir";

    struct Case {
        const char* what;
        bool option;        // --port given (the setting then names another port)
        fs::path sftp_root;
        std::string scan_line;
    };
    // The cases pair each way of choosing the port with a different state of the watch directory:
    // one that holds a video, and one that does not exist and must not stop the server.
    const Case cases[] = {
        {"--port", true, upload, "Found 1 video files in " + upload.string() + " (use API to register)"},
        {"QUORVANE_SERVER_PORT", false, missing, "Directory does not exist, skipping: " + missing.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int port = quorvane::testing::unused_port();
        const std::string p = std::to_string(port);
        Env env{{"QUORVANE_SFTP_ROOT", c.sftp_root.string()},
                {"QUORVANE_SERVER_PORT", c.option ? std::to_string(quorvane::testing::unused_port()) : p}};
        auto command = server_command(c.option ? std::vector<std::string>{"--port", p} : std::vector<std::string>{},
                                      dir_.path(), env);
        auto kill = std::make_shared<process::KillSwitch>();
        command.kill_switch = kill;
        process::Result result;
        // `process::run` returns when the child ends, so it needs its own thread while this one
        // polls. `result` belongs to that thread until the join.
        std::thread runner([&] { result = process::run(command); });

        std::optional<quorvane::testing::HttpReply> reply;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        // Start-up takes an unknown time, so the port is tried every 100 ms. The 90 s limit is
        // shorter than the command's 120 s, so a server that never listens is still stopped from
        // here.
        while (std::chrono::steady_clock::now() < deadline) {
            if (quorvane::testing::loopback_accepts(port)) {
                reply = quorvane::testing::http_request("127.0.0.1", port, "GET", "/health/detailed");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The server runs until it is stopped, so the join would wait for the command's time-out
        // without this. Both steps come before the ASSERT, which may leave the function.
        kill->kill();
        runner.join();

        ASSERT_TRUE(reply.has_value()) << result.out << result.err;
        EXPECT_EQ(reply->status, 200u);
        // The ordered JSON type keeps the members as they were sent, so the comparison below also
        // checks the order of the services.
        auto body = nlohmann::ordered_json::parse(reply->body);
        EXPECT_EQ(body["status"], "ok") << reply->body;
        std::vector<std::string> services;
        for (const auto& [name, status] : body["services"].items()) {
            services.push_back(name);
            EXPECT_EQ(status["status"], "ok") << name << ": " << status.dump();
        }
        EXPECT_EQ(services, (std::vector<std::string>{"postgres", "redis", "qdrant", "mongodb"}));

        const std::string& out = result.out;
        int starting = line_ending_with(out, "Starting Auto-Ingest Watcher...");
        int video_watcher = line_ending_with(out, "Starting Video File Watcher (auto-registration disabled)...");
        int dirs = line_ending_with(out, "Watch directories: [\"" + c.sftp_root.string() + "\"]");
        int started = line_ending_with(out, "Auto-Ingest Watcher started successfully.");
        int api = line_ending_with(out, "Starting API server at http://127.0.0.1:" + p);
        // A missing line has index -1. The first check requires 0 or more and each later index
        // must be larger, so the chain proves that all five lines are present as well as in order.
        EXPECT_GE(starting, 0) << out;
        EXPECT_LT(starting, video_watcher) << out;
        EXPECT_LT(video_watcher, dirs) << out;
        EXPECT_LT(dirs, started) << out;
        EXPECT_LT(started, api) << out;
        // The first scan runs at once, not a minute later.
        EXPECT_GT(line_ending_with(out, c.scan_line), video_watcher) << out;
    }
}

// The host must be a numeric address, so "localhost" is refused. The watcher has started by then,
// and its lines remain in the output of a run that ends with status 1.
TEST_F(ServerCommand, HostNameFailsBeforeBindingAfterTheWatcherLines) {
    const std::string p = std::to_string(quorvane::testing::unused_port());
    auto result = process::run(server_command({"--host", "localhost", "--port", p}, dir_.path(), {}));
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_GE(line_ending_with(result.out, "Auto-Ingest Watcher started successfully."), 0) << result.out;
    EXPECT_EQ(line_ending_with(result.out, "Starting API server at http://localhost:" + p), -1) << result.out;
    EXPECT_EQ(result.out.find("Starting API server at"), std::string::npos) << result.out;
    // Only the beginning is compared, so further detail may follow the address.
    EXPECT_EQ(result.err.rfind("Error: Invalid server address localhost:" + p, 0), 0u) << result.err;
}

TEST_F(ServerCommand, MongoDownFailsAfterTheWatcherLines) {
    // Nothing listens on this port. The selection time-out makes the driver give up after 1000 ms
    // and not after its much longer default.
    const std::string mongo = "mongodb://127.0.0.1:" + std::to_string(quorvane::testing::unused_port()) +
                              "/?serverSelectionTimeoutMS=1000";
    auto result = process::run(server_command({"--port", std::to_string(quorvane::testing::unused_port())},
                                              dir_.path(), {{"MONGODB_URL", mongo}}));
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    int starting = line_ending_with(result.out, "Starting Auto-Ingest Watcher...");
    int started = line_ending_with(result.out, "Auto-Ingest Watcher started successfully.");
    EXPECT_GE(starting, 0) << result.out;
    // Also proves that the second line is present, since a missing line would give -1.
    EXPECT_GT(started, starting) << result.out;
    EXPECT_EQ(result.out.find("Starting API server at"), std::string::npos) << result.out;
    // The error comes from creating the cache indexes, the step that needs MongoDB and runs before
    // the API server is announced.
    EXPECT_EQ(result.err.rfind("Error: Failed to create cache indexes", 0), 0u) << result.err;
}

}  // namespace
