// test-labels: worker
#include "worker/job_worker.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/video_types.hpp"
#include "core/processor/fake_root.hpp"
#include "core/task/registry.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace db = quorvane::core::db;
namespace fs = std::filesystem;
using db::ProcessorType;
using quorvane::testing::FakeProjectRoot;
using quorvane::testing::LogCapture;
using quorvane::testing::write_text;
using quorvane::worker::CompletionCheck;
using quorvane::worker::CompletionContext;
using quorvane::worker::CompletionOutcome;
using quorvane::worker::CompletionRequest;
using quorvane::worker::JobWorker;
using quorvane::worker::JobWorkerOptions;
using quorvane::core::platform::SystemResources;

// Settings are read once per process: a key prefix of its own, so the health hash of this
// process is not the one another test process writes.
const std::string kPrefix = [] {
    std::random_device rd;
    // A process id can come round again or repeat between containers, so 32 random bits, printed
    // as eight hex digits, are added to it. The closing colon separates the prefix from the rest
    // of a Redis key, as in the "health" key read further down.
    std::string prefix = fmt::format("jobworker-{}-{:08x}:", ::getpid(), rd());
    ::setenv("QUORVANE_REDIS_PREFIX", prefix.c_str(), 1);
    // The value is kept in a constant as well as in the environment, because the tests build Redis
    // keys from it themselves. SetUp() checks that the configuration took the same prefix.
    return prefix;
}();

