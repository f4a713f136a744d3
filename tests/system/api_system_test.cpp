// test-labels: system
// The built programs as a user runs them: `quorvane server` and one `quorvane_playground
// worker` against the local services, used over HTTP only (the database is read only to check
// what an unregistration leaves). Two generated videos are registered, processed and watched
// through the progress endpoint (one of them triggered twice at once), then searched by text and
// by meaning, streamed as a byte range and as a clip, summarised by the 5W1H batch, and one of
// them is unregistered while the worker runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/process/child.hpp"
#include "support/media_fixtures.hpp"
#include "support/system_fixture.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = quorvane::core::db;
namespace process = quorvane::core::process;
namespace testing_ = quorvane::testing;
using json = nlohmann::json;
using quorvane::testing::read_file;
using quorvane::testing::wait_until;

// A registered video: its file, its UUID and its job.
struct Video {
    fs::path path;
    std::string uuid;
    int job_id = 0;
    int second_job_id = 0;  // a second trigger of the same video, when made
};

class ApiSystemTest : public testing_::SystemFixture {
protected:
    void SetUp() override {
        if (!isolate("sys")) return;

        // The two videos, copied so that each run registers files of its own.
        const auto& media = testing_::media_fixtures();
        fs::create_directories(dir_.path() / "videos");
        for (const char* name : {"sample.mp4", "speech.mp4"}) {
            fs::copy_file(media / name, dir_.path() / "videos" / name);
        }
        sample_.path = dir_.path() / "videos" / "sample.mp4";
        speech_.path = dir_.path() / "videos" / "speech.mp4";
        sentences_ = json::parse(read_file(media / "speech.json")).at("sentences").get<std::vector<std::string>>();

        // A key made as an operator makes one.
        ASSERT_NO_FATAL_FAILURE(create_key("system-test"));
        ASSERT_NO_FATAL_FAILURE(start_server());
        start_worker();
    }

    long count(const std::string& table, const std::string& column, const std::string& uuid) const {
        return db::exec(store_->pool(), fmt::format("SELECT count(*) FROM {} WHERE {} = $1", store_->table(table), column),
                        db::Params().add(uuid))
            .at(0)[0]
            .as<long>();
    }

    Video sample_;
    Video speech_;
    std::vector<std::string> sentences_;
};

