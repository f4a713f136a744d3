// test-labels: server
// The built server program run as a child: exit statuses, the placeholder lines of the
// eighteen sub-commands that only echo what they parsed, and `server` against the local
// services (the detailed health report, start-up failures reported with their causes).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/json_keys.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace process = quorvane::core::process;
namespace testing_ = quorvane::testing;
using quorvane::testing::keys_of;

namespace {

using Texts = std::vector<std::string>;
using Env = std::map<std::string, std::optional<std::string>>;

// Starts the built binary as a child process and compares its exit status, standard output and
// standard error with expected text. Each child is described by program(), which fixes its
// arguments, environment and time limit. run() waits for the child to end by itself, while the
// health report test runs its server on a thread, because that child ends only when its kill
// switch is used. The command line tests need no services; those built on QuorvaneServer are
// skipped or fail without them. The texts in kAbouts must stay in the order of the help output,
// since the help test searches for them in sequence.
const char* kAbouts[] = {"Register a video file",
                         "Process video (generate all JSON files)",
                         "Generate chunks and store in database",
                         "Generate story for cut scenes",
                         "Vectorize chunks",
                         "Play video with overlays",
                         "Start watching directories",
                         "Check system resources and recommend processing strategy",
                         "Start API server",
                         "Start job worker",
                         "Query using RAG",
                         "Lookup UUID from path",
                         "Resolve path from UUID",
                         "Generate thumbnails for videos",
                         "Show storage status report",
                         "Manage output backups",
                         "Manage API keys",
                         "Manage Gitea API tokens",
                         "Manage n8n API keys"};

// The program with these arguments and the test's environment minus the settings these tests
// control, plus `env` (nullopt removes a variable).
process::Command program(const Texts& args, const Env& env = {}) {
    // The child gets an edited copy of this process's environment, so service addresses such as
    // DATABASE_URL still reach it. The three names are removed so that a developer's shell cannot
    // change the results: a set QUORVANE_SERVER_PORT, for example, would break the case that
    // expects port 3002.
    auto environment = process::Environment::current();
    for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT", "DATABASE_SCHEMA"}) {
        environment.unset(name);
    }
    // Applied after the removals above, so a test can bring back one of those names, as the server
    // tests do with QUORVANE_SERVER_PORT and QUORVANE_LOG. An empty string still counts as a value
    // and sets the variable to empty; only nullopt removes it.
    for (const auto& [name, value] : env) {
        if (value) environment.set(name, *value);
        else environment.unset(name);
    }
    process::Command command;
    command.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane"};
    // Each argument stays an element of its own, so a path with a space such as "/v/a b.mp4" needs
    // no quoting.
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = environment;
    // Must stay above the 90 seconds for which the health report test waits for its server;
    // otherwise the time limit could end the child while the test is still polling.
    command.timeout = std::chrono::seconds(120);
    return command;
}

// Returns a value, so it can only use EXPECT here: the ASSERT macros need a function returning
// void. After a timeout the failure is recorded and the caller still gets the result to check.
process::Result run(const Texts& args, const Env& env = {}) {
    auto result = process::run(program(args, env));
    EXPECT_FALSE(result.timed_out);
    return result;
}