// Joins two 64-bit random numbers, each padded to 16 hex digits, into 32 lowercase digits without
// dashes. The generator is one shared static without a lock, so ids are drawn before a test starts
// its worker threads.
std::string new_uuid() {
    static std::mt19937_64 gen{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", gen(), gen());
}

// Records the runs the pool launches and holds their bodies, so no script runs while the run
// keeps its slot; release() drops the bodies and gives the slots back.
class RecordingLauncher {
public:
    quorvane::worker::TaskLauncher launcher() {
        // The returned function holds a pointer to this recorder, so the recorder has to outlive
        // the worker that gets it; the tests declare it first for that reason. The body is stored
        // without being called, so a launched row stays "running" until the test changes it.
        return [this](std::string name, std::function<void()> body) {
            std::lock_guard lock(mutex_);
            names_.push_back(std::move(name));
            bodies_.push_back(std::move(body));
        };
    }
    // "processor {kind} {uuid}" of every launch, in order.
    std::vector<std::string> names() const {
        // Returns a copy taken under the lock, so the caller can walk it while a worker thread
        // goes on launching.
        std::lock_guard lock(mutex_);
        return names_;
    }
    // The kinds launched for one video, in order.
    std::vector<std::string> kinds_for(const std::string& uuid) const {
        // Cuts the kind out of the launch name by length. For "processor asr " plus a 32-digit
        // uuid the name has 46 characters; less 10 for the front and 33 for the space and uuid, 3
        // remain: "asr".
        std::vector<std::string> out;
        for (const auto& n : names()) {
            // The space belongs to the tail, so a name matches on the whole uuid and the kind
            // comes out without a trailing blank.
            const std::string tail = " " + uuid;
            if (n.size() > tail.size() && n.ends_with(tail)) {
                out.push_back(n.substr(10, n.size() - 10 - tail.size()));  // after "processor "
            }
        }
        return out;
    }
    void release() {
        // Declared before the lock, so it is destroyed after the lock is released: the bodies'
        // destructors, which give the slots back, run without the mutex held. names_ is left
        // alone, so launch counts go on adding up after a release.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(bodies_);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::deque<std::function<void()>> bodies_;
};

// A machine with room to spare and no GPU values set. The figures agree with each other (16000 of
// 32000 MB free is 50 % used) and reappear in the expected health hash, so a change here has to be
// made there too.
SystemResources quiet_machine() {
    SystemResources s;
    s.cpu_idle_pct = 80.0;
    s.cpu_used_pct = 20.0;
    s.memory_total_mb = 32000;
    s.memory_available_mb = 16000;
    s.memory_used_pct = 50.0;
    return s;
}

// A valid result file per kind, as the verifier wants it.
std::string valid_result(ProcessorType kind) {
    // Each text holds at least one entry in the list its kind is judged by. For cut that matters:
    // the planning table uses the same shape with an empty "scenes" list as its example of an
    // output that fails verification.
    switch (kind) {
        case ProcessorType::asr:
        case ProcessorType::asrx: return R"({"segments":[{"start":0,"end":1,"text":"hi"}]})";
        case ProcessorType::cut: return R"({"frame_count":10,"fps":25,"scenes":[{"scene_number":1}]})";
        case ProcessorType::yolo: return R"({"frames":{"1":[]}})";
        case ProcessorType::face: return R"({"faces":[{}]})";
        default: return R"({"frames":[{}]})";
    }
}

class JobWorkerTest : public quorvane::testing::StoreFixture {
public:  // the planning table's set-ups use the helpers
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or a fatal failure inside the base SetUp() ends just that function, not its
        // caller, so it has to be asked for here before the store is used.
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
        redis_ = std::make_shared<db::RedisClient>(redis_url);
        // Fails the test early if the configuration was read before the prefix was set. The worker
        // would then write its hashes under other keys than the ones redis_status() reads.
        ASSERT_EQ(quorvane::core::config::redis_key_prefix(), kPrefix);
    }

    // Builds options that take chance out of a test: a fixed machine, a fixed clock, pauses that
    // return at once and launches that are recorded. Tests replace single members afterwards. The
    // functions refer to the fixture and the recorder, so both must outlive the worker.
    JobWorkerOptions options(RecordingLauncher& launches) {
        JobWorkerOptions o;
        o.pool.project_root = root_.root();
        o.pool.output_dir = root_.out_dir();
        // Reads limit_ at the moment of the call and ignores the configured number it is handed,
        // so a test can change the number of slots after the worker has been built.
        o.pool.resource_limit = [this](std::size_t) { return limit_.load(); };
        o.pool.launcher = launches.launcher();
        o.probe = [] { return quiet_machine(); };
        // These seconds are 2025-01-02 03:04:05 UTC, the time the health hash test expects in
        // "updated_at".
        o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1735787045)); };
        o.sleeper = [](std::chrono::milliseconds) {};
        // Notes the request and answers "open", so no job is settled by its check unless a test
        // puts in a check of its own. The lock is needed because two workers may call this from
        // two threads.
        o.completion_check = [this](const CompletionContext&, const CompletionRequest& r) {
            std::lock_guard lock(checks_mutex_);
            checks_.push_back(r);
            return CompletionOutcome::open;
        };
        return o;
    }
    std::unique_ptr<JobWorker> worker(JobWorkerOptions o, quorvane::worker::config::WorkerConfig config = {}) {
        // Overwrites whatever the caller's config holds, so a test that passes a config can set
        // other fields but not this one. The health hash and the start-up log line are compared
        // with this 8.
        config.max_concurrent = 8;
        return std::make_unique<JobWorker>(store_, redis_, config, std::move(o));
    }

    void register_video(const std::string& uuid, bool cut_done = false, int cut_count = 0, double cut_max = 0.0) {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/clip.mp4";
        v.file_name = "clip.mp4";
        v.fps = 25.0;
        store_->register_video(v);
        // The frame and cut columns are written by plain SQL behind the store's back, which is why
        // the status update has to come after it. The 250 frames are what the progress test
        // expects as "total_frames".
        sql(fmt::format("UPDATE videos SET total_frames = 250, cut_done = {}, cut_count = {}, cut_max_duration = {} "
                        "WHERE file_uuid = '{}'",
                        cut_done, cut_count, cut_max, uuid));
        store_->update_video_status(uuid, db::VideoStatus::processing);  // evicts the cached row
    }
    // A job row; `processors` empty stores NULL (the default order). Its video gets a bare row
    // when it has none: a job of a video that is not registered is cancelled by its planning.
    std::int32_t job(const std::string& uuid, const std::vector<std::string>& processors, const std::string& status = "pending") {
        register_videos({uuid});
        std::string list = "NULL";
        if (!processors.empty()) {
            list = "ARRAY[";
            // Puts a comma before every name but the first: {"asr", "yolo"} becomes
            // ARRAY['asr','yolo']::text[]. The cast fixes the type of the array.
            for (std::size_t i = 0; i < processors.size(); ++i) list += (i ? ",'" : "'") + processors[i] + "'";
            list += "]::text[]";
        }
        // The growing offset gives jobs made one after another rising creation times even if the
        // clock has not moved. Tests depend on that order when they take the last pending job as
        // the one they have just made.
        return std::stoi(scalar(fmt::format(
            "INSERT INTO monitor_jobs (uuid, video_path, status, processors, created_at) "
            "VALUES ('{}', '/videos/clip.mp4', '{}', {}, now() + interval '{} microseconds') RETURNING id",
            uuid, status, list, ++order_)));
    }
    // Creates the row through the store and then forces status and restart count by SQL, so a test
    // can begin from a state that would otherwise take several runs to reach. Returns the row's id
    // for further changes.
    std::int32_t result_row(std::int32_t job_id, ProcessorType kind, const std::string& uuid, const std::string& status,
                            int retry_count = 0) {
        register_videos({uuid});
        auto id = store_->create_processor_result(job_id, kind, uuid);
        sql(fmt::format("UPDATE processor_results SET status = '{}', retry_count = {} WHERE id = {}", status,
                        retry_count, id));
        return id;
    }
    // Sets the row's completed_at to the SQL expression `when`.
    void ended_at(std::int32_t row_id, const std::string& when) const {
        sql(fmt::format("UPDATE processor_results SET completed_at = {} WHERE id = {}", when, row_id));
    }
    // A run that began and went back to pending when its worker died (as the sweep leaves it).
    void cut_short(std::int32_t row_id) const {
        // The start time and the error text are what set this row apart from a pending row whose
        // run has not begun. Planning has to tell the two apart when an output file is present.
        sql(fmt::format("UPDATE processor_results SET status = 'pending', started_at = now(), "
                        "error_message = 'Worker restarted' WHERE id = {}",
                        row_id));
    }
    // kind -> "status/retry_count" of the job's rows.
    std::map<std::string, std::string> rows(std::int32_t job_id) const {
        // Keyed by kind, so the map shows one entry per kind. A kind the pass did not write a row
        // for is missing from the map, which is how the tests tell "deferred" from "pending".
        std::map<std::string, std::string> out;
        for (const auto& r : sql(fmt::format("SELECT processor, status, retry_count FROM processor_results WHERE job_id = {}", job_id))) {
            out[r[0].c_str()] = std::string(r[1].c_str()) + "/" + r[2].c_str();
        }
        return out;
    }
    std::string job_status(std::int32_t job_id) const {
        return scalar(fmt::format("SELECT status FROM monitor_jobs WHERE id = {}", job_id));
    }
    std::string redis_status(const std::string& uuid, ProcessorType kind) const {
        auto conn = redis_->get_conn();
        auto reply = conn.command({"HGET", db::redis_keys::processor_status(kPrefix, uuid, db::as_str(kind)), "status"});
        // HGET answers nil both for a missing hash and for a missing field, so "none" means that
        // no status has been written for this kind.
        return reply.is_nil() ? "none" : reply.text;
    }
    void result_file(const std::string& uuid, ProcessorType kind, const std::string& content) const {
        write_text(root_.out_dir() / fmt::format("{}.{}.json", uuid, db::as_str(kind)), content);
    }

    FakeProjectRoot root_;
    std::shared_ptr<db::RedisClient> redis_;
    // Atomic because the pool reads it through resource_limit, which can happen on a worker thread
    // while the fixture belongs to the test thread.
    std::atomic<std::size_t> limit_{8};
    std::mutex checks_mutex_;
    std::vector<CompletionRequest> checks_;
    // Counts the jobs made by this fixture and serves as the microsecond offset in job().
    int order_ = 0;
};

// ---- planning ---------------------------------------------------------------------------------

struct PlanCase {
    // Shown through SCOPED_TRACE when an expectation fails, and it states the rule the case stands
    // for.
    const char* name;
    std::vector<std::string> processors;  // the job's list
    std::size_t slots;
    // Prepares the video before the pass: (test, uuid, the job's id).
    std::function<void(JobWorkerTest&, const std::string&, std::int32_t)> given;
    // Compared even when empty: an empty list says that the pass must launch nothing for this
    // video.
    std::vector<std::string> started;              // kinds launched, in order
    // Left empty, the rows are not compared at all; an empty map does not claim that the job has
    // no rows.
    std::map<std::string, std::string> rows;       // the job's rows after the pass
    std::map<std::string, std::string> redis = {}; // processor hash statuses to check
};

