// test-labels: system
// Unregistering a video while its job runs, through the built programs: `quorvane server` and
// one `quorvane_playground worker` with the real scripts, against the local services. A long
// video and a short one are registered and processed at once; while a script of the long one
// runs, the long one is unregistered over HTTP. Its job is cancelled at once, its scripts are
// gone within seconds, and a while later no table, no Redis key, no vector point and no search
// shows anything of it, while the short video's job completes as usual.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/http/client.hpp"
#include "support/media_fixtures.hpp"
#include "support/system_fixture.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = quorvane::core::db;
namespace testing_ = quorvane::testing;
using json = nlohmann::json;
using quorvane::testing::read_file;
using quorvane::testing::wait_until;

// The processes of this machine whose command line mentions `needle` (a video UUID: the
// scripts get it in their arguments and output paths), as "pid: command line".
std::vector<std::string> processes_mentioning(const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        for (char& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        if (cmdline.find(needle) != std::string::npos && pid != std::to_string(::getpid())) {
            found.push_back(pid + ": " + cmdline);
        }
    }
    return found;
}

class UnregisterSystemTest : public testing_::SystemFixture {
protected:
    void SetUp() override {
        tail_chars_ = 8000;
        if (!isolate("unreg")) return;
        redis_ = std::make_unique<db::RedisClient>(redis_url_);

        // A minute of speech and a face (the speech video, looped), and the short sample.
        const auto& media = testing_::media_fixtures();
        fs::create_directories(dir_.path() / "videos");
        long_path_ = dir_.path() / "videos" / "long.mp4";
        short_path_ = dir_.path() / "videos" / "short.mp4";
        testing_::ffmpeg({"-stream_loop", "9", "-i", (media / "speech.mp4").string(), "-c", "copy"}, long_path_);
        fs::copy_file(media / "sample.mp4", short_path_);

        ASSERT_NO_FATAL_FAILURE(create_key("unregister-test"));
        ASSERT_NO_FATAL_FAILURE(start_server());
        start_worker({"--poll-interval", "1", "--max-concurrent", "3"});
    }

    // A 200 answer's JSON to a POST with the key; any other status fails the test.
    json post_ok(const std::string& path, const json& body) const {
        auto r = client_.post_json(base_ + path, body.dump(), with_key());
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }

    // Registers and triggers a video; returns its UUID and job id.
    std::pair<std::string, int> register_and_process(const fs::path& path) {
        json reg = post_ok("/api/v1/files/register", {{"file_path", path.string()}});
        EXPECT_EQ(reg.value("success", false), true) << reg.dump();
        const std::string uuid = reg.value("file_uuid", "");
        json job = post_ok("/api/v1/file/" + uuid + "/process", json::object());
        return {uuid, job.value("job_id", 0)};
    }

