#include "support/worker_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/db/sql.hpp"
#include "core/http/client.hpp"
#include "support/media_fixtures.hpp"

namespace quorvane::testing {

namespace fs = std::filesystem;
namespace db = core::db;
namespace process = core::process;

const char* const kArgvRecorder = R"(import json, os, sys
_log = os.environ.get("QUORVANE_TEST_ARGV_LOG")
if _log:
    with open(_log, "a", encoding="utf-8") as _f:
        _f.write(json.dumps(sys.argv) + "\n")
)";

bool WorkerFixture::isolate(const std::string& tag_stem, const char* site_customize) {
    set_up_isolation(tag_stem, site_customize);
    return !IsSkipped() && !HasFatalFailure();
}

void WorkerFixture::set_up_isolation(const std::string& tag_stem, const char* site_customize) {
    QV_REQUIRE_SERVICE(database_url, "DATABASE_URL");
    QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
    QV_REQUIRE_SERVICE(qdrant_url, "QDRANT_URL");
    QV_REQUIRE_SERVICE(embed_url, "QUORVANE_EMBED_URL");
    QV_REQUIRE_SERVICE(summary_url, "QUORVANE_LLM_SUMMARY_URL");
    database_url_ = database_url;
    redis_url_ = redis_url;
    qdrant_url_ = qdrant_url;
    embed_url_ = embed_url;
    summary_url_ = summary_url;
    schema_ = std::make_unique<TestSchema>();
    store_ = db::PostgresDb::open(database_url_, schema_->name());

    std::random_device rd;
    std::mt19937_64 gen{rd()};
    uuid_ = fmt::format("{:016x}{:016x}", gen(), gen());
    const std::string tag = fmt::format("{}{}x{:08x}", tag_stem, ::getpid(), rd());
    prefix_ = tag + ":";
    main_collection_ = tag + "_main";
    core::http::Client client;
    auto made = client.put_json(qdrant_url_ + "/collections/" + main_collection_,
                                R"({"vectors": {"size": 768, "distance": "Cosine"}})");
    ASSERT_TRUE(made.is_success()) << made.status << " " << made.body;

    fs::create_directories(out_dir());
    fs::create_directories(dir_.path() / "python");
    std::ofstream(dir_.path() / "python" / "sitecustomize.py") << site_customize;
}

void WorkerFixture::make_talk_video() {
    video_ = dir_.path() / "talk.mp4";
    talk_video(video_, 2.4, 3.4);
}

void WorkerFixture::insert_video(const fs::path& path, const std::string& file_name) {
    sql(fmt::format("INSERT INTO videos (file_uuid, file_path, file_name, duration, width, height, fps, "
                    "total_frames, status) VALUES ('{}', '{}', '{}', 5.8, 320, 240, 25, 145, 'processing')",
                    uuid_, path.string(), file_name));
}

int WorkerFixture::add_job(const std::vector<std::string>& processors) const {
    std::string list;
    for (const auto& p : processors) list += (list.empty() ? "'" : ", '") + p + "'";
    return std::stoi(scalar(fmt::format(
        "INSERT INTO monitor_jobs (uuid, video_path, video_id, status, processors) "
        "SELECT file_uuid, file_path, id, 'pending', ARRAY[{}]::text[] FROM videos WHERE file_uuid = '{}' "
        "RETURNING id",
        list, uuid_)));
}

process::Environment WorkerFixture::worker_base_env(const std::vector<std::string>& also_unset) const {
    auto env = process::Environment::current();
    const std::vector<std::string> entries = env.entries();
    for (const auto& entry : entries) {
        if (entry.starts_with("QUORVANE_SCRIPT_FIXTURE_")) env.unset(entry.substr(0, entry.find('=')));
    }
    for (const char* name : {"QUORVANE_LOG", "PROBE_ENABLED", "QUORVANE_FRAME_DIR"}) env.unset(name);
    for (const auto& name : also_unset) env.unset(name);
    env.set("DATABASE_SCHEMA", schema_->name());
    env.set("QUORVANE_REDIS_PREFIX", prefix_);
    env.set("QDRANT_COLLECTION", main_collection_);
    env.set("QUORVANE_OUTPUT_DIR", out_dir().string());
    env.set("PYTHONPATH", (dir_.path() / "python").string());
    env.set("QUORVANE_TEST_ARGV_LOG", argv_log().string());
    env.set("NO_COLOR", "1");
    return env;
}

std::unique_ptr<ProgramProcess> WorkerFixture::run_worker(process::Environment env) const {
    return std::make_unique<ProgramProcess>(std::move(env), dir_.path(), ProgramProcess::worker_argv());
}

pqxx::result WorkerFixture::sql(const std::string& statement) const { return db::exec(store_->pool(), statement); }

std::string WorkerFixture::scalar(const std::string& statement) const {
    auto f = sql(statement).at(0)[0];
    return f.is_null() ? "NULL" : f.c_str();
}

std::string WorkerFixture::job_status(int job) const {
    return scalar(fmt::format("SELECT status FROM monitor_jobs WHERE id = {}", job));
}

}  // namespace quorvane::testing