// Runs one planning pass per case and compares launches, rows and Redis statuses. Three results
// have to be told apart: a started kind has a running row, a kind that met a full pool or a
// finally failed dependency has a pending row and the status "skipped", and a deferred kind has no
// row.
TEST_F(JobWorkerTest, PlanningFollowsDependenciesOutputsEarlierJobsAndSlots) {
    // In the first case cut takes the single slot. Scene waits for cut and gets neither row nor
    // Redis status, while the other eight kinds find the pool full and get pending rows. That
    // makes nine rows for ten kinds.
    const PlanCase cases[] = {
        {"one slot on the default list: cut starts, scene waits, asr and the rest are skipped", {}, 1, {},
         {"cut"},
         {{"cut", "running/0"}, {"asr", "pending/0"}, {"asrx", "pending/0"}, {"yolo", "pending/0"}, {"ocr", "pending/0"},
          {"face", "pending/0"}, {"pose", "pending/0"}, {"visual_chunk", "pending/0"}, {"story", "pending/0"}},
         {{"cut", "running"}, {"scene", "none"}, {"asr", "skipped"}, {"story", "skipped"}}},
        {"a dependency not yet completed defers", {"asr", "asrx"}, 8, {}, {"asr"}, {{"asr", "running/0"}}},
        {"a verified output counts as completed and meets the dependency", {"cut", "scene"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) { t.result_file(u, ProcessorType::cut, valid_result(ProcessorType::cut)); },
         {"scene"}, {{"cut", "completed/0"}, {"scene", "running/0"}}, {{"cut", "completed"}}},
        {"an output that fails verification is run again", {"cut", "scene"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) { t.result_file(u, ProcessorType::cut, R"({"scenes":[]})"); },
         {"cut"}, {{"cut", "running/0"}}},
        {"an output left by a run of this job that was cut short is run again", {"cut", "scene"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t j) {
             // The file would pass verification, so the row alone decides here: its run began and
             // did not finish, and the file may be what that run left behind. Cut is therefore
             // launched again and scene has to wait.
             t.result_file(u, ProcessorType::cut, valid_result(ProcessorType::cut));
             t.cut_short(t.result_row(j, ProcessorType::cut, u, "running"));
         },
         {"cut"}, {{"cut", "running/0"}}},
        {"an output present while this job's run is running is left to the run", {"cut", "scene"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t j) {
             // The same valid file as in the case before, but with a row that is still running.
             // The pass must neither mark cut completed nor launch it a second time, and scene
             // stays deferred because cut is not completed yet.
             t.result_file(u, ProcessorType::cut, valid_result(ProcessorType::cut));
             t.result_row(j, ProcessorType::cut, u, "running");
         },
         {}, {{"cut", "running/0"}}},
        {"completed in an earlier job: this job gets a completed row", {"asr", "asrx"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) {
             // The other job is stored as completed, so it does not show up among the pending jobs
             // and the loop still picks the case's own job. That job gets its own completed row
             // for asr, which then meets the dependency of asrx.
             t.result_row(t.job(u, {"asr"}, "completed"), ProcessorType::asr, u, "completed");
         },
         {"asrx"}, {{"asr", "completed/0"}, {"asrx", "running/0"}}},
        {"the newest earlier row failed: started although an older job completed it", {"asr"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) {
             t.result_row(t.job(u, {"asr"}, "completed"), ProcessorType::asr, u, "completed");
             // Made after the completed row, so it is the newer of the two and decides: asr is
             // launched although a completed row exists. The new row starts at retry count 0,
             // because restarts are counted per job.
             t.result_row(t.job(u, {"asr"}, "failed"), ProcessorType::asr, u, "failed");
         },
         {"asr"}, {{"asr", "running/0"}}},
        {"a failed row is restarted and the restart counted", {"asr"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t j) { t.result_row(j, ProcessorType::asr, u, "failed", 1); },
         {"asr"}, {{"asr", "running/2"}}},
        {"after two restarts a failed row stays failed and its dependents are skipped", {"asr", "asrx"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t j) { t.result_row(j, ProcessorType::asr, u, "failed", 2); },
         {}, {{"asr", "failed/2"}, {"asrx", "pending/0"}}, {{"asrx", "skipped"}}},
        {"a failed dependency behind an unfinished one defers", {"asr", "face", "story"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t j) {
             // The running asr could still end well, so story is deferred and gets no row. In the
             // case before, where the one dependency had failed for good, the dependent got a
             // pending row and was skipped.
             t.result_row(j, ProcessorType::asr, u, "running");
             t.result_row(j, ProcessorType::face, u, "failed", 2);
         },
         {}, {{"asr", "running/0"}, {"face", "failed/2"}}},
        {"no free slot leaves later completed and running processors as they are", {"asr", "yolo", "ocr"}, 1,
         [](JobWorkerTest& t, const std::string& u, std::int32_t j) {
             // With one slot, asr takes it and yolo is turned away. The completed ocr needs no
             // slot, so its row must stay as it is and its Redis status must not be overwritten
             // with "skipped"; "none" shows that nothing was written.
             t.result_row(j, ProcessorType::ocr, u, "completed");
         },
         {"asr"}, {{"asr", "running/0"}, {"yolo", "pending/0"}, {"ocr", "completed/0"}},
         {{"yolo", "skipped"}, {"ocr", "none"}}},
        {"story's narratives file is its output", {"story"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) {
             // The file is named after the narratives and not after the kind, and it holds a bare
             // array of texts, so result_file() cannot write it.
             write_text(t.root_.out_dir() / (u + ".narratives.json"), R"(["one", "two"])");
         },
         {}, {{"story", "completed/0"}}, {{"story", "completed"}}},
        {"a run of the same kind in flight for another job of the video is waited for", {"asr", "asrx"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) {
             // The run belongs to another job that is still open. Starting asr here would run the
             // same kind twice for one video, so nothing is launched, and asrx has to wait as
             // well.
             t.result_row(t.job(u, {"asr"}, "running"), ProcessorType::asr, u, "running");
         },
         {}, {}},
        {"a verified output whose last run failed is run again on that file", {"asr"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t j) {
             // A valid file is not enough when the last run of the kind failed. The row goes from
             // failed/0 to running/1, so this launch counts as a restart.
             t.result_file(u, ProcessorType::asr, valid_result(ProcessorType::asr));
             t.result_row(j, ProcessorType::asr, u, "failed");
         },
         {"asr"}, {{"asr", "running/1"}}},
        {"a verified output is taken when the video's last run of it completed", {"asr"}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) {
             t.result_file(u, ProcessorType::asr, valid_result(ProcessorType::asr));
             const auto failed = t.result_row(t.job(u, {"asr"}, "failed"), ProcessorType::asr, u, "failed");
             // Both rows belong to other jobs of the video. Their end times are set an hour apart
             // so that there is no doubt which run was the last; since that one completed, the
             // file is taken and nothing is launched.
             const auto completed = t.result_row(t.job(u, {"asr"}, "completed"), ProcessorType::asr, u, "completed");
             // The failed run ended first; a later run completed.
             t.ended_at(failed, "now() - interval '1 hour'");
             t.ended_at(completed, "now()");
         },
         {}, {{"asr", "completed/0"}}},
        {"face moves before asr for a long single cut", {}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) { t.register_video(u, true, 3, 600.5); },
         {"cut", "face", "asr", "yolo", "ocr", "pose"}, {}},
        {"a longest cut of exactly 600 s keeps the order", {}, 8,
         [](JobWorkerTest& t, const std::string& u, std::int32_t) { t.register_video(u, true, 1, 600.0); },
         {"cut", "asr", "yolo", "ocr", "face", "pose"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new uuid per case keeps result files, Redis hashes and recorded launches of the cases
        // apart, although they share one output directory and one database.
        const std::string uuid = new_uuid();
        RecordingLauncher launches;
        limit_ = c.slots;
        auto w = worker(options(launches));
        const std::int32_t id = job(uuid, c.processors);
        // Runs after the job exists, because several set-ups add rows to that job and need its id.
        if (c.given) c.given(*this, uuid, id);
        // Fetches the job as the worker would see it. The last entry is the case's own: set-ups
        // store their extra jobs with a status other than pending.
        w->process_job(store_->get_pending_jobs(100).back());
        EXPECT_EQ(launches.kinds_for(uuid), c.started);
        if (!c.rows.empty()) {
            EXPECT_EQ(rows(id), c.rows);
        }
        for (const auto& [kind, status] : c.redis) {
            EXPECT_EQ(redis_status(uuid, *db::processor_type_from_db_str(kind)), status) << kind;
        }
        // Holds for the cases that launch nothing too: a job whose processors are deferred or
        // already done is still taken up and left open by the recorded check.
        EXPECT_EQ(job_status(id), "running");
        // Drops the held bodies while the worker that handed them out still exists.
        launches.release();
        sql("UPDATE monitor_jobs SET status = 'completed'");  // the next case sees only its own job
    }
}