// Builds the label for failure messages, such as "help process" for {"help", "process"}. Nothing
// is quoted, so the text is for reading and not for splitting again; an empty list gives an empty
// string.
std::string joined(const Texts& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// ---- command line ----

TEST(QuorvaneProgram, ExitStatuses) {
    struct Case {
        Texts args;
        int status;
    };
    // Many cases come in pairs around a limit. A thumbnail count of 4294967295 (2^32 - 1) passes
    // and 4294967296 fails; port 65536 is one past the 16-bit range, batch size 2147483648 one
    // past the signed 32-bit range, and TTL 9223372036854775808 one past the signed 64-bit range.
    // Action names are case-sensitive, so "create" passes and "Create" fails. Repeating is
    // accepted for the list options -m and --cloud, but refused for flags such as --force and for
    // single values such as --port.
    const Case cases[] = {
        {{"--version"}, 0},
        {{"-V"}, 0},
        {{"help"}, 0},
        {{"help", "process"}, 0},
        {{"--help"}, 0},
        {{"process", "-h"}, 0},
        {{"server", "--port", "65536"}, 2},
        {{"server", "--port", "x"}, 2},
        {{"server", "--port", "-1"}, 2},
        {{"server", "--port", "1", "--port", "2"}, 2},
        {{"server", "--host", "a", "--host", "b"}, 2},
        {{"api-key", "Create"}, 2},
        {{"api-key", "create"}, 0},
        {{"gitea", "Verify"}, 2},
        {{"n8n", "remove"}, 2},
        {{"process", "c", "-m", "a", "-m", "b"}, 0},
        {{"process", "c", "--force", "--force"}, 2},
        {{"process", "c", "--cloud", "a", "--cloud", "b", "--resume"}, 0},
        {{"process"}, 2},
        {{"register", "a", "b"}, 2},
        {{"system", "--gpu", "--gpu"}, 2},
        {{"thumbnails", "-c", "4294967296"}, 2},
        {{"thumbnails", "-c", "4294967295"}, 0},
        {{"worker", "--batch-size=2147483648"}, 2},
        {{"worker", "--max-concurrent", "18446744073709551615"}, 0},
        {{"backup", "cleanup", "-1"}, 2},
        {{"api-key", "list", "--ttl", "9223372036854775808"}, 2},
        {{"n8n", "list", "--api-key", "a", "--api-key", "b"}, 2},
        {{"nonsense"}, 2},
        {{"play", "x", "--unknown"}, 2},
        {{"help", "nonsense"}, 2},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.exit_code, c.status) << joined(c.args) << "\n" << result.out << result.err;
        // A rejected command line must keep standard output empty, so that a caller reading it
        // never takes an error for a result. Only the word "Usage" is looked for, which leaves the
        // wording of the parser's message free. An accepted one must write nothing at all to
        // standard error.
        if (c.status == 2) {
            EXPECT_TRUE(result.out.empty()) << joined(c.args) << ": " << result.out;
            EXPECT_NE(result.err.find("Usage"), std::string::npos) << joined(c.args) << ": " << result.err;
        } else {
            EXPECT_EQ(result.err, "") << joined(c.args);
        }
    }
}

TEST(QuorvaneProgram, NoArgumentsShowTheHelpOnStandardErrorWithStatusTwo) {
    auto result = run({});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Digital asset management system with video analysis and RAG"), std::string::npos)
        << result.err;
    // This is the last entry of kAbouts, so finding it shows that the help runs on to the end of
    // the sub-command list.
    EXPECT_NE(result.err.find("Manage n8n API keys"), std::string::npos) << result.err;
}

TEST(QuorvaneProgram, VersionAndHelpOnStandardOutput) {
    EXPECT_EQ(run({"--version"}).out, "quorvane 1.0.0\n");
    EXPECT_EQ(run({"-V"}).out, "quorvane 1.0.0\n");
    for (const Texts& args : {Texts{"--help"}, Texts{"-h"}, Texts{"help"}}) {
        auto help = run(args).out;
        EXPECT_NE(help.find("Digital asset management system with video analysis and RAG"), std::string::npos)
            << joined(args) << "\n" << help;
        // Each search starts where the previous text was found, which turns a check for presence
        // into a check of order. If "Start job worker" stood before "Start API server", the search
        // for it would begin too late and find nothing. After a miss the position stays put, so
        // the remaining texts are still checked.
        std::size_t at = 0;
        for (const char* about : kAbouts) {
            auto found = help.find(about, at);
            EXPECT_NE(found, std::string::npos) << joined(args) << ": " << about << " missing or out of order";
            if (found != std::string::npos) at = found;
        }
    }
    // Both spellings of the request for a sub-command's help have to show the same options and
    // defaults.
    for (const Texts& args : {Texts{"server", "--help"}, Texts{"help", "server"}}) {
        auto help = run(args).out;
        for (const char* text : {"--host", "HOST", "127.0.0.1", "--port", "PORT",
                                 "Port (defaults to QUORVANE_SERVER_PORT env var, or 3002 for production)"}) {
            EXPECT_NE(help.find(text), std::string::npos) << joined(args) << ": " << text << "\n" << help;
        }
    }
    auto api_key = run({"api-key", "--help"}).out;
    EXPECT_NE(api_key.find("create, list, validate, revoke, rotate, stats"), std::string::npos) << api_key;
    auto thumbnails = run({"help", "thumbnails"}).out;
    for (const char* text : {"-c", "--count", "COUNT", "6", "Number of thumbnails per video"}) {
        EXPECT_NE(thumbnails.find(text), std::string::npos) << text << "\n" << thumbnails;
    }
}

