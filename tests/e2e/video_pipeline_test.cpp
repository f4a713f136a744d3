// test-labels: e2e
// One generated video (a face on screen, two spoken sentences, one cut) through the built
// workbench's `worker` sub-command, run as a child process with the real analysis scripts and
// the local services: stopped with SIGTERM mid-job, killed with SIGKILL mid-job, then started
// again to finish the job, after which everything the job and its follow-up work store is
// checked, duplicates included.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/http/client.hpp"
#include "core/process/child.hpp"
#include "core/text/ascii.hpp"
#include "support/media_fixtures.hpp"
#include "support/program_process.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"
#include "support/worker_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = quorvane::core::db;
namespace process = quorvane::core::process;
using json = nlohmann::json;
using quorvane::testing::ProgramProcess;
using quorvane::testing::wait_until;

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// A script started by a worker, named by pid and identity (a pid alone may be reused).
struct Script {
    std::string processor;
    int pid = 0;
    std::string identity;
    bool alive() const { return pid > 1 && process::process_identity(pid) == identity; }
};

class VideoPipelineTest : public quorvane::testing::WorkerFixture {
protected:
    void SetUp() override {
        if (!isolate("e2e")) return;
        redis_ = std::make_unique<db::RedisClient>(redis_url_);
        make_talk_video();
        insert_video(video_, "talk.mp4");
        job_id_ = std::stoi(scalar(fmt::format(
            "INSERT INTO monitor_jobs (uuid, video_path, video_id, status) "
            "SELECT file_uuid, file_path, id, 'pending' FROM videos WHERE file_uuid = '{}' RETURNING id",
            uuid_)));
    }

    std::unique_ptr<ProgramProcess> start_worker() const { return run_worker(worker_base_env()); }

    // processor -> status of the job's rows.
    std::map<std::string, std::string> rows() const {
        std::map<std::string, std::string> out;
        for (const auto& r : sql(fmt::format("SELECT processor, status FROM processor_results WHERE job_id = {}", job_id_))) {
            out[r[0].c_str()] = r[1].c_str();
        }
        return out;
    }
    std::size_t count_status(const std::string& status) const {
        std::size_t n = 0;
        for (const auto& [kind, s] : rows()) n += s == status;
        return n;
    }
    // A running row of the job whose script is alive now, if any.
    std::optional<Script> live_script(const std::set<std::string>& kinds = {}) const {
        for (const auto& r : sql(fmt::format("SELECT processor, child_pid, child_identity FROM processor_results "
                                             "WHERE job_id = {} AND status = 'running' AND child_pid IS NOT NULL "
                                             "AND child_identity IS NOT NULL ORDER BY id",
                                             job_id_))) {
            Script s{r[0].c_str(), r[1].as<int>(), r[2].c_str()};
            if ((kinds.empty() || kinds.count(s.processor)) && s.alive()) return s;
        }
        return std::nullopt;
    }
    // The points of a collection of the Qdrant stand-in (-1 when it has no such collection).
    long points(const std::string& collection) const {
        quorvane::core::http::Client client;
        auto r = client.get(qdrant_url_ + "/collections/" + collection);
        if (r.status == 404) return -1;
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).at("result").at("points_count").get<long>();
    }
    // The worker scripts' command lines, script file name first.
    std::vector<std::vector<std::string>> script_runs() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(argv_log());
        for (std::string line; std::getline(in, line);) {
            auto argv = json::parse(line).get<std::vector<std::string>>();
            if (argv.empty()) continue;
            argv[0] = fs::path(argv[0]).filename().string();
            out.push_back(std::move(argv));
        }
        return out;
    }

    std::unique_ptr<db::RedisClient> redis_;
    int job_id_ = 0;
};

const std::vector<std::string> kAllProcessors = {"asr", "asrx", "cut", "face", "ocr", "pose", "scene", "story",
                                                 "visual_chunk", "yolo"};

