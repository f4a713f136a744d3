#pragma once

// The set-up the end-to-end tests of the worker share: the built `quorvane_playground worker`
// run as a child with the real scripts on the local services, each test with a schema, key
// prefix, main collection and output directory of its own, and a Python start-up hook that
// records what the worker's interpreter runs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/db/postgres_db.hpp"
#include "core/process/child.hpp"
#include "support/program_process.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

// Every script the worker's interpreter runs appends its argv (script path first) to the file
// named by QUORVANE_TEST_ARGV_LOG, one JSON array a line: the real scripts, observed.
extern const char* const kArgvRecorder;

// A test derives from it and calls, in its SetUp, `isolate` first (return when it answers false:
// the test was skipped or failed), then makes its video and rows. For the test's own thread
// (the workers it starts are ProgramProcess objects, which are thread-safe).
class WorkerFixture : public ::testing::Test {
protected:
    // Requires the local services; makes this test's schema (and `store_` on it), a video UUID
    // `uuid_`, key prefix `prefix_`, main collection `main_collection_` (named after `tag_stem`;
    // it belongs to the deployment, so it is made here: the worker only writes into it), output
    // directory, and python/sitecustomize.py holding `site_customize`. False when the test was
    // skipped or failed.
    bool isolate(const std::string& tag_stem, const char* site_customize = kArgvRecorder);

    // talk.mp4 in the test's directory (`video_`), 320x240 at 25 fps, 5.8 s: the portrait on
    // black until 2.4 s, then mirrored on white (one cut), with the speech fixture's sound (two
    // sentences, at 0.5-1.9 s and 2.9-5.2 s).
    void make_talk_video();
    // The videos row of `uuid_` for `path` as a registration leaves it (5.8 s, 320x240, 25 fps,
    // 145 frames), processing.
    void insert_video(const std::filesystem::path& path, const std::string& file_name);
    // A pending job of the video for these processors; its id.
    int add_job(const std::vector<std::string>& processors) const;

    // The worker's environment: the test's services, with this test's schema, key prefix,
    // collection and output directory, the start-up hook and its log, and no fixed script
    // results nor settings of the test environment that would change what it does
    // (`also_unset` adds to them).
    core::process::Environment worker_base_env(const std::vector<std::string>& also_unset = {}) const;
    // The worker with `env`, in the test's directory.
    std::unique_ptr<ProgramProcess> run_worker(core::process::Environment env) const;

    std::filesystem::path out_dir() const { return dir_.path() / "output"; }
    std::filesystem::path argv_log() const { return dir_.path() / "argv.jsonl"; }

    pqxx::result sql(const std::string& statement) const;
    // The first field of the first row, "NULL" for a null.
    std::string scalar(const std::string& statement) const;
    std::string job_status(int job) const;

    TempDir dir_;
    std::unique_ptr<TestSchema> schema_;
    std::shared_ptr<core::db::PostgresDb> store_;
    std::string database_url_, redis_url_, qdrant_url_, embed_url_, summary_url_;
    std::string uuid_;
    std::string prefix_;
    std::string main_collection_;
    std::filesystem::path video_;

private:
    void set_up_isolation(const std::string& tag_stem, const char* site_customize);
};

}  // namespace quorvane::testing
