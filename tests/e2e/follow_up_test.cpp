// test-labels: e2e
// The follow-up work after a job, through the built workbench's `worker` sub-command with the
// real analysis scripts, the real follow-up chain and agents, and the local services: the
// identity agent on a video's first job, two jobs of one video, a worker killed while a
// follow-up runs, the embedding server down for a while or for good, and the database gone
// for a while in the middle of a job.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/http/client.hpp"
#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/program_process.hpp"
#include "support/standin.hpp"
#include "support/tcp_relay.hpp"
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
using quorvane::testing::unused_port;
using quorvane::testing::wait_until;

class FollowUpTest : public quorvane::testing::WorkerFixture {
protected:
    void SetUp() override {
        if (!isolate("fu")) return;
        make_talk_video();
        insert_video(video_, "talk.mp4");
    }

    // The worker's environment: the test's services, with this test's schema, key prefix,
    // collection and output directory, no fixed script results, and `extra` on top.
    process::Environment worker_env(const std::map<std::string, std::string>& extra = {}) const {
        auto env = worker_base_env();
        env.set("QUORVANE_FIVE_W1H_PAUSE_SECS", "1");
        for (const auto& [name, value] : extra) env.set(name, value);
        return env;
    }
    std::unique_ptr<ProgramProcess> start_worker(const std::map<std::string, std::string>& extra = {}) const {
        return run_worker(worker_env(extra));
    }

    // "status/attempts" of a follow-up of the job, "none" before it is recorded.
    std::string follow_up(int job, const std::string& task) const {
        auto r = sql(fmt::format("SELECT status || '/' || attempts FROM job_follow_ups WHERE job_id = {} AND task = '{}'",
                                 job, task));
        return r.empty() ? "none" : r[0][0].c_str();
    }
    std::string follow_ups(int job) const {
        return scalar(fmt::format("SELECT coalesce(string_agg(task || ':' || status || '/' || attempts || "
                                  "coalesce(' ' || last_error, ''), ', ' ORDER BY task), '') FROM job_follow_ups "
                                  "WHERE job_id = {}",
                                  job));
    }
    long points(const std::string& collection) const {
        quorvane::core::http::Client client;
        auto r = client.get(qdrant_url_ + "/collections/" + collection);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).at("result").at("points_count").get<long>();
    }
    // The runs of one follow-up script (its file name and arguments) that the argv log holds.
    int script_runs(const std::vector<std::string>& argv) const {
        int n = 0;
        std::ifstream in(argv_log());
        for (std::string line; std::getline(in, line);) {
            auto got = json::parse(line).get<std::vector<std::string>>();
            if (got.empty()) continue;
            got[0] = fs::path(got[0]).filename().string();
            n += got == argv;
        }
        return n;
    }
    // The sentence chunks as a clean run leaves them: each one embedded, with its row in
    // chunk_vectors and its point in the main collection.
    void expect_sentences_embedded() const {
        const std::string sentences =
            scalar(fmt::format("SELECT count(*) FROM chunk WHERE file_uuid = '{}' AND chunk_type = 'sentence'", uuid_));
        ASSERT_NE(sentences, "0");
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk WHERE file_uuid = '{}' AND chunk_type = 'sentence' "
                                     "AND embedding IS NOT NULL",
                                     uuid_)),
                  sentences);
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk_vectors WHERE uuid = '{}'", uuid_)), sentences);
        EXPECT_EQ(points(main_collection_), std::stol(sentences));
    }

    // The job has ended and so has each of its follow-ups (completed, or failed with no retry).
    bool settled(int job) const {
        if (job_status(job) == "pending" || job_status(job) == "running") return false;
        return scalar(fmt::format("SELECT count(*) FROM job_follow_ups WHERE job_id = {} AND (status IN "
                                  "('waiting', 'running') OR (status = 'failed' AND retry_at IS NOT NULL))",
                                  job)) == "0";
    }
    // Everything a job and its follow-up work leave of a video, as texts by which two runs of
    // the same file compare: rows per table and kind, the sentence texts, the embeddings, the
    // job's and its follow-ups' states.
    std::map<std::string, std::string> data_of(const std::string& uuid, int job) const {
        std::map<std::string, std::string> out;
        auto each = [&](const std::string& what, const std::string& statement) {
            for (const auto& r : sql(statement)) out[what + " " + r[0].c_str()] = r[1].is_null() ? "NULL" : r[1].c_str();
        };
        each("pre_chunks", fmt::format("SELECT processor_type, count(*) FROM pre_chunks WHERE file_uuid = '{}' "
                                       "GROUP BY 1", uuid));
        each("chunks", fmt::format("SELECT chunk_type, count(*) || ' rows, ' || count(embedding) || ' embedded: ' || "
                                   "string_agg(coalesce(text_content, ''), ' | ' ORDER BY chunk_id) FROM chunk "
                                   "WHERE file_uuid = '{}' GROUP BY 1", uuid));
        each("vectors", fmt::format("SELECT 'rows', count(*) FROM chunk_vectors WHERE uuid = '{}'", uuid));
        each("faces", fmt::format("SELECT 'rows', count(*) || ' in ' || count(DISTINCT trace_id) || ' traces' "
                                  "FROM face_detections WHERE file_uuid = '{}'", uuid));
        each("runs", fmt::format("SELECT processor, string_agg(status, ',' ORDER BY id) FROM processor_results "
                                 "WHERE job_id = {} AND status <> 'failed' GROUP BY 1", job));
        each("follow-ups", fmt::format("SELECT task, status FROM job_follow_ups WHERE job_id = {}", job));
        each("job", fmt::format("SELECT status, coalesce(last_error, '') FROM monitor_jobs WHERE id = {}", job));
        each("video", fmt::format("SELECT status, processing_status->>'phase' FROM videos WHERE file_uuid = '{}'", uuid));
        return out;
    }
};