TEST_F(VideoPipelineTest, AVideoBecomesSearchableChunksAcrossAStopAndACrash) {
    // ---- 1. SIGTERM while the recogniser runs: the run is stopped, its row waits again --------
    std::optional<Script> stopped;
    {
        auto worker = start_worker();
        ASSERT_TRUE(wait_until(300s, [&] { return (stopped = live_script({"asr"})) || worker->finished(); }))
            << worker->tail();
        ASSERT_TRUE(stopped) << worker->tail();
        worker->signal(SIGTERM);
        auto exit = worker->wait_exit(120s);
        ASSERT_TRUE(exit) << "the worker did not end after SIGTERM\n" << worker->tail();
        EXPECT_EQ(exit->term_signal, 0) << exit->status_text();
        EXPECT_EQ(exit->exit_code, 0) << worker->tail();
        EXPECT_FALSE(stopped->alive()) << "the stopped worker left its asr script running";
        EXPECT_EQ(scalar(fmt::format("SELECT status || ' / ' || coalesce(error_message, '') FROM processor_results "
                                     "WHERE job_id = {} AND processor = 'asr'",
                                     job_id_)),
                  "pending / Worker stopped");
        EXPECT_EQ(count_status("running"), 0u);
    }

    // ---- 2. SIGKILL mid-job, after some work is done: its script is left behind ---------------
    // Not while rule 1 runs (it starts once asr and asrx are done): a follow-up cut short is
    // rightly run again, and this test counts each follow-up script once.
    auto rule1_may_run = [&] {
        return rows()["asrx"] == "completed" &&
               scalar(fmt::format("SELECT count(*) FROM job_follow_ups WHERE job_id = {} AND task = 'rule1' "
                                  "AND finished_at IS NOT NULL",
                                  job_id_)) == "0";
    };
    std::optional<Script> orphan;
    {
        const std::size_t done_before = count_status("completed");
        auto worker = start_worker();
        ASSERT_TRUE(wait_until(300s, [&] {
            if (worker->finished()) return true;
            if (count_status("completed") < done_before + 2 || rule1_may_run()) return false;
            return bool(orphan = live_script());
        })) << worker->tail();
        ASSERT_TRUE(orphan) << worker->tail();
        worker->signal(SIGKILL);
        auto exit = worker->wait_exit(60s);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->term_signal, SIGKILL);
    }

    // ---- 3. A new worker takes over and finishes the job and its follow-up work --------------
    auto worker = start_worker();
    ASSERT_TRUE(wait_until(400s, [&] { return job_status(job_id_) != "pending" && job_status(job_id_) != "running"; }))
        << rows().size() << " rows\n" << worker->tail();
    ASSERT_EQ(job_status(job_id_), "completed") << worker->tail();
    // Every follow-up task records its end (the 5W1H agent's after its pause of 30 s).
    const std::string follow_ups_ended = fmt::format(
        "SELECT count(*) FILTER (WHERE finished_at IS NOT NULL AND task IN ('rule1', 'rule3', 'face_trace', "
        "'identity_agent', 'five_w1h')) = 5 AND count(*) FILTER (WHERE finished_at IS NULL) = 0 "
        "FROM job_follow_ups WHERE job_id = {}",
        job_id_);
    ASSERT_TRUE(wait_until(180s, [&] { return scalar(follow_ups_ended) == "t"; }))
        << scalar(fmt::format("SELECT string_agg(task || ':' || (finished_at IS NOT NULL), ' ') FROM job_follow_ups "
                              "WHERE job_id = {}",
                              job_id_))
        << "\n" << worker->tail();
    worker->signal(SIGTERM);
    auto exit = worker->wait_exit(120s);
    ASSERT_TRUE(exit) << worker->tail();
    EXPECT_EQ(exit->exit_code, 0) << worker->tail();
    EXPECT_EQ(worker->count_containing("❌"), 0u) << worker->tail();
    // The last worker's whole log goes with any failure below.
    struct LogOnFailure {
        const ProgramProcess& worker;
        ~LogOnFailure() {
            if (::testing::Test::HasFailure()) std::cout << "---- the last worker's log:\n" << worker.tail(100000);
        }
    } log_on_failure{*worker};
    EXPECT_FALSE(orphan->alive()) << "the killed worker's " << orphan->processor << " script still runs";

    // ---- what the job stored -------------------------------------------------------------------
    std::map<std::string, std::string> all_completed;
    for (const auto& k : kAllProcessors) all_completed[k] = "completed";
    EXPECT_EQ(rows(), all_completed);
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM videos WHERE file_uuid = '{}'", uuid_)), "completed");
    EXPECT_EQ(scalar(fmt::format("SELECT processing_status->>'phase' FROM videos WHERE file_uuid = '{}'", uuid_)),
              "COMPLETED");

    // Pre-chunks: one per item of each result file, none twice.
    const fs::path out = out_dir();
    auto result = [&](const std::string& kind) { return read_json(out / fmt::format("{}.{}.json", uuid_, kind)); };
    const json asr = result("asr"), cut = result("cut"), face = result("face");
    const std::map<std::string, std::size_t> items = {
        {"asr", asr.at("segments").size()},          {"asrx", result("asrx").at("segments").size()},
        {"cut", cut.at("scenes").size()},            {"scene", result("scene").at("scenes").size()},
        {"face", face.at("frames").size()},          {"ocr", result("ocr").at("frames").size()},
        {"pose", result("pose").at("frames").size()}, {"yolo", result("yolo").at("frames").size()},
    };
    std::map<std::string, std::size_t> pre_chunks;
    for (const auto& r : sql(fmt::format("SELECT processor_type, count(*) FROM pre_chunks WHERE file_uuid = '{}' "
                                         "GROUP BY processor_type",
                                         uuid_))) {
        pre_chunks[r[0].c_str()] = r[1].as<std::size_t>();
    }
    EXPECT_EQ(pre_chunks, items);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM (SELECT 1 FROM pre_chunks WHERE file_uuid = '{}' GROUP BY "
                                 "processor_type, coordinate_index HAVING count(*) > 1) d",
                                 uuid_)),
              "0");
    ASSERT_EQ(cut.at("scenes").size(), 2u) << cut.dump();

    // Sentence chunks: the recogniser's sentences, in order, each embedded once.
    auto sentences = sql(fmt::format("SELECT chunk_id, text_content, embedding IS NOT NULL FROM chunk WHERE file_uuid = "
                                     "'{}' AND chunk_type = 'sentence' ORDER BY start_time",
                                     uuid_));
    ASSERT_EQ(sentences.size(), asr.at("segments").size());
    ASSERT_GE(sentences.size(), 1u);
    std::string heard;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        EXPECT_EQ(sentences[i][0].c_str(), std::to_string(i));
        EXPECT_EQ(sentences[i][1].c_str(), asr.at("segments").at(i).at("text").get<std::string>());
        EXPECT_TRUE(sentences[i][2].as<bool>()) << "sentence " << i << " has no embedding";
        heard += quorvane::core::text::ascii_lower(sentences[i][1].c_str()) + " ";
    }
    // The speech fixture says "Good morning everyone." and "This is a test of speech
    // recognition."; the recogniser need not get every word.
    std::size_t recognised = 0;
    for (const char* word : {"good", "morning", "everyone", "test", "speech", "recognition"}) {
        recognised += heard.find(word) != std::string::npos;
    }
    EXPECT_GE(recognised, 2u) << heard;
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk_vectors WHERE uuid = '{}'", uuid_)),
              std::to_string(sentences.size()));

    // Scene chunks: one per cut, holding the sentences spoken inside it and a summary.
    auto scenes = sql(fmt::format("SELECT chunk_id, array_to_string(child_chunk_ids, ','), coalesce(summary_text, '') "
                                  "FROM chunk WHERE file_uuid = '{}' AND chunk_id LIKE 'scene\\_%' ORDER BY start_time",
                                  uuid_));
    ASSERT_EQ(scenes.size(), 2u);
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        EXPECT_EQ(scenes[i][0].c_str(), fmt::format("scene_{}", i + 1));
        EXPECT_EQ(scenes[i][1].c_str(), std::to_string(i)) << "scene " << i + 1 << " holds the sentence spoken in it";
        EXPECT_NE(scenes[i][2].c_str(), std::string()) << "scene " << i + 1 << " has no summary";
    }

    // Trace chunks: one per face trace, carrying what was said while the face was on screen.
    const std::string traces = scalar(fmt::format(
        "SELECT count(DISTINCT trace_id) FROM face_detections WHERE file_uuid = '{}' AND trace_id IS NOT NULL", uuid_));
    ASSERT_NE(traces, "0");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk WHERE file_uuid = '{}' AND chunk_type = 'trace' "
                                 "AND chunk_id LIKE 'trace\\_%'",
                                 uuid_)),
              traces);
    const std::string trace_text = scalar(fmt::format(
        "SELECT coalesce(string_agg(text_content, ' '), '') FROM chunk WHERE file_uuid = '{}' AND chunk_type = 'trace'",
        uuid_));
    EXPECT_NE(trace_text.find(asr.at("segments").at(0).at("text").get<std::string>()), std::string::npos) << trace_text;

    // Points: the sentence vectors, every face of the face result and every traced face row,
    // and one voice per diarised segment with a speaker embedding.
    std::size_t faces = 0;
    for (const auto& frame : face.at("frames")) faces += frame.at("faces").size();
    const long traced = std::stol(scalar(fmt::format(
        "SELECT count(*) FROM face_detections WHERE file_uuid = '{}' AND trace_id IS NOT NULL", uuid_)));
    std::size_t voices = 0;
    const json asrx = result("asrx");
    if (asrx.contains("embeddings")) {
        for (std::size_t i = 0; i < asrx.at("segments").size() && i < asrx.at("embeddings").size(); ++i) {
            voices += asrx.at("embeddings").at(i).size() == 192;
        }
    }
    const std::string stem = prefix_.substr(0, prefix_.size() - 1);
    EXPECT_EQ(points(main_collection_), static_cast<long>(sentences.size()));
    EXPECT_EQ(points(stem + "_face"), static_cast<long>(faces) + traced);
    EXPECT_GT(voices, 0u);
    EXPECT_EQ(points(stem + "_voice"), static_cast<long>(voices));

    // Redis: the job's keys are gone; the health hash was written.
    auto conn = redis_->get_conn();
    auto keys = conn.command({"KEYS", prefix_ + "worker:job:" + uuid_ + "*"});
    EXPECT_TRUE(keys.elements.empty()) << keys.elements.size() << " keys left, first " << keys.elements.at(0).text;
    auto health = conn.command({"HGETALL", prefix_ + "health"});
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; i + 1 < health.elements.size(); i += 2) {
        fields[health.elements[i].text] = health.elements[i + 1].text;
    }
    EXPECT_EQ(fields["status"], "healthy");
    EXPECT_EQ(fields["config_concurrency"], "4");
    EXPECT_EQ(fields["running_processors"], "0");
    EXPECT_NE(fields["updated_at"], "");
    EXPECT_NE(fields["dynamic_concurrency"], "");

    // Each follow-up script ran exactly once, with its exact command line.
    const std::vector<std::vector<std::string>> follow_ups = {
        {"release_pack.py", "--phase", "1", "--file-uuid", uuid_},
        {"store_traced_faces.py", "--file-uuid", uuid_, "--uuid", uuid_},
        {"tkg_builder.py", "--file-uuid", uuid_, "--uuid", uuid_},
        {"release_pack.py", "--phase", "2", "--file-uuid", uuid_},
    };
    std::map<std::vector<std::string>, int> runs;
    for (const auto& argv : script_runs()) {
        if (argv[0] == "release_pack.py" || argv[0] == "store_traced_faces.py" || argv[0] == "tkg_builder.py") {
            ++runs[argv];
        }
    }
    std::map<std::vector<std::string>, int> once;
    for (const auto& argv : follow_ups) once[argv] = 1;
    EXPECT_EQ(runs, once);
}

}  // namespace
