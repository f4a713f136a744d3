/*
 * Gives each system test its own corner of the shared services and runs the built programs against
 * it. The isolation step writes the schema, key prefix, collection and output directory into this
 * process's environment, which the programs started later inherit, so it has to come before them.
 * Server and worker write to log files in the test's temporary directory, and those logs explain a
 * failure. The request and SQL helpers then look at the running system from outside, over HTTP and
 * through the store's pool.
 */
#include "support/system_fixture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <regex>

#include <fmt/format.h>

#include "core/process/child.hpp"

namespace quorvane::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = core::db;
namespace http = core::http;
namespace process = core::process;
using json = nlohmann::json;

// ASSERT_ macros can only return from a void function, so the work sits in set_up_isolation and
// the outcome is read here from the test's own state.
bool SystemFixture::isolate(const std::string& tag_stem, const std::vector<std::string>& also_unset) {
    set_up_isolation(tag_stem, also_unset);
    return !IsSkipped() && !HasFatalFailure();
}

void SystemFixture::set_up_isolation(const std::string& tag_stem, const std::vector<std::string>& also_unset) {
    QV_REQUIRE_SERVICE(database_url, "DATABASE_URL");
    QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
    QV_REQUIRE_SERVICE(qdrant_url, "QDRANT_URL");
    QV_REQUIRE_SERVICE(embed_url, "QUORVANE_EMBED_URL");
    QV_REQUIRE_SERVICE(summary_url, "QUORVANE_LLM_SUMMARY_URL");
    QV_REQUIRE_SERVICE(mongo_url, "MONGODB_URL");
    database_url_ = database_url;
    redis_url_ = redis_url;
    qdrant_url_ = qdrant_url;
    embed_url_ = embed_url;
    summary_url_ = summary_url;
    mongo_url_ = mongo_url;
    schema_ = std::make_unique<TestSchema>();
    store_ = db::PostgresDb::open(database_url_, schema_->name());

    // The programs get these through the environment, so the test can run beside any other.
    const std::string tag = fmt::format("{}{}x{:08x}", tag_stem, ::getpid(), std::random_device{}());
    // One tag names everything the test owns. With the stem "sys_", process 4711 and the random
    // value 0x2a it is "sys_4711x0000002a", giving the prefix "sys_4711x0000002a:" and collections
    // such as "sys_4711x0000002a_main".
    prefix_ = tag + ":";
    collections_ = {tag + "_main", tag + "_face", tag + "_voice"};
    http::Client qdrant;
    auto made = qdrant.put_json(qdrant_url_ + "/collections/" + collections_[0],
                                R"({"vectors": {"size": 768, "distance": "Cosine"}})");
    ASSERT_TRUE(made.is_success()) << made.status << " " << made.body;
    fs::create_directories(out_dir());
    ::setenv("DATABASE_SCHEMA", schema_->name().c_str(), 1);
    ::setenv("QUORVANE_REDIS_PREFIX", prefix_.c_str(), 1);
    ::setenv("QDRANT_COLLECTION", collections_[0].c_str(), 1);
    ::setenv("QUORVANE_OUTPUT_DIR", out_dir().c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    std::vector<std::string> unset = {"QUORVANE_LOG", "QUORVANE_SERVER_PORT", "PROBE_ENABLED", "QUORVANE_FRAME_DIR"};
    unset.insert(unset.end(), also_unset.begin(), also_unset.end());
    for (const auto& name : unset) ::unsetenv(name.c_str());
    const auto env = process::Environment::current();
    for (const auto& entry : env.entries()) {
        // Entries read NAME=value while unsetenv takes the bare name, so the text before the first
        // '=' is cut out. Matching on the prefix clears these variables without a list of their
        // names.
        if (entry.starts_with("QUORVANE_SCRIPT_FIXTURE_")) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
    }
}

void SystemFixture::create_key(const std::string& name) {
    auto created = process::run({.argv = {playground(), "api-key", "create", name},
                                 .stdin_mode = process::Stdin::Null,
                                 .timeout = 2min});
    ASSERT_TRUE(created.success()) << created.status_text() << ": " << created.err;
    std::smatch m;
    // The key is taken from the command's printed text: the run of non-blank characters after "API
    // Key:" and at least one space. A change to that output line breaks this step. The match
    // points into created.out, so key_ copies it while the output is alive.
    ASSERT_TRUE(std::regex_search(created.out, m, std::regex("API Key: +(\\S+)"))) << created.out;
    key_ = m[1];
}

void SystemFixture::start_server() {
    port_ = unused_port();
    base_ = fmt::format("http://127.0.0.1:{}", port_);
    ASSERT_EQ(server_.start({binary("quorvane"), "server", "--host", "127.0.0.1", "--port", std::to_string(port_)},
                            {.stdin_null = true, .stdout_file = server_log(), .stderr_to_stdout = true}),
              0);
    auto ready = server_.wait_ready(
        [&] {
            // A request sent before the server listens throws. That counts as not ready yet, so
            // the polling goes on until the time limit instead of ending the test.
            try {
                return client_.get(base_ + "/health").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        120s, 200ms);
    ASSERT_EQ(ready, Readiness::Ready) << tail(server_log());
}

void SystemFixture::start_worker(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {playground(), "worker"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only the launch is checked. Unlike start_server, nothing waits here until the worker is at
    // work, so a test has to wait for its effects, for example with job_settled.
    ASSERT_EQ(worker_.start(argv, {.stdin_null = true, .stdout_file = worker_log(), .stderr_to_stdout = true}), 0);
}

void SystemFixture::TearDown() {
    // Both programs stop before their logs are read below, and before the fixture's members are
    // destroyed, which drops the schema and removes the directory the programs were using.
    worker_.stop(180s);
    server_.stop(30s);
    if (HasFailure() && fs::exists(worker_log())) {
        std::cout << "---- worker log (end):\n" << tail(worker_log()) << "\n---- server log (end):\n"
                  << tail(server_log()) << "\n";
    }
}

std::string SystemFixture::binary(const char* name) { return std::string(QUORVANE_BINARY_DIR) + "/" + name; }

std::string SystemFixture::tail(const fs::path& path) const {
    std::string text = read_file(path);
    // With the default of 6000, a log of 10000 bytes is returned from offset 4000; a shorter one
    // comes back whole.
    return text.size() > tail_chars_ ? text.substr(text.size() - tail_chars_) : text;
}

http::Headers SystemFixture::with_key(http::Headers headers) const {
    headers.push_back({"X-API-Key", key_});
    return headers;
}

http::Response SystemFixture::get(const std::string& path, http::Headers headers) const {
    return client_.get(base_ + path, headers);
}

http::Response SystemFixture::post(const std::string& path, const json& body, http::Headers headers) const {
    return client_.post_json(base_ + path, body.dump(), headers);
}

json SystemFixture::ok_json(const http::Response& r, const std::string& what) const {
    // EXPECT_ rather than ASSERT_, since this function returns a value. The early return below
    // keeps an error body, which need not be JSON, away from the parser.
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    if (r.status != 200) return json();
    return json::parse(r.body);
}

pqxx::result SystemFixture::sql(const std::string& statement, const db::Params& params) const {
    return db::exec(store_->pool(), statement, params);
}

std::string SystemFixture::scalar(const std::string& statement, const db::Params& params) const {
    // A result without rows makes at(0) throw, so the statement must yield at least one row.
    auto f = sql(statement, params).at(0)[0];
    return f.is_null() ? "NULL" : f.c_str();
}

bool SystemFixture::job_settled(int job_id) const {
    // Three conditions must hold: the job has ended, no follow-up row is unfinished, and the job
    // failed, had failed processors or already has its five_w1h row. The last one covers the gap
    // before that row is inserted: a completed job without failures whose other follow-ups are
    // finished is still unsettled. PostgreSQL gives true as "t"; a null arrives as "NULL" and so
    // counts as unsettled, and an unknown id throws in scalar.
    return scalar("SELECT j.status IN ('completed', 'failed') AND NOT EXISTS (SELECT 1 FROM job_follow_ups f "
                  "WHERE f.job_id = j.id AND f.finished_at IS NULL) AND (j.status = 'failed' OR "
                  "cardinality(j.failed_processors) > 0 OR EXISTS (SELECT 1 FROM job_follow_ups f "
                  "WHERE f.job_id = j.id AND f.task = 'five_w1h')) FROM monitor_jobs j WHERE j.id = $1",
                  db::Params().add(job_id)) == "t";
}

}  // namespace quorvane::testing