// The identity agent reads the faces that the face-trace chain stores: on the video's first job
// it runs after them, and the video gets its person identities.
TEST_F(FollowUpTest, AVideosFirstJobGivesItsPersonIdentities) {
    const int job = add_job({"asr", "asrx", "face"});
    auto worker = start_worker();
    ASSERT_TRUE(wait_until(400s, [&] { return follow_up(job, "identity_agent") == "completed/1"; }))
        << job_status(job) << ": " << follow_ups(job) << "\n" << worker->tail();
    EXPECT_EQ(job_status(job), "completed");
    EXPECT_EQ(follow_up(job, "face_trace"), "completed/1");
    EXPECT_EQ(scalar(fmt::format("SELECT a.started_at >= f.finished_at FROM job_follow_ups a, job_follow_ups f "
                                 "WHERE a.job_id = {0} AND f.job_id = {0} AND a.task = 'identity_agent' "
                                 "AND f.task = 'face_trace'",
                                 job)),
              "t");
    const std::string traces = scalar(fmt::format(
        "SELECT count(DISTINCT trace_id) FROM face_detections WHERE file_uuid = '{}' AND trace_id IS NOT NULL", uuid_));
    ASSERT_NE(traces, "0");
    // One automatic identity per person the face traces give, each naming its traces.
    const std::string identities = scalar(
        "SELECT count(*) FROM identities WHERE source = 'auto' AND metadata->>'source' = 'identity_agent' "
        "AND jsonb_array_length(metadata->'trace_ids') > 0");
    EXPECT_NE(identities, "0");
    EXPECT_EQ(worker->count_containing(fmt::format("[IdentityAgent] Done for {}: {} identities", uuid_, identities)),
              1u)
        << worker->tail();
    EXPECT_EQ(worker->count_containing("face_clustered.json not found"), 0u) << worker->tail();
}

// Two jobs of one video: the first to settle leaves the video processing while the other is
// open; the last gives it the status of both.
TEST_F(FollowUpTest, TheVideoIsProcessingUntilItsLastOpenJobSettles) {
    const int first = add_job({"cut"});
    const int second = add_job({"asr", "asrx"});
    auto worker = start_worker();
    // One statement, one snapshot: the two jobs' statuses and the video's.
    const std::string look = fmt::format(
        "SELECT (SELECT status FROM monitor_jobs WHERE id = {}) || ' ' || (SELECT status FROM monitor_jobs WHERE id = {}) "
        "|| ' ' || (SELECT status FROM videos WHERE file_uuid = '{}')",
        first, second, uuid_);
    auto open = [](const std::string& s) { return s == "pending" || s == "running"; };
    std::size_t half_settled = 0;
    std::vector<std::string> wrong;
    ASSERT_TRUE(wait_until(400s, [&] {
        std::istringstream in(scalar(look));
        std::string a, b, video;
        in >> a >> b >> video;
        if (open(a) != open(b)) {
            ++half_settled;
            if (video != "processing") wrong.push_back(a + " " + b + " " + video);
        }
        return !open(a) && !open(b);
    })) << scalar(look) << "\n" << worker->tail();
    EXPECT_GT(half_settled, 0u) << "never saw one job settled while the other was open";
    EXPECT_TRUE(wrong.empty()) << "the video left processing while a job was open: " << wrong.front();
    EXPECT_EQ(scalar(look), "completed completed completed")
        << scalar(fmt::format("SELECT string_agg(coalesce(last_error, ''), ' | ') FROM monitor_jobs WHERE uuid = '{}'",
                              uuid_))
        << "\n" << worker->tail();
    EXPECT_EQ(scalar(fmt::format("SELECT processing_status->>'phase' FROM videos WHERE file_uuid = '{}'", uuid_)),
              "COMPLETED");
}