    // Rows naming the video in every table whose rows name videos, by UUID (a text column
    // file_uuid or uuid) or by row id (an integer column file_id or video_id), as the schema has
    // them: a table added later is walked too. monitor_jobs is left to the caller.
    std::map<std::string, long> rows_naming(const std::string& uuid, std::int64_t id) const {
        std::map<std::string, long> out;
        for (const auto& r : db::exec(store_->pool(),
                                      "SELECT table_name, column_name, data_type FROM information_schema.columns "
                                      "WHERE table_schema = $1 AND ((column_name IN ('file_uuid', 'uuid') AND "
                                      "data_type = 'text') OR (column_name IN ('file_id', 'video_id') AND "
                                      "data_type IN ('integer', 'bigint'))) AND table_name <> 'monitor_jobs'",
                                      db::Params().add(schema_->name()))) {
            const std::string table = r[0].c_str(), column = r[1].c_str();
            const bool text = std::string(r[2].c_str()) == "text";
            const db::Params value = text ? db::Params().add(uuid) : db::Params().add(id);
            out[table + "." + column] = std::stol(
                scalar(fmt::format("SELECT count(*) FROM {} WHERE {} = $1", store_->table(table), column), value));
        }
        return out;
    }
    // The video's Redis keys (its job hash and processor hashes).
    std::vector<std::string> redis_keys(const std::string& uuid) const {
        auto conn = redis_->get_conn();
        std::vector<std::string> keys;
        for (const auto& k : conn.command({"KEYS", prefix_ + "worker:job:" + uuid + "*"}).elements) keys.push_back(k.text);
        return keys;
    }
    // The video's points in the three collections (payload "uuid" or "file_uuid").
    int points_of(const std::string& uuid) const {
        int n = 0;
        for (const auto& c : collections_) {
            const std::string dims = c == collections_[0] ? "768" : c == collections_[1] ? "512" : "192";
            json query = {{"vector", json::array()}, {"limit", 100000}, {"with_payload", true}};
            for (int i = 0; i < std::stoi(dims); ++i) query["vector"].push_back(i == 0 ? 1.0 : 0.0);
            auto r = client_.post_json(qdrant_url_ + "/collections/" + c + "/points/search", query.dump());
            if (r.status == 404) continue;  // never made
            EXPECT_TRUE(r.is_success()) << c << ": " << r.body;
            const json answer = json::parse(r.body);
            for (const auto& hit : answer["result"]) {
                n += hit["payload"].value("uuid", "") == uuid || hit["payload"].value("file_uuid", "") == uuid;
            }
        }
        return n;
    }
    // Frame search hits of the video.
    std::size_t frames_found(const std::string& uuid) const {
        auto r = client_.post_json(base_ + "/api/v1/search/frames", json{{"uuid", uuid}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? json::parse(r.body).at("frames").size() : 0;
    }

    std::unique_ptr<db::RedisClient> redis_;
    fs::path long_path_;
    fs::path short_path_;
};

TEST_F(UnregisterSystemTest, AVideoUnregisteredMidRunLeavesNothingAndItsScriptsAreStopped) {
    const auto [uuid, job] = register_and_process(long_path_);
    const auto [other, other_job] = register_and_process(short_path_);
    ASSERT_FALSE(uuid.empty());
    ASSERT_FALSE(other.empty());
    const std::int64_t id = std::stoll(scalar("SELECT id FROM " + store_->table("videos") + " WHERE file_uuid = $1",
                                              db::Params().add(uuid)));

    // What earlier work on the video would have left beside this job's: a frame row of the
    // workbench, a face trace bound to an identity, a scene cut, and points in the collections.
    schema_->exec(fmt::format(
        "INSERT INTO frames (file_id, frame_number, timestamp, fps, yolo_objects) "
        "VALUES ({0}, 5, 0.2, 25, '[{{\"class_name\": \"person\"}}]');"
        "INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, trace_id, identity_id) "
        "VALUES ('f1', '{1}', 5, 0.9, 1, 77);"
        "INSERT INTO identity_bindings (identity_id, identity_type, identity_value) VALUES (77, 'trace', '1');"
        "INSERT INTO cut (file_uuid, scene_number, start_frame, end_frame) VALUES ('{1}', 1, 0, 100)",
        id, uuid));
    for (const auto& [collection, size, key] : {std::tuple{collections_[1], 512, "file_uuid"},
                                                std::tuple{collections_[2], 192, "file_uuid"}}) {
        client_.put_json(qdrant_url_ + "/collections/" + collection,
                         json{{"vectors", {{"size", size}, {"distance", "Cosine"}}}}.dump());
        json point = {{"id", 1}, {"vector", std::vector<double>(size, 0.5)}, {"payload", {{key, uuid}}}};
        client_.put_json(qdrant_url_ + "/collections/" + collection + "/points?wait=true",
                         json{{"points", {point}}}.dump());
    }
    json chunk_point = {{"id", 2}, {"vector", std::vector<double>(768, 0.5)}, {"payload", {{"uuid", uuid}}}};
    client_.put_json(qdrant_url_ + "/collections/" + collections_[0] + "/points?wait=true",
                     json{{"points", {chunk_point}}}.dump());
    ASSERT_EQ(frames_found(uuid), 1u);
    ASSERT_EQ(points_of(uuid), 3);

    // A script of the long video at work: its pid, as the worker recorded it.
    std::set<std::string> scripts;
    ASSERT_TRUE(wait_until(600s, [&] {
        for (const auto& r : db::exec(store_->pool(),
                                      "SELECT child_pid FROM " + store_->table("processor_results") +
                                          " WHERE file_uuid = $1 AND status = 'running' AND child_pid IS NOT NULL",
                                      db::Params().add(uuid))) {
            const std::string pid = r[0].c_str();
            if (fs::exists("/proc/" + pid)) scripts.insert(pid);
        }
        return !scripts.empty();
    }, 100ms)) << tail(worker_log());
    ASSERT_FALSE(processes_mentioning(uuid).empty());

    json removed = post_ok("/api/v1/unregister", {{"uuid", uuid}});
    EXPECT_EQ(removed.value("success", false), true) << removed.dump();
    // Cancelled by the unregistration itself.
    EXPECT_EQ(scalar("SELECT status || ':' || last_error FROM " + store_->table("monitor_jobs") + " WHERE id = $1",
                     db::Params().add(job)),
              "cancelled:Video unregistered");

    // The scripts are stopped within seconds, and no other starts.
    EXPECT_TRUE(wait_until(20s, [&] { return processes_mentioning(uuid).empty(); }, 100ms))
        << "still running: " << fmt::format("{}", fmt::join(processes_mentioning(uuid), "; "));
    for (const auto& pid : scripts) {
        EXPECT_TRUE(wait_until(20s, [&] { return !fs::exists("/proc/" + pid); }, 100ms))
            << "script " << pid << " left: " << read_file("/proc/" + pid + "/stat");
    }

    // A while later nothing of the video is left anywhere.
    std::this_thread::sleep_for(30s);
    EXPECT_TRUE(processes_mentioning(uuid).empty());
    for (const auto& [column, n] : rows_naming(uuid, id)) EXPECT_EQ(n, 0) << column;
    EXPECT_EQ(scalar("SELECT count(*) FROM " + store_->table("identity_bindings")), "0");
    EXPECT_EQ(scalar("SELECT string_agg(DISTINCT status, ',') FROM " + store_->table("monitor_jobs") + " WHERE uuid = $1",
                     db::Params().add(uuid)),
              "cancelled");
    EXPECT_EQ(redis_keys(uuid), std::vector<std::string>{});
    EXPECT_EQ(points_of(uuid), 0);
    EXPECT_EQ(frames_found(uuid), 0u);
    auto chunk = client_.get(base_ + "/api/v1/file/" + uuid + "/chunk/0", with_key());
    EXPECT_EQ(chunk.status, 404) << chunk.body;
    const std::string log = read_file(worker_log());
    EXPECT_NE(log.find("Stopping processor"), std::string::npos) << "the worker did not say it stopped the scripts";

    // The other video's job went on and completes.
    ASSERT_TRUE(wait_until(900s, [&] {
        return scalar("SELECT status FROM " + store_->table("monitor_jobs") + " WHERE id = $1",
                      db::Params().add(other_job)) != "running" &&
               scalar("SELECT status FROM " + store_->table("monitor_jobs") + " WHERE id = $1",
                      db::Params().add(other_job)) != "pending";
    }, 500ms)) << tail(worker_log());
    EXPECT_EQ(scalar("SELECT status FROM " + store_->table("monitor_jobs") + " WHERE id = $1", db::Params().add(other_job)),
              "completed")
        << tail(worker_log());
    EXPECT_GT(std::stol(scalar("SELECT count(*) FROM " + store_->table("pre_chunks") + " WHERE file_uuid = $1",
                               db::Params().add(other))),
              0);
}

}  // namespace