TEST(QuorvaneProgram, PlaceholderLines) {
    // Here `out` is the whole of standard output, compared for equality, so the final newline and
    // the order of the lines count.
    struct Case {
        Texts args;
        std::string out;
    };
    const Case cases[] = {
        {{"register", "/v/a b.mp4"}, "Registering video: /v/a b.mp4\n"},
        {{"process", "clip-01", "-m", "asr,cut", "--cloud", "yolo", "--force"},
         "Processing video: clip-01\nModules: Some([\"asr\", \"cut\"])\nCloud modules: Some([\"yolo\"])\n"
         "Force: true, Resume: false\n"},
        {{"process", "x", "--modules", "asr,cut", "-m", "yolo", "--resume"},
         "Processing video: x\nModules: Some([\"asr\", \"cut\", \"yolo\"])\nCloud modules: None\n"
         "Force: false, Resume: true\n"},
        {{"process", "x"}, "Processing video: x\nModules: None\nCloud modules: None\nForce: false, Resume: false\n"},
        {{"chunk", "u1"}, "Generating chunks for: u1\n"},
        {{"story", "u1"}, "Generating story for: u1\n"},
        {{"vectorize", "all"}, "Vectorizing chunks for: all\n"},
        {{"play", "t"}, "Playing video: t\n"},
        {{"watch", "a,b"}, "Watching directories: Some(\"a,b\")\n"},
        {{"watch"}, "Watching directories: None\n"},
        {{"watch", "tab\there \"quoted\" back\\slash\r\nnext"},
         "Watching directories: Some(\"tab\\there \\\"quoted\\\" back\\\\slash\\r\\nnext\")\n"},
        {{"watch", "caf\xc3\xa9 \x7f"}, "Watching directories: Some(\"caf\xc3\xa9 \\u{7f}\")\n"},
        {{"system"},
         "Checking system resources...\nSystem Information:\n  CPU: (would show CPU info)\n"
         "  Memory: (would show memory info)\n(System resource checking would be implemented here)\n"},
        {{"system", "--gpu"},
         "Checking system resources...\nSystem Information:\n  CPU: (would show CPU info)\n"
         "  Memory: (would show memory info)\nGPU details: (would show GPU info if available)\n"
         "(System resource checking would be implemented here)\n"},
        {{"worker", "--batch-size=-5"}, "Starting job worker\nMax concurrent: None\nPoll interval: None\nBatch size: Some(-5)\n"},
        {{"worker", "--max-concurrent", "4", "--poll-interval", "18446744073709551615"},
         "Starting job worker\nMax concurrent: Some(4)\nPoll interval: Some(18446744073709551615)\nBatch size: None\n"},
        {{"query", "who is there"}, "Querying: who is there\n"},
        {{"lookup", "/v/a.mp4"}, "Looking up UUID for path: /v/a.mp4\n"},
        {{"resolve", "u1"}, "Resolving path for UUID: u1\n"},
        {{"thumbnails"}, "Generating thumbnails\nUUID: None\nCount: 6\n"},
        {{"thumbnails", "u1", "--count", "3"}, "Generating thumbnails\nUUID: Some(\"u1\")\nCount: 3\n"},
        {{"status"}, "Checking storage status\nUUID: None\n"},
        {{"status", "u1"}, "Checking storage status\nUUID: Some(\"u1\")\n"},
        {{"backup", "cleanup", "7"}, "Backup action: cleanup\nDays to keep: Some(7)\n"},
        {{"backup", "anything"}, "Backup action: anything\nDays to keep: None\n"},
        {{"api-key", "create", "ingest-bot", "--ttl", "30", "--key", "x"},
         "API Key action: Create\nName: Some(\"ingest-bot\")\nKey type: None\nTTL: Some(30)\nKey: Some(\"****\")\n"},
        {{"api-key", "create", "ingest-bot", "--ttl", "30"},
         "API Key action: Create\nName: Some(\"ingest-bot\")\nKey type: None\nTTL: Some(30)\nKey: None\n"},
        {{"api-key", "stats", "--key-type", "Anything", "--ttl=-2"},
         "API Key action: Stats\nName: None\nKey type: Some(\"Anything\")\nTTL: Some(-2)\nKey: None\n"},
        {{"gitea", "create", "--username", "bob", "--password", "hunter2-secret", "--token-name", "ci",
          "--scopes", "read:repository,write:issue"},
         "Gitea action: Create\nUsername: Some(\"bob\")\nToken name: Some(\"ci\")\n"
         "Scopes: Some(\"read:repository,write:issue\")\n"},
        {{"gitea", "verify"}, "Gitea action: Verify\nUsername: None\nToken name: None\nScopes: None\n"},
        {{"n8n", "delete", "--api-key", "n8n-secret-key", "--label", "ops", "--expires-in-days", "90"},
         "n8n action: Delete\nAPI key: Some(\"****\")\nLabel: Some(\"ops\")\nExpires in days: Some(90)\n"},
        {{"n8n", "list"}, "n8n action: List\nAPI key: None\nLabel: None\nExpires in days: None\n"},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.exit_code, 0) << joined(c.args) << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << joined(c.args);
        EXPECT_EQ(result.err, "") << joined(c.args);
    }
}