// A worker killed in the 5W1H agent's pause, after its job has settled: the next worker takes
// the follow-up over and runs it to its end, release packaging included.
TEST_F(FollowUpTest, AFollowUpCutOffByAKilledWorkerRunsToItsEndUnderTheNext) {
    const int job = add_job({"cut", "asr"});
    {
        auto worker = start_worker({{"QUORVANE_FIVE_W1H_PAUSE_SECS", "600"}});
        ASSERT_TRUE(wait_until(400s, [&] {
            return job_status(job) == "completed" && follow_up(job, "five_w1h") == "running/1" &&
                   follow_up(job, "rule3") == "completed/1";
        })) << job_status(job) << ": " << follow_ups(job) << "\n" << worker->tail();
        worker->signal(SIGKILL);
        auto exit = worker->wait_exit(60s);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->term_signal, SIGKILL);
    }
    EXPECT_EQ(script_runs({"release_pack.py", "--phase", "2", "--file-uuid", uuid_}), 0);

    auto worker = start_worker();
    ASSERT_TRUE(wait_until(180s, [&] { return follow_up(job, "five_w1h") == "completed/2"; }))
        << follow_ups(job) << "\n" << worker->tail();
    EXPECT_EQ(worker->count_containing(fmt::format("✅ 5W1H Agent completed for {}", uuid_)), 1u) << worker->tail();
    EXPECT_EQ(script_runs({"release_pack.py", "--phase", "2", "--file-uuid", uuid_}), 1);
    EXPECT_EQ(follow_up(job, "rule3"), "completed/1");  // ended before the kill: not run again
}

// The embedding server down when rule 1 runs, then back: the retries embed every sentence.
TEST_F(FollowUpTest, SentencesEmbeddedWhileTheEmbeddingServerWasDownAreEmbeddedOnceItIsBack) {
    const int port = unused_port();
    const int job = add_job({"asr", "asrx"});
    auto worker = start_worker({{"QUORVANE_EMBED_URL", fmt::format("http://127.0.0.1:{}", port)},
                                {"QUORVANE_FOLLOW_UP_RETRY_SECS", "1"},
                                {"QUORVANE_FOLLOW_UP_ATTEMPTS", "30"}});
    ASSERT_TRUE(wait_until(400s, [&] { return follow_up(job, "rule1").starts_with("failed/"); }))
        << follow_ups(job) << "\n" << worker->tail();
    EXPECT_NE(follow_ups(job).find("sentence chunks were not vectorized"), std::string::npos) << follow_ups(job);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk WHERE file_uuid = '{}' AND embedding IS NOT NULL", uuid_)),
              "0");

    quorvane::testing::StandinServer embedder(quorvane::testing::source_dir() / "tests/standins/llm/llm_standin.py",
                                              {"--port", std::to_string(port)});
    ASSERT_EQ(embedder.port(), port);
    ASSERT_TRUE(wait_until(180s, [&] { return follow_up(job, "rule1").starts_with("completed/"); }))
        << follow_ups(job) << "\n" << worker->tail();
    EXPECT_EQ(job_status(job), "completed");
    expect_sentences_embedded();
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(last_error, '') FROM monitor_jobs WHERE id = {}", job)), "");
}

