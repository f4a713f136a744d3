// test-labels: api workbench
// The log of the workbench's `server` sub-command, run as a child against the local services:
// request text that holds line breaks and terminal controls stays inside its own log line.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/api_key/api_key_service.hpp"
#include "core/db/postgres_db.hpp"
#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = quorvane::core::process;
namespace testing_ = quorvane::testing;
using nlohmann::json;

// The child runs on a second thread while this one sends a single register request whose path
// holds line breaks, terminal controls and a forged log line. Once the child is stopped, its
// captured output is searched line by line for that text.
TEST(LogLinesProgram, RequestTextCannotStartALineOfItsOwn) {
    for (const char* name : {"DATABASE_URL", "REDIS_URL", "MONGODB_URL", "QDRANT_URL"}) {
        if (!testing_::service_env(name)) {
            if (testing_::services_required()) FAIL() << name << " is not set";
            GTEST_SKIP() << name << " is not set; start tools/services.sh to run this test";
        }
    }
    testing_::TestSchema schema;
    auto store = quorvane::core::db::PostgresDb::open(*testing_::service_env("DATABASE_URL"), schema.name());
    namespace keys = quorvane::core::api_key;
    // The child is given the key in a request header, whereas the store receives its id and hash.
    // The row has to exist before the request is sent.
    const std::string key = keys::ApiKeyService().generate_key(keys::ApiKeyType::user);
    store->create_api_key(quorvane::core::db::CreateApiKeyConfig(keys::ApiKeyService::extract_key_id(key),
                                                                 keys::hash_key(key), "quser_", "log test", "user"));
    testing_::TempDir dir;

    const int port = testing_::unused_port();
    auto env = process::Environment::current();
    for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT"}) env.unset(name);
    // Colour codes begin with the escape byte that the loop over the output forbids, so coloured
    // output would fail the test by itself.
    env.set("NO_COLOR", "1");
    env.set("DATABASE_SCHEMA", schema.name());
    env.set("QUORVANE_SFTP_ROOT", dir.path().string());
    env.set("QUORVANE_OUTPUT_DIR", dir.path().string());
    env.set("QUORVANE_REDIS_PREFIX", testing_::unique_name("loglines") + ":");
    process::Command command;
    command.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane_playground", "server", "--port", std::to_string(port)};
    command.env = env;
    command.working_dir = dir.path();
    command.timeout = std::chrono::seconds(180);
    auto kill = std::make_shared<process::KillSwitch>();
    command.kill_switch = kill;
    process::Result result;
    // The call blocks until the child ends, hence the thread. It writes `result`, which may be
    // read only after the join.
    std::thread runner([&] { result = process::run(command); });

    const std::string forged = "2030-01-01T00:00:00.000000Z  info quorvane: [REGISTER] File registered: forged";
    std::optional<testing_::HttpReply> reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testing_::loopback_accepts(port)) {
            // Dumping through the JSON library escapes the newline, carriage return and escape
            // byte, so the body is valid JSON and the server decodes the raw characters again. The
            // bytes C2 85 are U+0085, a line break outside ASCII.
            const std::string body = json{{"file_path", "/no/such/clip.mp4\n" + forged + "\r\n\x1b[2J\xc2\x85" + forged}}.dump();
            reply = testing_::http_request("127.0.0.1", port, "POST", "/api/v1/files/register",
                                           {{"X-API-Key", key}, {"Content-Type", "application/json"}}, body);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stop and join come before the first ASSERT, because returning with a joinable thread would
    // terminate the test process.
    kill->kill();
    runner.join();

    ASSERT_TRUE(reply.has_value()) << result.out << result.err;
    EXPECT_EQ(reply->status, 200u) << reply->body;
    // The reply keeps the real newline after JSON decoding; escaping is expected in the log alone.
    EXPECT_EQ(json::parse(reply->body)["message"].get<std::string>().rfind("File not found: /no/such/clip.mp4\n", 0),
              0u);

    int starting = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("2030-01-01T00:00:00", 0), 0u) << "a forged line: " << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        if (line.find("[REGISTER] Starting registration for: ") != std::string::npos) {
            ++starting;
            EXPECT_NE(line.find("/no/such/clip.mp4\\n" + forged + "\\r\\n\\x1b[2J\\u{85}" + forged), std::string::npos)
                << line;
        }
    }
    // Without this count the loop would also pass on output that had no registration line at all.
    EXPECT_EQ(starting, 1) << result.out;
}

}  // namespace