TEST_F(JobWorkerTest, APassLeavesTheProgressEntriesOfWhatItDid) {
    RecordingLauncher launches;
    auto w = worker(options(launches));
    const std::string uuid = new_uuid();
    register_video(uuid);
    // One slot is enough for the pass to show three outcomes: cut is taken from its file and needs
    // no slot, scene gets the slot, and asr is turned away.
    limit_ = 1;
    const auto id = job(uuid, {"cut", "scene", "asr", "asrx", "yolo"});
    result_file(uuid, ProcessorType::cut, valid_result(ProcessorType::cut));
    w->process_job(store_->get_pending_jobs(100).back());
    EXPECT_EQ(launches.kinds_for(uuid), std::vector<std::string>{"scene"});
    const auto doc = nlohmann::json::parse(
        scalar(fmt::format("SELECT processing_status::text FROM videos WHERE file_uuid = '{}'", uuid)));
    // Works out the expected entry from the frame count: 250 of 250 frames gives 100 percent and 0
    // gives 0. The comparison is between JSON values, so the order of the keys does not matter.
    auto entry = [](int current, const char* status) {
        return nlohmann::json{{"current_frame", current}, {"total_frames", 250}, {"percentage", current ? 100 : 0},
                              {"status", status}};
    };
    // cut reused, scene started, asr met the full pool and so did the rest (asrx, yolo: pending).
    EXPECT_EQ(doc["phase"], "PROCESSING");
    EXPECT_EQ(doc["progress"], (nlohmann::json{{"CUT", entry(250, "completed")},
                                               {"SCENE", entry(0, "running")},
                                               {"ASR", entry(0, "running")},
                                               {"ASRX", entry(0, "pending")},
                                               {"YOLO", entry(0, "pending")}}));
    // The progress entry of asr says "running" although no slot was free. The row tells the real
    // state, and the two are checked side by side so that neither is taken for the other.
    EXPECT_EQ(rows(id).at("asr"), "pending/0");
}

TEST_F(JobWorkerTest, AResultFileIsVerifiedAgainOnceItHasChanged) {
    RecordingLauncher launches;
    auto w = worker(options(launches));
    const std::string uuid = new_uuid();
    job(uuid, {"cut"});
    // Fetched once and used for three passes, since the job is no longer pending after the first
    // pass and could not be fetched this way again.
    const db::MonitorJob planned = store_->get_pending_jobs(100).back();
    result_file(uuid, ProcessorType::cut, R"({"scenes":[{"scene_number":1}]})");
    std::this_thread::sleep_for(500ms);  // settled: its verdict may be kept
    // How many lines of one pass start with `text`.
    auto pass = [&](const std::string& text) {
        // A new capture for each pass, so the count covers that pass alone and not the ones before
        // it.
        LogCapture logs;
        w->process_job(planned);
        return logs.count_starting_with(text);
    };
    EXPECT_EQ(pass("Processor cut output file exists, marking completed"), 1);
    EXPECT_EQ(pass("Processor cut output file exists, marking completed"), 1);
    // Same size, and invalid now.
    result_file(uuid, ProcessorType::cut, R"({"scenes":[                  ]})");
    EXPECT_EQ(pass("Processor cut output file exists but fails verification ([\"0 scenes\"])"), 1);
    EXPECT_TRUE(launches.names().empty());  // this job's cut row is completed: never run again
}

// The list names four entries, of which two can be planned: "bogus" is unknown and the second
// "asr" is a repeat. The expected count must be 2, since a check waiting for four rows could not
// be met by the two that get planned.
TEST_F(JobWorkerTest, AProcessorListIsCheckedAndTheCheckExpectsTheDistinctKinds) {
    LogCapture logs;
    RecordingLauncher launches;
    auto w = worker(options(launches));
    const std::string uuid = new_uuid();
    const auto id = job(uuid, {"asr", "bogus", "asr", "yolo"});
    w->poll_and_process();
    EXPECT_EQ(launches.kinds_for(uuid), (std::vector<std::string>{"asr", "yolo"}));
    ASSERT_EQ(checks_.size(), 1u);
    EXPECT_EQ(checks_[0].job_id, id);
    EXPECT_EQ(checks_[0].expected_count, 2u);
    EXPECT_EQ(logs.count_starting_with(fmt::format("Job {} names unknown processors, left out: [\"bogus\"]", id)), 1);
    EXPECT_EQ(logs.count_starting_with(fmt::format("Job {} names processors more than once, planned once: [\"asr\"]", id)), 1);

    // An empty list plans the ten kinds and expects ten rows.
    checks_.clear();
    // The first job's two runs are still held by the recorder when the second poll begins. The
    // single recorded check therefore also shows that a job with running processors is not checked
    // again.
    const auto all = job(new_uuid(), {});
    w->poll_and_process();
    ASSERT_EQ(checks_.size(), 1u);
    EXPECT_EQ(checks_[0].job_id, all);
    EXPECT_EQ(checks_[0].expected_count, 10u);
}