// The embedding server down for good: the follow-up ends failed, and the job and the video's
// follow-up states say which one and why.
TEST_F(FollowUpTest, AFollowUpThatFailsForGoodIsNamedWithItsCause) {
    const int job = add_job({"asr", "asrx"});
    auto worker = start_worker({{"QUORVANE_EMBED_URL", fmt::format("http://127.0.0.1:{}", unused_port())},
                                {"QUORVANE_FOLLOW_UP_RETRY_SECS", "1"},
                                {"QUORVANE_FOLLOW_UP_ATTEMPTS", "2"}});
    ASSERT_TRUE(wait_until(400s, [&] {
        return scalar(fmt::format("SELECT coalesce(last_error, '') FROM monitor_jobs WHERE id = {}", job)) != "";
    })) << follow_ups(job) << "\n" << worker->tail();
    EXPECT_EQ(job_status(job), "completed");
    const std::string error = scalar(fmt::format("SELECT last_error FROM monitor_jobs WHERE id = {}", job));
    EXPECT_TRUE(error.starts_with("Follow-up rule1 failed: ")) << error;
    EXPECT_NE(error.find("sentence chunks were not vectorized"), std::string::npos) << error;
    EXPECT_EQ(follow_up(job, "rule1"), "failed/2");

    const auto states = store_->get_follow_ups(uuid_);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].task, "rule1");
    EXPECT_EQ(states[0].status, "failed");
    EXPECT_NE(states[0].error.value_or("").find("sentence chunks were not vectorized"), std::string::npos);
    EXPECT_EQ(worker->count_containing("❌ Follow-up rule1 of job"), 1u) << worker->tail();
}

TEST_F(FollowUpTest, TheDatabaseGoneForAWhileMidJobLeavesWhatACleanRunLeaves) {
    QV_REQUIRE_SERVICE(database_url, "DATABASE_URL");
    const std::map<std::string, std::string> quick = {{"QUORVANE_FOLLOW_UP_RETRY_SECS", "1"},
                                                      {"QUORVANE_FOLLOW_UP_ATTEMPTS", "30"}};
    // The clean run.
    const int clean_job = add_job({"cut", "asr", "asrx", "face"});
    {
        auto worker = start_worker(quick);
        ASSERT_TRUE(wait_until(400s, [&] { return settled(clean_job); }))
            << job_status(clean_job) << ": " << follow_ups(clean_job) << "\n" << worker->tail();
        worker->signal(SIGTERM);
        ASSERT_TRUE(worker->wait_exit(120s));
    }
    const auto clean = data_of(uuid_, clean_job);

    // The same file as another video, through a relay in front of the database that goes away
    // for eight seconds while a script of the job runs (its workers' and scripts' connections
    // dropped, new ones refused), then comes back on the same port.
    const std::string other = uuid_.substr(16) + uuid_.substr(0, 16);
    const fs::path copy = dir_.path() / "talk2.mp4";
    fs::copy_file(video_, copy);
    sql(fmt::format("INSERT INTO videos (file_uuid, file_path, file_name, duration, width, height, fps, "
                    "total_frames, status) VALUES ('{}', '{}', 'talk2.mp4', 5.8, 320, 240, 25, 145, 'processing')",
                    other, copy.string()));
    const int job = std::stoi(scalar(fmt::format(
        "INSERT INTO monitor_jobs (uuid, video_path, video_id, status, processors) SELECT file_uuid, file_path, id, "
        "'pending', ARRAY['cut', 'asr', 'asrx', 'face']::text[] FROM videos WHERE file_uuid = '{}' RETURNING id",
        other)));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(database_url, m, std::regex("@([0-9.]+):([0-9]+)/")));
    const std::string db_host = m[1];
    const int db_port = std::stoi(m[2]);
    auto relayed = quorvane::testing::relay_database_url(database_url);
    const int relay_port = relayed.relay->port();
    auto env = quick;
    env["DATABASE_URL"] = relayed.url;
    auto worker = start_worker(env);
    ASSERT_TRUE(wait_until(300s, [&] {
        return scalar(fmt::format("SELECT count(*) FROM processor_results WHERE job_id = {} AND status = 'running'",
                                  job)) != "0";
    })) << job_status(job) << "\n" << worker->tail();
    relayed.relay->stop();
    std::this_thread::sleep_for(8s);
    quorvane::testing::TcpRelay back(db_host, db_port, relay_port);
    ASSERT_TRUE(wait_until(600s, [&] { return settled(job); }))
        << job_status(job) << ": " << follow_ups(job) << "\n" << worker->tail();

    const auto after = data_of(other, job);
    for (const auto& [what, value] : clean) {
        EXPECT_EQ(after.count(what) ? after.at(what) : "(none)", value) << what << "\n" << worker->tail(200);
    }
    EXPECT_EQ(after.size(), clean.size());
}

}  // namespace