// ---- server ----

// The program's `server` sub-command against the services of tools/services.sh.
class QuorvaneServer : public ::testing::Test {
protected:
    // FAIL and GTEST_SKIP both return from SetUp, and GoogleTest then leaves out the test body, so
    // the tests can count on the four variables being set. The first missing name decides. Where
    // services are declared required, a missing one is a failure, so that such a run cannot pass
    // by skipping everything.
    void SetUp() override {
        for (const char* name : {"DATABASE_URL", "REDIS_URL", "MONGODB_URL", "QDRANT_URL"}) {
            if (!testing_::service_env(name)) {
                if (testing_::services_required()) FAIL() << name << " is not set";
                GTEST_SKIP() << name << " is not set; start tools/services.sh to run this test";
            }
        }
    }
};

TEST_F(QuorvaneServer, ServesTheDetailedReportEndingInResources) {
    struct Case {
        const char* what;
        bool option;  // --port given; the setting then names another port
    };
    // The first round passes --port while the setting names a different port, so the server is
    // only reached if the option wins over the setting. The second round gives no option, and the
    // port has to come from the setting.
    for (const Case& c : {Case{"--port", true}, Case{"QUORVANE_SERVER_PORT", false}}) {
        SCOPED_TRACE(c.what);
        const int port = testing_::unused_port();
        const std::string p = std::to_string(port);
        Env env{{"QUORVANE_SERVER_PORT", c.option ? std::to_string(testing_::unused_port()) : p},
                {"QUORVANE_REDIS_PREFIX", testing_::unique_name("qvsrv") + ":"}};
        auto command = program(c.option ? Texts{"server", "--port", p} : Texts{"server"}, env);
        // Shared between the command and this test, because the server does not end by itself and
        // has to be stopped from this thread. It must be in the command before the runner thread
        // starts.
        auto kill = std::make_shared<process::KillSwitch>();
        command.kill_switch = kill;
        process::Result result;
        // process::run returns only after the child has ended, so it needs a thread of its own
        // while this one sends the request. The lambda holds `command` and `result` by reference:
        // both must outlive the thread, and `result` may be read only after the join.
        std::thread runner([&] { result = process::run(command); });

        std::optional<testing_::HttpReply> reply;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            // An accepted connection is the sign that the server is up, and the report is then
            // requested once. If the port never opens, `reply` stays empty and the ASSERT after
            // the join prints what the server wrote.
            if (testing_::loopback_accepts(port)) {
                reply = testing_::http_request("127.0.0.1", port, "GET", "/health/detailed");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The order is fixed: kill, join, then assert. Without the kill, the join would wait for
        // the command's time limit. An ASSERT that returned before the join would destroy a
        // running std::thread, which terminates the whole test program.
        kill->kill();
        runner.join();

        ASSERT_TRUE(reply.has_value()) << result.out << result.err;
        EXPECT_EQ(reply->status, 200u);
        // ordered_json keeps the keys in the order of the reply; plain nlohmann::json sorts them,
        // and the comparisons of key order below would lose their meaning.
        auto body = nlohmann::ordered_json::parse(reply->body);
        EXPECT_EQ(keys_of(body), (Texts{"status", "version", "build_git_hash", "build_timestamp", "uptime_ms",
                                        "services", "resources"}))
            << reply->body;
        EXPECT_EQ(body["status"], "ok") << reply->body;
        const auto& r = body["resources"];
        EXPECT_EQ(keys_of(r), (Texts{"cpu_used_percent", "cpu_idle_percent", "memory_available_mb",
                                     "memory_total_mb", "memory_used_percent", "gpu_available", "gpu_utilization",
                                     "gpu_memory_used_pct"}))
            << r.dump();
        // The parser takes a number as floating point only if it is written as one: 37.0 passes
        // and 37 does not. This holds the server to writing percentages with a fraction even when
        // they are whole.
        EXPECT_TRUE(r["cpu_used_percent"].is_number_float()) << r.dump();
        EXPECT_TRUE(r["cpu_idle_percent"].is_number_float()) << r.dump();
        // Idle and used must complement each other, as 12.5 and 87.5 do; the comparison allows for
        // a few units of rounding in the last place.
        EXPECT_DOUBLE_EQ(r["cpu_used_percent"].get<double>() + r["cpu_idle_percent"].get<double>(), 100.0);
        EXPECT_TRUE(r["memory_total_mb"].is_number_unsigned()) << r.dump();
        EXPECT_GT(r["memory_total_mb"].get<std::uint64_t>(), 0u) << "this machine's memory is readable";
        EXPECT_TRUE(r["gpu_available"].is_boolean()) << r.dump();
        // Without a GPU the two readings have to be null and not zero, which would look like an
        // idle GPU. With one, the values depend on the machine and are not checked.
        if (r["gpu_available"] == false) {
            EXPECT_TRUE(r["gpu_utilization"].is_null());
            EXPECT_TRUE(r["gpu_memory_used_pct"].is_null());
        }
        // The start line, then the server's log with the address it serves.
        EXPECT_TRUE(result.out.starts_with("Starting API server on 127.0.0.1:" + p + "\n")) << result.out;
        EXPECT_NE(result.out.find("Starting API server at http://127.0.0.1:" + p), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(QuorvaneServer, StartFailuresAreReportedWithTheirCausesAndStatusOne) {
    // Keeps its port taken until the test ends, so it has to outlive the loop that starts the
    // server on that port.
    testing_::HeldPort held;
    const std::string busy = std::to_string(held.port());
    const std::string closed = std::to_string(testing_::unused_port());
    struct Case {
        const char* what;
        Texts args;
        Env env;
        std::string out;
        std::string err;  // the whole report, as an ECMAScript pattern
    };
    // The first case reaches port 3002 because program() removes QUORVANE_SERVER_PORT; the second
    // shows that an explicit 0 is not mistaken for a missing port and replaced by that default.
    // The MongoDB case also uses port 0, which lets the system choose a free port, so a busy port
    // cannot be the cause of the failure. Its URL limits server selection to 1000 ms, so the
    // driver gives up after about a second.
    const Case cases[] = {
        {"a host name, and the default port", {"server", "--host", "localhost"}, {},
         "Starting API server on localhost:3002\n", "Error: Invalid server address localhost:3002: [^\n]+\n"},
        {"port 0 is passed on", {"server", "--host", "localhost", "--port", "0"}, {},
         "Starting API server on localhost:0\n", "Error: Invalid server address localhost:0: [^\n]+\n"},
        {"the port in use", {"server", "--port", busy}, {}, "Starting API server on 127.0.0.1:" + busy + "\n",
         "Error: Address already in use\n"},
        // The driver's reason is the one cause, below the step that failed.
        {"MongoDB not answering",
         {"server", "--port", "0"},
         {{"MONGODB_URL", "mongodb://127.0.0.1:" + closed + "/?serverSelectionTimeoutMS=1000"}},
         "Starting API server on 127.0.0.1:0\n",
         "Error: Failed to [^\n]+\n\nCaused by:\n    [^ \n][^\n]*\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Env env = c.env;
        env["QUORVANE_REDIS_PREFIX"] = testing_::unique_name("qvsrv") + ":";
        env["QUORVANE_LOG"] = "off";  // the start line and the report alone; the log is checked elsewhere
        // No kill switch is needed, since the server is expected to end by itself. If it started
        // after all, the time limit in program() would end the wait and run() would record the
        // failure.
        auto result = run(c.args, env);
        EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
        // The start line is expected even though the start fails, so it has to be printed before
        // the failing step.
        EXPECT_EQ(result.out, c.out);
        // regex_match has to cover the whole text, so anything before or after the report fails
        // the case. In the MongoDB pattern this allows exactly one cause line, indented by four
        // spaces.
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
    }
}

}  // namespace