// The two bad jobs are created before the good one, so the good one is launched only if the cycle
// survives both refusals. The refusals take place before planning: the first job has no rows, and
// there is one launch in total.
TEST_F(JobWorkerTest, ABadJobRowFailsThatJobAndTheCycleGoesOn) {
    RecordingLauncher launches;
    auto w = worker(options(launches));
    const auto bad_uuid = job("../../etc/passwd", {"asr"});
    // "Asr" counts as unknown as well, since names are matched with regard to case. With no known
    // name left the job must fail; an emptied list must not be mistaken for the empty list that
    // stands for the default order.
    const auto no_kind = job(new_uuid(), {"bogus", "Asr"});
    const std::string good = new_uuid();
    const auto fine = job(good, {"asr"});
    w->poll_and_process();
    EXPECT_EQ(job_status(bad_uuid), "failed");
    EXPECT_NE(scalar(fmt::format("SELECT last_error FROM monitor_jobs WHERE id = {}", bad_uuid)).find("Invalid video UUID"),
              std::string::npos);
    EXPECT_EQ(job_status(no_kind), "failed");
    EXPECT_EQ(scalar(fmt::format("SELECT last_error FROM monitor_jobs WHERE id = {}", no_kind)),
              "No known processor in the job's list [\"bogus\", \"Asr\"]");
    EXPECT_TRUE(rows(bad_uuid).empty());
    EXPECT_EQ(launches.names().size(), 1u);
    EXPECT_EQ(launches.kinds_for(good), std::vector<std::string>{"asr"});
    EXPECT_EQ(job_status(fine), "running");
}

// A job refused at admission settles as the completion check settles one: while another job of
// the video is open the video stays processing; the last to settle gives it the round's status.
TEST_F(JobWorkerTest, AJobRefusedAtAdmissionLeavesTheVideoToItsOtherOpenJob) {
    RecordingLauncher launches;
    auto w = worker(options(launches));
    const std::string uuid = new_uuid();
    register_video(uuid);
    const auto open = job(uuid, {"asr"}, "running");
    const auto refused = job(uuid, {"bogus"});
    w->poll_and_process();
    EXPECT_EQ(job_status(refused), "failed");
    EXPECT_EQ(scalar(fmt::format("SELECT last_error FROM monitor_jobs WHERE id = {}", refused)),
              "No known processor in the job's list [\"bogus\"]");
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM videos WHERE file_uuid = '{}'", uuid)), "processing")
        << "the refused job must not settle the video while job " << open << " is open";
    // Settles the other job directly through the store. It is the last open job of the video, so
    // video_settled must be true, and the earlier refusal makes the video "failed" although this
    // job itself completed.
    const auto settled = store_->settle_job(open, uuid, db::MonitorJobStatus::completed);
    EXPECT_TRUE(settled.video_settled);
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM videos WHERE file_uuid = '{}'", uuid)), "failed")
        << "a round with a failed job leaves the video failed";

    // Alone, the refused job settles its video at once.
    const std::string alone = new_uuid();
    register_video(alone);
    job(alone, {"bogus"});
    w->poll_and_process();
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM videos WHERE file_uuid = '{}'", alone)), "failed");
}

TEST_F(JobWorkerTest, ASettledJobIsNeverReopened) {
    RecordingLauncher launches;
    auto w = worker(options(launches));
    for (const char* status : {"completed", "failed", "cancelled"}) {
        SCOPED_TRACE(status);
        const std::string uuid = new_uuid();
        const auto id = job(uuid, {"asr"}, status);
        db::MonitorJob stale;  // as a batch query saw it before the job was settled
        stale.id = id;
        stale.uuid = uuid;
        stale.processors = {"asr"};
        // Hands the stale copy straight to planning, without a query that would leave the job out.
        // The pass has to go by the status in the database: no row, no launch and no check may
        // follow, and the status stays as it was.
        w->process_job(stale);
        EXPECT_EQ(job_status(id), status);
        EXPECT_TRUE(rows(id).empty());
    }
    EXPECT_TRUE(launches.names().empty());
    EXPECT_TRUE(checks_.empty());
}

// ---- the poll cycle ---------------------------------------------------------------------------