TEST_F(ApiSystemTest, TwoVideosAreProcessedSearchedStreamedSummarisedAndOneIsRemoved) {
    // ---- register and trigger --------------------------------------------------------------
    for (Video* v : {&sample_, &speech_}) {
        json reg = ok_json(post("/api/v1/files/register", {{"file_path", v->path.string()}}, with_key()), "register");
        ASSERT_EQ(reg.value("success", false), true) << reg.dump();
        v->uuid = reg.at("file_uuid").get<std::string>();
        ASSERT_FALSE(v->uuid.empty());
        EXPECT_EQ(reg.at("file_type"), "video");
        json job = ok_json(post("/api/v1/file/" + v->uuid + "/process", json::object(), with_key()), "trigger");
        ASSERT_TRUE(job.contains("job_id")) << job.dump();
        v->job_id = job.at("job_id").get<int>();
    }
    // A user who clicks twice: a second job of the sample while its first is open. Neither may
    // stop the other's runs; both complete, and the video with them.
    json again = ok_json(post("/api/v1/file/" + sample_.uuid + "/process", json::object(), with_key()), "trigger again");
    ASSERT_TRUE(again.contains("job_id")) << again.dump();
    sample_.second_job_id = again.at("job_id").get<int>();
    ASSERT_NE(sample_.second_job_id, sample_.job_id);
    ASSERT_NE(sample_.uuid, speech_.uuid);
    EXPECT_EQ(get("/api/v1/progress/" + sample_.uuid).status, 401) << "the progress route needs the key";

    // ---- watch the progress endpoint until both jobs have ended ------------------------------
    std::map<std::string, std::set<std::string>> statuses_seen;  // processor -> statuses
    std::map<int, std::string> ended;                            // job id -> final status
    ASSERT_TRUE(wait_until(1500s, [&] {
        for (const Video* v : {&sample_, &speech_}) {
            json p = ok_json(get("/api/v1/progress/" + v->uuid, with_key()), "progress");
            if (p.is_null()) return true;
            EXPECT_EQ(p.at("file_uuid"), v->uuid);
            EXPECT_EQ(p.at("processors").size(), 7u) << p.dump();
            EXPECT_LE(p.at("overall_progress").get<int>(), 100);
            for (const auto& proc : p.at("processors")) {
                statuses_seen[proc.at("name").get<std::string>()].insert(proc.at("status").get<std::string>());
            }
        }
        json jobs = ok_json(get("/api/v1/jobs?status=completed,failed&page_size=100", with_key()), "jobs");
        if (jobs.is_null()) return true;
        for (const auto& j : jobs.at("jobs")) ended[j.at("id").get<int>()] = j.at("status").get<std::string>();
        return ended.count(sample_.job_id) && ended.count(sample_.second_job_id) && ended.count(speech_.job_id);
    }, 1s)) << tail(worker_log());
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(ended[sample_.job_id], "completed") << tail(worker_log());
    ASSERT_EQ(ended[sample_.second_job_id], "completed") << tail(worker_log());
    ASSERT_EQ(ended[speech_.job_id], "completed") << tail(worker_log());
    EXPECT_EQ(read_file(worker_log()).find("[PID] Killing"), std::string::npos)
        << "a job of the video killed a run of the other";
    // The endpoint showed the processors at work, not only before and after.
    std::size_t seen_running = 0;
    for (const auto& [name, seen] : statuses_seen) seen_running += seen.count("running") + seen.count("completed");
    EXPECT_GT(seen_running, 0u) << "the progress endpoint never showed a processor running or done";

    // The follow-up work stores the sentence and scene chunks after the job: wait for them
    // (the sample has two shots, the speech video one).
    auto has_chunk = [&](const Video& v, const std::string& id) {
        return get("/api/v1/file/" + v.uuid + "/chunk/" + id, with_key()).status == 200;
    };
    ASSERT_TRUE(wait_until(600s, [&] {
        return has_chunk(sample_, "0") && has_chunk(sample_, "scene_2") && has_chunk(speech_, "0") &&
               has_chunk(speech_, "scene_1");
    }, 1s)) << tail(worker_log());

    // ---- a spoken sentence, found by its text and by its meaning -----------------------------
    json first = ok_json(get("/api/v1/file/" + sample_.uuid + "/chunk/0", with_key()), "chunk 0");
    const std::string heard = first.value("text_content", "");
    ASSERT_FALSE(heard.empty()) << first.dump();
    // The longest recognised word: the recogniser need not hear the sentence exactly.
    std::string word;
    const std::regex letters("[A-Za-z]+");
    for (std::sregex_iterator it(heard.begin(), heard.end(), letters), end; it != end; ++it) {
        if (it->str().size() > word.size()) word = it->str();
    }
    ASSERT_GE(word.size(), 3u) << heard;

    json text_hits = ok_json(post("/api/v1/search/universal", {{"query", word}, {"uuid", sample_.uuid}, {"types", {"chunk"}}}),
                             "universal search");
    bool found_by_text = false;
    for (const auto& hit : text_hits.at("results")) {
        found_by_text = found_by_text || hit.dump().find(heard) != std::string::npos;
    }
    EXPECT_TRUE(found_by_text) << word << " -> " << text_hits.dump();

    json meaning_hits =
        ok_json(post("/api/v1/search/smart", {{"uuid", sample_.uuid}, {"query", heard}}), "smart search");
    ASSERT_FALSE(meaning_hits.at("results").empty()) << meaning_hits.dump();
    bool found_by_meaning = false;
    for (const auto& hit : meaning_hits.at("results")) {
        found_by_meaning = found_by_meaning || hit.value("raw_text", json()).dump().find(heard) != std::string::npos;
    }
    EXPECT_TRUE(found_by_meaning) << heard << " -> " << meaning_hits.dump();

    // ---- streaming: a byte range of the file, and a clip ------------------------------------
    const std::string file = read_file(sample_.path);
    auto range = get("/api/v1/file/" + sample_.uuid + "/video", {{"Range", "bytes=100-1123"}});
    ASSERT_EQ(range.status, 206) << range.body.substr(0, 200);
    EXPECT_EQ(range.header("Content-Range").value_or(""), fmt::format("bytes 100-1123/{}", file.size()));
    EXPECT_EQ(range.body, file.substr(100, 1024));

    auto clip = get("/api/v1/file/" + sample_.uuid + "/video?start=0.5&end=3.0");
    ASSERT_EQ(clip.status, 200) << clip.body.substr(0, 300);
    EXPECT_EQ(clip.header("Content-Type").value_or(""), "video/mp4");
    const fs::path clip_file = dir_.path() / "clip.mp4";
    std::ofstream(clip_file, std::ios::binary) << clip.body;
    auto probed = process::run({.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                                         "-of", "json", clip_file.string()},
                                .timeout = 1min});
    ASSERT_TRUE(probed.success()) << probed.err;
    json facts = json::parse(probed.out);
    const double clip_seconds = std::stod(facts.at("format").at("duration").get<std::string>());
    EXPECT_GT(clip_seconds, 1.5);  // a stream copy cuts at key frames: roughly, not exactly, 2.5 s
    EXPECT_LT(clip_seconds, 4.0);
    EXPECT_NE(probed.out.find("\"video\""), std::string::npos) << probed.out;

    // ---- identities ---------------------------------------------------------------------------
    // The sample shows a face: its first jobs give it person identities (the identity agent runs
    // after the face traces are stored).
    EXPECT_EQ(get("/api/v1/identities").status, 401);
    json identities;
    ASSERT_TRUE(wait_until(300s, [&] {
        identities = ok_json(get("/api/v1/identities", with_key()), "identities");
        return identities.is_null() || !identities.at("identities").empty();
    }, 1s)) << tail(worker_log());
    ASSERT_TRUE(identities.at("identities").is_array()) << identities.dump();
    EXPECT_FALSE(identities.at("identities").empty()) << identities.dump();
    EXPECT_EQ(identities.at("count").get<std::size_t>() >= identities.at("identities").size(), true);

    // ---- the 5W1H batch over both videos -------------------------------------------------------
    EXPECT_EQ(post("/api/v1/agents/5w1h/batch", {{"file_uuids", {sample_.uuid}}}).status, 401);
    json batch = ok_json(post("/api/v1/agents/5w1h/batch", {{"file_uuids", {sample_.uuid, speech_.uuid}}}, with_key()),
                         "5W1H batch");
    ASSERT_EQ(batch.at("jobs").size(), 2u) << batch.dump();
    EXPECT_EQ(batch.at("success"), true);
    const std::map<std::string, std::string> expected_scenes = {{sample_.uuid, "2/2 scenes processed"},
                                                                {speech_.uuid, "1/1 scenes processed"}};
    for (const auto& job : batch.at("jobs")) {
        const std::string uuid = job.at("file_uuid").get<std::string>();
        EXPECT_EQ(job.at("status"), "completed") << job.dump();
        EXPECT_EQ(job.at("message"), expected_scenes.at(uuid)) << job.dump();
    }
    EXPECT_EQ(batch.at("jobs").at(0).at("file_uuid"), sample_.uuid);

    // ---- unregister the speech video --------------------------------------------------------------
    // With the worker running: its follow-up work (the 5W1H agent after its pause, say) must not
    // write anything of the video after the removal.
    json removed = ok_json(post("/api/v1/unregister", {{"uuid", speech_.uuid}}, with_key()), "unregister");
    EXPECT_EQ(removed.at("success"), true) << removed.dump();

    for (const char* table : {"videos", "chunk", "processor_results", "pre_chunks"}) {
        EXPECT_EQ(count(table, "file_uuid", speech_.uuid), 0) << table << " still holds rows of the removed video";
        EXPECT_GT(count(table, "file_uuid", sample_.uuid), 0) << table << " lost the rows of the other video";
    }
    EXPECT_EQ(count("chunk_vectors", "uuid", speech_.uuid), 0);
    EXPECT_GT(count("chunk_vectors", "uuid", sample_.uuid), 0);
    // Over HTTP the removed video is gone, the other one is still served.
    EXPECT_EQ(get("/api/v1/file/" + speech_.uuid + "/video", {{"Range", "bytes=0-9"}}).status, 404);
    EXPECT_EQ(get("/api/v1/file/" + speech_.uuid + "/chunk/0", with_key()).status, 404);
    EXPECT_EQ(get("/api/v1/file/" + sample_.uuid + "/video", {{"Range", "bytes=0-9"}}).status, 206);
    json after = ok_json(post("/api/v1/search/universal", {{"query", ""}, {"uuid", speech_.uuid}, {"types", {"chunk"}}}),
                         "universal search after removal");
    EXPECT_TRUE(after.at("results").empty()) << after.dump();
    const auto by_meaning = post("/api/v1/search/smart", {{"uuid", speech_.uuid}, {"query", sentences_.at(1)}});
    if (by_meaning.status == 200) {
        EXPECT_TRUE(json::parse(by_meaning.body).at("results").empty()) << by_meaning.body;
    }

    // Later, once the follow-up work that was still under way (the 5W1H agent waits out a pause
    // first) has ended for the other video: nothing of the removed one was written meanwhile.
    ASSERT_TRUE(wait_until(300s, [&] {
        json p = ok_json(get("/api/v1/progress/" + sample_.uuid, with_key()), "progress");
        if (p.is_null()) return true;
        for (const auto& f : p.value("follow_ups", json::array())) {
            const std::string status = f.value("status", "");
            if (status == "waiting" || status == "running" || status == "retrying") return false;
        }
        return true;
    }, 1s)) << tail(worker_log());
    for (const char* table : {"videos", "chunk", "processor_results", "pre_chunks", "job_follow_ups"}) {
        EXPECT_EQ(count(table, "file_uuid", speech_.uuid), 0) << table << " got rows of the removed video";
    }
    EXPECT_EQ(count("chunk_vectors", "uuid", speech_.uuid), 0);
    EXPECT_EQ(read_file(worker_log()).find("[PID] Killing"), std::string::npos) << tail(worker_log());
}

}  // namespace
