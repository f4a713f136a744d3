#pragma once

// The set-up the system tests share: the built `quorvane server` and `quorvane_playground worker`
// run as a user runs them, against the local services, each test with a schema, key prefix,
// collections and output directory of its own, and an API key made with the workbench.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/http/client.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

// A test derives from it and calls, in its SetUp, `isolate` first (return when it answers false:
// the test was skipped or failed), then makes what it needs (videos, stand-ins, settings in the
// environment), then `create_key`, `start_server` and `start_worker`. TearDown stops the worker
// and the server and, when the test failed, prints the ends of their logs. For the test's own
// thread only.
class SystemFixture : public ::testing::Test {
protected:
    // Requires the local services; makes this test's schema (and `store_` on it), key prefix
    // `prefix_`, main collection (`collections_`: main, face and voice, of which only the main one
    // is made: the worker makes the others) and output directory, named after `tag_stem`, and
    // puts them in this process's environment for the programs, without the settings of the
    // test environment that would change what they do (`also_unset` adds to them). Call it
    // before any thread of this process exists. False when the test was skipped or failed.
    bool isolate(const std::string& tag_stem, const std::vector<std::string>& also_unset = {});
    // An API key, made as an operator makes one (`quorvane_playground api-key create name`).
    void create_key(const std::string& name);
    // `quorvane server` on a port nothing listens on, until its /health answers.
    void start_server();
    // `quorvane_playground worker` with `args`.
    void start_worker(const std::vector<std::string>& args = {"--poll-interval", "1"});
    void TearDown() override;

    static std::string binary(const char* name);
    static std::string playground() { return binary("quorvane_playground"); }
    std::filesystem::path out_dir() const { return dir_.path() / "output"; }
    std::filesystem::path server_log() const { return dir_.path() / "server.log"; }
    std::filesystem::path worker_log() const { return dir_.path() / "worker.log"; }
    // The last `tail_chars_` characters of a log.
    std::string tail(const std::filesystem::path& path) const;

    // `headers` with the API key.
    core::http::Headers with_key(core::http::Headers headers = {}) const;
    core::http::Response get(const std::string& path, core::http::Headers headers = {}) const;
    core::http::Response post(const std::string& path, const nlohmann::json& body,
                              core::http::Headers headers = {}) const;
    // A 200 answer's JSON; any other status fails the test with the answer (and gives null).
    nlohmann::json ok_json(const core::http::Response& r, const std::string& what) const;

    pqxx::result sql(const std::string& statement, const core::db::Params& params = {}) const;
    // The first field of the first row, "NULL" for a null.
    std::string scalar(const std::string& statement, const core::db::Params& params = {}) const;

    // The job has ended and so has every follow-up task it started: a completed job without
    // failures starts the 5W1H agent last (after its pause), a job with failures never does.
    bool job_settled(int job_id) const;

    TempDir dir_;
    std::unique_ptr<TestSchema> schema_;
    std::shared_ptr<core::db::PostgresDb> store_;
    std::string database_url_, redis_url_, qdrant_url_, embed_url_, summary_url_, mongo_url_;
    std::string prefix_;
    std::vector<std::string> collections_;
    std::string key_;
    int port_ = 0;
    std::string base_;
    core::http::Client client_;
    BackgroundProcess server_;
    BackgroundProcess worker_;
    std::size_t tail_chars_ = 6000;

private:
    void set_up_isolation(const std::string& tag_stem, const std::vector<std::string>& also_unset);
};

}  // namespace quorvane::testing