TEST_F(JobWorkerTest, TheHealthHashAfterOneCycle) {
    struct Case {
        const char* name;
        SystemResources snapshot;
        std::vector<std::string> gpu_fields;  // gpu_available, gpu_utilization_pct, gpu_memory_used_pct
        std::string dynamic;
        std::string gpu_text;
    };
    SystemResources no_gpu = quiet_machine();
    SystemResources busy_gpu = quiet_machine();
    // GPU memory use is left unset on purpose. An unset figure has to appear as an empty text in
    // the hash and must not appear as "mem=" in the log, while 85.34 is rounded to "85.3".
    busy_gpu.gpu_available = true;
    busy_gpu.gpu_utilization_pct = 85.34;
    busy_gpu.memory_available_mb = 900;
    const Case cases[] = {
        {"no GPU", no_gpu, {"false", "", ""}, "8", "No GPU"},
        {"GPU utilisation only, limit at its floor", busy_gpu, {"true", "85.3", ""}, "1", "GPU util=85.3%. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        RecordingLauncher launches;
        auto o = options(launches);
        o.probe = [s = c.snapshot] { return s; };
        auto w = worker(std::move(o));
        w->poll_and_process();
        auto conn = redis_->get_conn();
        // HGETALL returns fields and values in turn, so the flat list is compared as it comes.
        // That covers missing and extra fields and also the order in which they come back.
        auto reply = conn.command({"HGETALL", kPrefix + "health"});
        std::vector<std::string> flat;
        for (const auto& e : reply.elements) flat.push_back(e.text);
        const std::vector<std::string> expected = {
            "status", "healthy", "cpu_idle_pct", "80.0", "memory_available_mb",
            std::to_string(c.snapshot.memory_available_mb), "memory_total_mb", "32000", "memory_used_pct", "50.0",
            "gpu_available", c.gpu_fields[0], "gpu_utilization_pct", c.gpu_fields[1], "gpu_memory_used_pct",
            c.gpu_fields[2], "dynamic_concurrency", c.dynamic, "config_concurrency", "8", "running_processors", "0",
            "updated_at", "2025-01-02T03:04:05+00:00"};
        EXPECT_EQ(flat, expected);
        // Needed because the expectations sit inside the loop: without a matching log line none of
        // them would run and the test would pass.
        bool logged = false;
        for (const auto& e : logs.entries()) {
            if (e.message.starts_with("System: CPU idle=80.0%")) {
                logged = true;
                EXPECT_NE(e.message.find(c.gpu_text), std::string::npos) << e.message;
                EXPECT_EQ(e.message.find("mem="), std::string::npos) << e.message;
                EXPECT_TRUE(e.message.ends_with(fmt::format("Dynamic concurrency: {} (config: 8)", c.dynamic))) << e.message;
            }
        }
        EXPECT_TRUE(logged);
    }
}

// The window between the stale-job reset and the finishing query: the clock is read while the
// health hash is written, after the reset; there the job's last run ends.
TEST_F(JobWorkerTest, AJobSettledByItsCheckIsNotStartedAgain) {
    struct Case {
        const char* name;
        CompletionOutcome said;  // what the check answers; it marks the job completed either way
    };
    for (const Case c : {Case{"the check says completed", CompletionOutcome::completed},
                         Case{"the check says open but the row says completed", CompletionOutcome::open}}) {
        SCOPED_TRACE(c.name);
        const std::string uuid = new_uuid();
        // One run is completed and one is still running when the cycle begins, so the stale-job
        // reset sees a job at work. The last run is ended later, by the clock.
        const auto id = job(uuid, {"asr", "yolo"}, "running");
        result_row(id, ProcessorType::asr, uuid, "completed");
        const auto yolo = result_row(id, ProcessorType::yolo, uuid, "running");
        RecordingLauncher launches;
        auto o = options(launches);
        bool ended = false;
        o.clock = [&] {
            // Done on the first reading of the clock only; a later reading must not turn the row
            // back to failed and hide what the worker has made of it.
            if (!ended) sql(fmt::format("UPDATE processor_results SET status = 'failed' WHERE id = {}", yolo));
            ended = true;
            return std::chrono::system_clock::now();
        };
        int checks = 0;
        o.completion_check = [&](const CompletionContext& ctx, const CompletionRequest& r) {
            ++checks;
            // Writes the status to the database whatever the answer will be. In the second case
            // answer and row disagree, and the worker has to believe the row: planning on the word
            // "open" would restart the failed yolo.
            ctx.db->update_job_status(r.job_id, db::MonitorJobStatus::completed);
            return c.said;
        };
        auto w = worker(std::move(o));
        w->poll_and_process();
        EXPECT_EQ(checks, 1);
        EXPECT_TRUE(launches.names().empty());
        EXPECT_EQ(job_status(id), "completed");
        // Failed with retry count 0 means the run was left alone; a restart would have raised the
        // count to 1.
        EXPECT_EQ(rows(id).at("yolo"), "failed/0");
        w->poll_and_process();  // a later cycle does not fetch it either
        EXPECT_EQ(checks, 1);
        EXPECT_TRUE(launches.names().empty());
    }
}

// The finishing phase plans a job its check left open; the re-planning phase then finds the
// job with a pending row and a run that has already failed again, and must leave it alone.
TEST_F(JobWorkerTest, AJobIsPlannedOnlyOncePerCycle) {
    const std::string uuid = new_uuid();
    const auto id = job(uuid, {"asr", "asrx", "yolo"}, "running");
    // Two restarts are used up, so this row stays failed/2 through both cycles and asrx, which
    // depends on it, stays pending. That pending row is what could draw the job into a second
    // planning.
    result_row(id, ProcessorType::asr, uuid, "failed", 2);  // out of restarts: asrx gets a pending row
    const auto yolo = result_row(id, ProcessorType::yolo, uuid, "running");
    RecordingLauncher unused;
    auto o = options(unused);
    bool ended = false;
    o.clock = [&] {
        if (!ended) sql(fmt::format("UPDATE processor_results SET status = 'failed' WHERE id = {}", yolo));
        ended = true;
        return std::chrono::system_clock::now();
    };
    std::vector<std::string> launched;
    // Every run fails at once and gives its slot back.
    o.pool.launcher = [&](std::string name, std::function<void()>) {
        launched.push_back(name);
        sql(fmt::format("UPDATE processor_results SET status = 'failed' WHERE job_id = {} AND status = 'running'", id));
    };
    auto w = worker(std::move(o));
    w->poll_and_process();
    EXPECT_EQ(launched, std::vector<std::string>{"processor yolo " + uuid});
    // Yolo went from failed/0 to running/1 to failed/1. A second planning in the same cycle would
    // have shown failed/2.
    EXPECT_EQ(rows(id), (std::map<std::string, std::string>{{"asr", "failed/2"}, {"asrx", "pending/0"}, {"yolo", "failed/1"}}));
    ASSERT_EQ(checks_.size(), 2u);  // the finishing check and the closing check of its planning
    w->poll_and_process();          // the next cycle restarts it once more
    // The limit of one planning holds per cycle, not for good: the next poll may use the restart
    // that is left.
    EXPECT_EQ(launched.size(), 2u);
}

TEST_F(JobWorkerTest, NoFreeSlotAtIntakeWaitsWithoutPlanning) {
    LogCapture logs;
    RecordingLauncher launches;
    limit_ = 1;
    auto w = worker(options(launches));
    const std::string busy = new_uuid();
    // Takes the single slot before the poll. Planning is called directly with a job built by hand,
    // in which just the id and uuid are set; the one recorded launch keeps its body and with it
    // the slot.
    w->process_job([&] {
        db::MonitorJob j;
        j.id = job(busy, {"asr"});
        j.uuid = busy;
        return j;
    }());
    const auto a = job(new_uuid(), {"asr"});
    const auto b = job(new_uuid(), {"asr"});
    w->poll_and_process();
    EXPECT_EQ(logs.count_starting_with("Found 2 pending jobs"), 1);
    EXPECT_EQ(logs.count_starting_with("Max concurrent processors reached, waiting..."), 1);
    // Both jobs must stay pending, because that is what lets a later cycle find them again once a
    // slot is free.
    EXPECT_EQ(job_status(a), "pending");
    EXPECT_EQ(job_status(b), "pending");
    EXPECT_EQ(launches.names().size(), 1u);
}

// Lets two workers poll the same jobs at the same time and counts the launches of both together.
// Sixteen jobs with three processors each make 48 runs, and each must be launched once, whichever
// worker gets there first.
TEST_F(JobWorkerTest, TwoWorkersOnOneDatabaseNeverStartOneProcessorTwice) {
    std::vector<std::string> uuids;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 16; ++i) {
        uuids.push_back(new_uuid());
        ids.push_back(job(uuids.back(), {"asr", "yolo", "ocr"}));
    }
    // Far above the 48 runs, so no launch is held back by a full pool and a missing one must have
    // another cause.
    limit_ = 1000;
    RecordingLauncher launches_a, launches_b;
    auto oa = options(launches_a);
    oa.pool.worker_name = "worker-a";
    auto ob = options(launches_b);
    ob.pool.worker_name = "worker-b";
    quorvane::worker::config::WorkerConfig config;
    // Large enough for one fetch to bring all 16 jobs, so both workers have the same jobs in hand
    // and really compete for them.
    config.batch_size = 100;
    auto a = worker(std::move(oa), config);
    auto b = worker(std::move(ob), config);

    auto race = [&] {
        // Both threads spin on this flag, so their first cycles begin together; otherwise one
        // could be done before the other thread has started. The threads are joined before race()
        // returns, so the counts are read when nothing is launching.
        std::atomic<bool> go{false};
        auto cycles = [&](JobWorker& w) {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 3; ++i) w.poll_and_process();
        };
        std::thread ta(cycles, std::ref(*a)), tb(cycles, std::ref(*b));
        go = true;
        ta.join();
        tb.join();
    };
    auto launches_per_run = [&] {
        std::map<std::string, int> n;
        // The launch name holds kind and uuid, and each uuid has one job here, so a count above 1
        // in the first round means that a processor was started twice.
        for (const auto& name : launches_a.names()) ++n[name];
        for (const auto& name : launches_b.names()) ++n[name];
        return n;
    };

    race();
    auto first = launches_per_run();
    EXPECT_EQ(first.size(), 48u);
    for (const auto& [name, count] : first) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(scalar("SELECT count(*) FROM processor_results WHERE status = 'running'"), "48");

    // Every run fails: each is restarted once more, by one of the two.
    launches_a.release();
    launches_b.release();
    // Clears the lease together with the status, so the rows belong to neither worker and either
    // may restart them.
    sql("UPDATE processor_results SET status = 'failed', worker_lease = NULL");
    race();
    auto second = launches_per_run();
    EXPECT_EQ(second.size(), 48u);
    // The recorders keep their names after a release, so 2 is the first launch plus one restart.
    for (const auto& [name, count] : second) EXPECT_EQ(count, 2) << name;
    EXPECT_EQ(scalar("SELECT count(*) FROM processor_results WHERE retry_count = 1 AND status = 'running'"), "48");
    // A claim left behind would keep the job from other workers, so none may remain once the
    // cycles are over.
    EXPECT_EQ(scalar("SELECT count(*) FROM monitor_jobs WHERE claim_lease IS NOT NULL"), "0");
    launches_a.release();
    launches_b.release();
}

// ---- the loop ---------------------------------------------------------------------------------

TEST_F(JobWorkerTest, TheLoopPausesItsIntervalAndADisabledWorkerNeverPolls) {
    // Counts pauses instead of waiting for them. The enabled worker pauses for its poll interval
    // and has taken up the job; the disabled one sleeps 60 seconds at a time, whatever the
    // interval says, and leaves the job pending.
    struct Case {
        const char* name;
        bool enabled;
        std::vector<std::chrono::milliseconds> pauses;
        const char* job_after;
    };
    const Case cases[] = {
        {"enabled: one cycle, then the poll interval", true, {7s, 7s}, "running"},
        {"disabled: 60-second sleeps, no query", false, {60s, 60s}, "pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        RecordingLauncher launches;
        const auto id = job(new_uuid(), {"asr"});
        auto o = options(launches);
        std::vector<std::chrono::milliseconds> pauses;
        // The sleeper has to be set before the worker exists, so it reaches the worker through
        // this pointer, which is filled in before run() makes the first call.
        JobWorker* self = nullptr;
        o.sleeper = [&](std::chrono::milliseconds d) {
            pauses.push_back(d);
            // The way out of run(): the stop request comes during the second pause, so the loop
            // has gone round twice and the recorded pauses show that it repeats.
            if (pauses.size() == 2) self->request_stop();
        };
        quorvane::worker::config::WorkerConfig config;
        config.enabled = c.enabled;
        // The setting is in seconds while the sleeper is given milliseconds; 7 must arrive as 7s.
        config.poll_interval = 7;
        auto w = worker(std::move(o), config);
        self = w.get();
        w->run();
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(job_status(id), c.job_after);
        EXPECT_EQ(logs.count_starting_with("Job Worker started with config: max_concurrent=8, poll_interval=7s"), 1);
        EXPECT_EQ(logs.count_starting_with("Worker is disabled, sleeping for 60s..."), c.enabled ? 0 : 2);
        launches.release();
        sql("UPDATE monitor_jobs SET status = 'completed'");
    }
}

TEST_F(JobWorkerTest, AFailingCycleIsLoggedAndTheLoopGoesOn) {
    LogCapture logs;
    RecordingLauncher launches;
    // With the table gone, every query on jobs fails, which stands for a database fault that lasts
    // over several cycles.
    sql("DROP TABLE monitor_jobs");
    auto o = options(launches);
    int pauses = 0;
    JobWorker* self = nullptr;
    o.sleeper = [&](std::chrono::milliseconds d) {
        // The pause after a failed cycle is as long as the default config makes it; a failing
        // worker must not go round without waiting.
        EXPECT_EQ(d, 5s);
        if (++pauses == 2) self->request_stop();
    };
    auto w = worker(std::move(o));
    self = w.get();
    w->run();
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(logs.count_starting_with("Error during poll and process: "), 2);
    // Each of the two cycles logs both messages. The failed reset is therefore caught by itself
    // and the cycle goes on to the query for jobs, whose failure then ends it.
    EXPECT_EQ(logs.count_starting_with("Failed to reset stale running jobs: "), 2);
}

TEST_F(JobWorkerTest, StoppingEndsTheRunningScriptsAndReturnsTheirRowsToPending) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    // Sleeps far longer than the test runs, so the script is certain to be alive when the worker
    // is told to stop.
    root_.script("asr_processor.py", "sleep 300\n");
    RecordingLauncher unused;
    auto o = options(unused);
    o.pool.launcher = {};  // the pool's own registry runs the run for real
    auto w = worker(std::move(o));
    const auto id = job(uuid, {"asr"});
    w->poll_and_process();
    // The script is started in the background, so the test looks for its pid up to 600 times at 50
    // ms, about 30 seconds. Stopping earlier could end the run before there is a process to kill.
    for (int i = 0; i < 600 && scalar("SELECT count(*) FROM processor_results WHERE child_pid IS NOT NULL") != "1"; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    // A missing pid becomes 0 here, so the assertion below reports it; an empty text would make
    // stoi throw instead.
    const int pid = std::stoi(scalar("SELECT coalesce(child_pid, 0) FROM processor_results"));
    ASSERT_GT(pid, 1);
    w->request_stop();
    w->run();  // stopped already: no cycle, only the shutdown
    EXPECT_EQ(w->pool().tasks().running(), 0u);
    EXPECT_EQ(w->pool().get_running_count(), 0u);
    // The retry count is still 0: a run ended by the shutdown is handed back and not counted as a
    // failure, so the processor keeps its restarts.
    EXPECT_EQ(rows(id).at("asr"), "pending/0");
    EXPECT_EQ(scalar("SELECT error_message FROM processor_results"), "Worker stopped");
    EXPECT_EQ(redis_status(uuid, ProcessorType::asr), "pending");
    // The script was killed and reaped: its pid names no process any more (pid > 1 checked).
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(JobWorkerTest, AFreedSlotStartsTheNextProcessorWithoutWaitingOutThePollInterval) {
    // One slot and two jobs: the second job's run can start only once the first run has given
    // the slot back, and the poll interval is far longer than the test may take.
    const std::string first = new_uuid(), second = new_uuid();
    register_video(first);
    register_video(second);
    // Writes a valid asr result to the path in the script's second argument. The quoted EOF keeps
    // the shell from expanding anything in the JSON text.
    root_.script("asr_processor.py",
                 "cat > \"$2\" <<'EOF'\n{\"language\":\"en\",\"segments\":[{\"start\":0.0,\"end\":1.0,"
                 "\"text\":\"Hi\"}]}\nEOF\n");
    limit_ = 1;
    RecordingLauncher unused;
    auto o = options(unused);
    o.pool.launcher = {};  // the pool's own registry runs the runs for real
    o.sleeper = {};        // the worker's own pause
    quorvane::worker::config::WorkerConfig config;
    config.poll_interval = 3600;
    auto w = worker(std::move(o), config);
    const auto a = job(first, {"asr"});
    const auto b = job(second, {"asr"});
    // run() blocks until a stop is requested, so it gets its own thread and the test watches the
    // rows from outside.
    std::thread loop([&] { w->run(); });
    auto completed = [&](std::int32_t id) {
        // Looks for the entry before reading it, because the second job has no asr row until it
        // has been planned.
        auto r = rows(id);
        return r.count("asr") && r.at("asr") == "completed/0";
    };
    bool both = false;
    // Waits at most 1200 times 100 ms, about two minutes, against a poll interval of one hour, so
    // a second run that needs the next poll cannot pass. The assignment in the condition keeps the
    // last answer for the check after the loop.
    for (int i = 0; i < 1200 && !(both = completed(a) && completed(b)); ++i) std::this_thread::sleep_for(100ms);
    // Stopped and joined before the expectation, so that the thread has ended by the time the
    // worker and the local variables go away, also when the test fails.
    w->request_stop();
    loop.join();
    EXPECT_TRUE(both) << "first job: " << (completed(a) ? "completed" : "not completed")
                      << "; the second job's run waited for the next poll";
}

// ---- pure parts -------------------------------------------------------------------------------

TEST(JobPlanning, FaceMovesBeforeAsrOnlyForLongSingleCuts) {
    struct Case {
        bool cut_done;
        int cut_count;
        double cut_max;
        bool applies;
    };
    // The cases sit on both sides of each limit: three cuts still qualify and four do not, and the
    // longest cut must be above 600 seconds, since exactly 600 is refused. Without cut_done the
    // other two values do not count.
    const Case cases[] = {
        {true, 3, 600.5, true}, {true, 4, 900.0, false}, {true, 1, 600.0, false}, {false, 1, 900.0, false},
    };
    for (const auto& c : cases) {
        db::VideoRecord v;
        v.cut_done = c.cut_done;
        v.cut_count = c.cut_count;
        v.cut_max_duration = c.cut_max;
        EXPECT_EQ(quorvane::worker::long_cut_rule_applies(v), c.applies) << c.cut_count << " " << c.cut_max;
    }
    auto kinds = db::all_processor_types();
    // Changes the list in place and returns whether anything moved. Face leaves its place after
    // ocr and goes directly before asr; the other kinds keep their order, so cut and scene stay in
    // front.
    EXPECT_TRUE(quorvane::worker::move_face_before_asr(kinds));
    std::vector<std::string> names;
    for (auto k : kinds) names.emplace_back(db::as_str(k));
    EXPECT_EQ(names, (std::vector<std::string>{"cut", "scene", "face", "asr", "asrx", "yolo", "ocr", "pose",
                                               "visual_chunk", "story"}));
    // Face already comes first, so there is nothing to move and the answer is false. The same
    // answer is expected for a list without face.
    std::vector<ProcessorType> face_first = {ProcessorType::face, ProcessorType::asr};
    EXPECT_FALSE(quorvane::worker::move_face_before_asr(face_first));
    std::vector<ProcessorType> no_face = {ProcessorType::asr};
    EXPECT_FALSE(quorvane::worker::move_face_before_asr(no_face));
}

TEST(JobPlanning, BackupsAreDatedCopiesOfTheProcessorsFiles) {
    quorvane::testing::TempDir dir;
    const std::string u = "0123456789abcdef0123456789abcdef";
    // Two of the four files are to be copied: the result and its .tmp file. The third is already a
    // dated copy and must not be copied again, and the fourth belongs to asrx, whose name merely
    // begins like asr.
    for (const char* name : {".asr.json", ".asr.json.tmp", ".asr.20240101_000000.json", ".asrx.json"}) {
        write_text(dir.path() / (u + name), "x");
    }
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));  // 2025-01-02 03:04:05
    auto made = quorvane::worker::backup_result_files(dir.path(), u, ProcessorType::asr, at);
    std::set<std::string> names;
    for (const auto& p : made) names.insert(p.filename().string());
    // The time goes between the kind and the rest of the name, so ".asr.json.tmp" becomes
    // ".asr.20250102_030405.json.tmp" and keeps its ending.
    EXPECT_EQ(names, (std::set<std::string>{u + ".asr.20250102_030405.json", u + ".asr.20250102_030405.json.tmp"}));
    std::set<std::string> present;
    for (const auto& e : fs::directory_iterator(dir.path())) present.insert(e.path().filename().string());
    // Four files from before plus two copies: the originals stay in place and are not renamed.
    EXPECT_EQ(present.size(), 6u);

    LogCapture logs;
    // The same time gives the same target names. Existing backups are left as they are, each is
    // logged, and the returned list is empty because no file was made.
    EXPECT_TRUE(quorvane::worker::backup_result_files(dir.path(), u, ProcessorType::asr, at).empty());
    EXPECT_EQ(logs.count_starting_with("Backup already exists: "), 2);
    // A directory that does not exist gives an empty list and no exception.
    EXPECT_TRUE(quorvane::worker::backup_result_files(dir.path() / "missing", u, ProcessorType::asr, at).empty());
}

}  // namespace
