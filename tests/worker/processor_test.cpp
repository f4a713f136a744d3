// test-labels: pool
#include "worker/processor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/chunk/types.hpp"
#include "core/config.hpp"
#include "core/db/point_ids.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/face.hpp"
#include "core/processor/ocr.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/scene_classification.hpp"
#include "core/processor/visual_chunk.hpp"
#include "core/processor/yolo.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/cut.hpp"
#include "core/process/child.hpp"
#include "core/task/registry.hpp"
#include "core/processor/fake_root.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/store_fixture.hpp"
#include "support/what_of.hpp"

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn below so
// that the child starts with the test process's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace db = quorvane::core::db;
namespace pr = quorvane::core::processor;
namespace fs = std::filesystem;
using db::ProcessorType;
using nlohmann::json;
using quorvane::testing::FakeProjectRoot;
using quorvane::testing::what_of;
using quorvane::worker::PoolOptions;
using quorvane::worker::ProcessorPool;
using quorvane::worker::ProcessorTask;

// Two 64-bit draws, each padded to 16 digits, give 32 lower-case hex characters without dashes.
// Without the padding a small draw would shorten the string. The generator is shared by all
// callers and has no lock, so threads must not call this at the same time; the concurrency test
// makes its uuids before it starts threads.
std::string new_uuid() {
    static std::mt19937_64 gen{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", gen(), gen());
}

// A process sleeping in a process group of its own, as the executor starts scripts. Killed and
// reaped on destruction unless already reaped.
class GroupLeader {
public:
    GroupLeader() {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The group set on the next line counts only when this flag is given. A group of 0 then
        // means a new group whose id is the child's own pid, so a signal to that group cannot
        // reach the test process.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("300"), nullptr};
        // ASSERT macros return from the function and so cannot be used in a constructor. A failed
        // spawn is therefore just recorded here, and the tests check for themselves that the pid
        // is above 1.
        EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, &attr, argv, environ), 0);
        posix_spawnattr_destroy(&attr);
    }
    ~GroupLeader() {
        // Never kill() a pid of 0 or below: that signals whole groups, or every process.
        if (pid_ > 1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // True when it ended by SIGKILL within the limit (it is then reaped).
    bool killed_within(std::chrono::milliseconds limit) {
        // The steady clock keeps the limit right even if the system's wall clock is set while the
        // loop waits.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // With WNOHANG the call gives 0 while the child runs and its pid once it has ended.
            // That second answer also reaps the child, after which the kernel may hand the pid to
            // another process, so pid_ is cleared to keep the destructor from signalling it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A normal exit or an end by another signal gives false, just as running out of
                // time does, so a true result proves that someone sent SIGKILL.
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A result of 0 is the one answer that means the child is still running; an ended child gives
    // its pid and an unknown one gives -1.
    bool alive() const { return pid_ > 1 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Run bodies handed to the launcher, held until the test runs or drops them.
class HeldLauncher {
public:
    // The closure keeps a pointer to this object, so the launcher must outlive the pool that uses
    // it; the tests declare it before the pool for that reason. A start returns with its body
    // merely queued, which lets a test look at both stores between the start and the run.
    quorvane::worker::TaskLauncher launcher() {
        return [this](std::string name, std::function<void()> body) {
            std::lock_guard lock(mutex_);
            names_.push_back(std::move(name));
            bodies_.push_back(std::move(body));
        };
    }
    // Bodies come out oldest first, and an empty function means that nothing is queued. The body
    // is moved out under the lock but run or destroyed by the caller after the lock is gone, so a
    // long run does not block other threads that queue or take.
    std::function<void()> take() {
        std::lock_guard lock(mutex_);
        if (bodies_.empty()) return {};
        auto b = std::move(bodies_.front());
        bodies_.pop_front();
        return b;
    }
    // Taking a body does not remove its name, so this is the list of every launch so far, in
    // order. It is a copy, since other threads may add to the original once the lock is released.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    // Mutable so that the const names() can lock it.
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> bodies_;
    std::vector<std::string> names_;
};

// Ties a pool to a real database, a real Redis and a scratch project root whose scripts are shell
// text written by each test. The usual path is row() for a pending run, start_processor() on a
// pool from pool(), then either a held body run by hand or a wait on the pool's tasks, and at last
// row_state() and hash() to compare what the two stores say.
class PoolTest : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be
        // looked up here; otherwise the set-up would go on without what the base was to provide.
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
        redis_ = std::make_shared<db::RedisClient>(redis_url);
    }

    // The project root, output directory and resource limit in the given options are overwritten,
    // so a test can usefully set just the others, such as the launcher or the worker name.
    std::unique_ptr<ProcessorPool> pool(std::size_t limit, PoolOptions options = {}) {
        options.project_root = root_.root();
        options.output_dir = root_.out_dir();
        // The callback ignores its argument and gives a fixed number, so the load or size of the
        // machine that runs the tests cannot change how many runs are allowed.
        options.resource_limit = [limit](std::size_t) { return limit; };
        return std::make_unique<ProcessorPool>(store_, redis_, 8, std::move(options));
    }

    // The default id of 1 goes with the tests that make their row with job id 1. Tests with
    // several jobs pass the same id here and to row(), so that the job and its row belong
    // together.
    db::MonitorJob job(const std::string& uuid, std::int32_t id = 1) const {
        db::MonitorJob j;
        j.id = id;
        j.uuid = uuid;
        j.video_path = "/videos/clip.mp4";
        return j;
    }
    // The default of 250 frames fits 10 seconds at 25 frames per second. The duration stays 10
    // whatever rate is passed. Tests of completed runs expect this frame count back in the row and
    // in Redis.
    void register_video(const std::string& uuid, double fps = 25.0, std::int64_t total_frames = 250) {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/clip.mp4";
        v.file_name = "clip.mp4";
        v.duration = 10.0;
        v.fps = fps;
        store_->register_video(v);
        // Registration leaves the frame count to the probe; the status write evicts the cache.
        sql(fmt::format("UPDATE videos SET total_frames = {} WHERE file_uuid = '{}'", total_frames, uuid));
        store_->update_video_status(uuid, db::VideoStatus::pending);
    }
    // The run's row; its video gets a bare row first when it has none (a run's rows are written
    // only while its video's row exists).
    std::int32_t row(std::int32_t job_id, ProcessorType type, const std::string& uuid) const {
        register_videos({uuid});
        // A new row starts as pending. The tests of refused starts rely on that: finding the row
        // still pending shows that the refusal wrote nothing to it.
        return store_->create_processor_result(job_id, type, uuid);
    }
    // A key that does not exist gives an empty reply and so an empty map, which is how tests check
    // that no hash was written or that it was deleted.
    std::map<std::string, std::string> hash(const std::string& uuid, ProcessorType type) const {
        auto conn = redis_->get_conn();
        auto reply = conn.command(
            {"HGETALL", db::redis_keys::processor_status(quorvane::core::config::redis_key_prefix(), uuid, db::as_str(type))});
        std::map<std::string, std::string> out;
        // HGETALL answers with one flat list of field, value, field, value, hence the step of two.
        // Adding 1 to the index rather than taking 1 from the size matters for an empty reply,
        // where the unsigned subtraction would wrap to a huge number.
        for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
            out[reply.elements[i].text] = reply.elements[i + 1].text;
        }
        return out;
    }
    // status, error_message, chunks_produced, frames_processed, completed_at IS NULL
    std::vector<std::string> row_state(std::int32_t id) const {
        // Null columns are turned into the word NULL so that they differ from empty text. The
        // sixth value, after the five named above, is the worker id.
        auto r = sql(fmt::format(
            "SELECT status, coalesce(error_message, 'NULL'), chunks_produced::text, frames_processed::text, "
            "(completed_at IS NULL)::text, coalesce(worker_id, 'NULL') FROM processor_results WHERE id = {}",
            id));
        std::vector<std::string> out;
        // The checked at(0) throws when the row does not exist, so a wrong id shows up as an error
        // and not as a read past the end.
        for (int i = 0; i < 6; ++i) out.push_back(r.at(0)[i].c_str());
        return out;
    }
    // The script copies the payload to its second argument, the path of the result file. The
    // quotes round EOF stop the shell from expanding anything in the payload, so JSON arrives
    // unchanged; a payload must not itself hold a line that reads EOF.
    std::string asr_script(const std::string& payload) const {
        return "cat > \"$2\" <<'EOF'\n" + payload + "\nEOF\n";
    }

    FakeProjectRoot root_;
    std::shared_ptr<db::RedisClient> redis_;
};

// Six threads try 160 starts against four slots while three others end the runs. A slot must come
// back both when a body has run and when it is destroyed unrun, and the count must not pass the
// limit at any look in between.
TEST_F(PoolTest, SlotsNeverLeakUnderManyConcurrentStartsAndReleases) {
    constexpr std::size_t kLimit = 4;
    HeldLauncher held;
    auto p = pool(kLimit, {.launcher = held.launcher()});
    // One video per run: runs of one video and kind never overlap (a start of a second one is
    // refused for another reason).
    std::vector<std::string> uuids;
    std::vector<std::int32_t> rows;
    for (int i = 0; i < 160; ++i) {
        // Videos and rows are made before the threads start, so the threads only read these
        // vectors.
        uuids.push_back(new_uuid());
        rows.push_back(row(1000 + i, ProcessorType::asr, uuids.back()));
    }

    std::atomic<int> next{0}, started{0}, refused{0}, over_limit{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            // The atomic increment gives each index to exactly one thread. Every thread leaves the
            // loop after drawing one index past the end.
            for (int i; (i = next++) < static_cast<int>(rows.size());) {
                ProcessorTask task{.job = job(uuids[i], 1000 + i), .result_id = rows[i], .processor = ProcessorType::asr};
                task.job.video_path.reset();  // a body that is run fails at once
                try {
                    p->start_processor(std::move(task));
                    ++started;
                } catch (const quorvane::Error& e) {
                    // Running out of slots is the one refusal expected here. Any other error, such
                    // as a run of the same video in flight, has another text and fails the test.
                    EXPECT_EQ(std::string(e.what()), "Max concurrent processors reached (dynamic limit: 4)");
                    ++refused;
                }
                // Looked at after refused starts as well as successful ones, while other threads
                // start and release, so a limit passed for a moment has many chances to be seen.
                if (p->get_running_count() > kLimit) ++over_limit;
            }
        });
    }
    // Releasers: some runs end by running, the others by being dropped unrun.
    for (int t = 0; t < 3; ++t) {
        // The thread number is captured by value because the loop variable changes and then goes
        // away while the threads still run.
        threads.emplace_back([&, t] {
            for (;;) {
                auto body = held.take();
                if (!body) {
                    // An empty queue is just a lull as long as the starting threads are at work;
                    // it ends this thread only once they are done.
                    if (!producing) break;
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                // Thread 0 runs its bodies, which fail at once for lack of a video path. The other
                // two skip this, so their bodies are destroyed on the next line without having
                // run.
                if (t == 0) body();
                body = nullptr;
            }
        });
    }
    // The order matters: the starting threads are joined first, then the flag is cleared, then the
    // releasing threads are joined. Those loop until the flag is false, so joining them earlier
    // would wait for ever.
    for (int t = 0; t < 6; ++t) threads[t].join();
    producing = false;
    for (std::size_t t = 6; t < threads.size(); ++t) threads[t].join();

    // Each of the 160 rows must have ended as either a start or a refusal.
    EXPECT_EQ(started + refused, 160);
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(over_limit.load(), 0);
    EXPECT_EQ(p->get_running_count(), 0u);
    EXPECT_TRUE(p->running_handles().empty());
}

// A resource limit of 0 is raised to 1, so work can still go forward one run at a time. The body
// is held and not run, which keeps the single slot taken for the last two checks.
TEST_F(PoolTest, ALimitOfZeroStillAllowsOneRun) {
    HeldLauncher held;
    auto p = pool(0, {.launcher = held.launcher()});
    EXPECT_EQ(p->current_max(), 1u);
    EXPECT_TRUE(p->can_start());
    const std::string uuid = new_uuid();
    p->start_processor({.job = job(uuid), .result_id = row(1, ProcessorType::asr, uuid), .processor = ProcessorType::asr});
    EXPECT_FALSE(p->can_start());
    EXPECT_EQ(p->get_running_count(), 1u);
}

// The check for a free slot has to come before the row and the Redis hash are touched. If it came
// later, a refused run would be left marked as running with nothing behind it.
TEST_F(PoolTest, ARefusedStartWritesNothing) {
    HeldLauncher held;
    auto p = pool(1, {.launcher = held.launcher()});
    const std::string uuid = new_uuid();
    const auto first = row(1, ProcessorType::asr, uuid), second = row(1, ProcessorType::cut, uuid);
    p->start_processor({.job = job(uuid), .result_id = first, .processor = ProcessorType::asr});
    EXPECT_FALSE(p->can_start());
    EXPECT_EQ(what_of([&] { p->start_processor({.job = job(uuid), .result_id = second, .processor = ProcessorType::cut}); }),
              "Max concurrent processors reached (dynamic limit: 1)");
    EXPECT_EQ(row_state(second)[0], "pending");
    EXPECT_TRUE(hash(uuid, ProcessorType::cut).empty());
    EXPECT_EQ(p->get_running_count(), 1u);
}

// Follows one run through both stores: running as soon as the start returns, completed with its
// counts once the body has run.
TEST_F(PoolTest, ARunIsRunningAtOnceThenCompletedWithItsCounts) {
    const std::string uuid = new_uuid();
    register_video(uuid, 25.0, 250);
    root_.script("asr_processor.py",
                 asr_script(R"({"language":"en","segments":[{"start":0.0,"end":1.0,"text":"Hello"},)"
                            R"({"start":1.0,"end":2.5,"text":"World"}]})"));
    // A dated copy of an earlier result beside the place where the new one will go. The run is
    // expected to remove it when it succeeds.
    const fs::path backup = root_.out_dir() / (uuid + ".asr.20240101_120000.json");
    quorvane::testing::write_text(backup, "{}");
    HeldLauncher held;
    auto p = pool(2, {.launcher = held.launcher()});
    const auto id = row(7, ProcessorType::asr, uuid);

    p->start_processor({.job = job(uuid, 7), .result_id = id, .processor = ProcessorType::asr});
    // Before the task has done anything, both stores say running.
    auto state = row_state(id);
    EXPECT_EQ(state[0], "running");
    // The row names its worker from the start, and the name stays after completion, as the later
    // comparison of the whole row shows.
    EXPECT_EQ(state[5], p->worker_id());
    EXPECT_EQ(hash(uuid, ProcessorType::asr)["status"], "running");
    EXPECT_EQ(held.names(), std::vector<std::string>{"processor asr " + uuid});

    // Takes the body and runs it on this thread, so the run is over when the call returns and no
    // wait is needed.
    held.take()();
    state = row_state(id);
    // The script wrote two segments, hence 2 chunks; the 250 frames are the video's count. The
    // completion time is set, so the test for null reads false.
    EXPECT_EQ(state, (std::vector<std::string>{"completed", "NULL", "2", "250", "false", p->worker_id()}));
    auto h = hash(uuid, ProcessorType::asr);
    EXPECT_EQ(h["status"], "completed");
    EXPECT_EQ(h["current"], "250");
    EXPECT_EQ(h["total"], "250");
    EXPECT_EQ(h["chunks_produced"], "2");
    // count() is used because the square brackets would add the missing field to the map. The
    // field must be absent, not just empty.
    EXPECT_EQ(h.count("error"), 0u);
    // Postgres counts JSON array elements from 0, so element 1 is the second segment.
    EXPECT_EQ(scalar(fmt::format("SELECT result->'segments'->1->>'text' FROM processor_results WHERE id = {}", id)),
              "World");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(fs::exists(root_.out_dir() / (uuid + ".asr.json")));
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM pre_chunks WHERE file_uuid = '{}' AND processor_type = 'asr'", uuid)),
              "2");
    EXPECT_EQ(p->get_running_count(), 0u);
}

// Once a job is settled and its Redis keys are deleted, a run that ends late must still complete
// its row but must not write its hash again, since a hash written then would outlive the deletion.
TEST_F(PoolTest, ARunEndingAfterItsJobWasSettledLeavesNoProcessorHash) {
    const std::string uuid = new_uuid();
    register_video(uuid, 25.0, 250);
    root_.script("asr_processor.py", asr_script(R"({"language":"en","segments":[{"start":0.0,"end":1.0,"text":"Hi"}]})"));
    // Most tests make up a job id; this one inserts a real job row, because the job's stored
    // status is what changes while the run is still held.
    const auto job_id = std::stoi(scalar(fmt::format(
        "INSERT INTO monitor_jobs (uuid, video_path, status) VALUES ('{}', '/videos/clip.mp4', 'running') RETURNING id", uuid)));
    HeldLauncher held;
    auto p = pool(2, {.launcher = held.launcher()});
    const auto id = row(job_id, ProcessorType::asr, uuid);
    p->start_processor({.job = job(uuid, job_id), .result_id = id, .processor = ProcessorType::asr});
    // The completion check settles the job and deletes its keys while the run is still ending.
    sql(fmt::format("UPDATE monitor_jobs SET status = 'completed' WHERE id = {}", job_id));
    redis_->delete_worker_job(uuid);

    held.take()();
    EXPECT_EQ(row_state(id)[0], "completed");
    EXPECT_TRUE(hash(uuid, ProcessorType::asr).empty());
}

// Each case uses the pool's own launcher and real scripts, and expects the same full text in the
// row and in Redis.
TEST_F(PoolTest, FailedRunsRecordTheExactMessageInBothStores) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // asr_processor.py; none: missing
        bool video_path;
        std::string message;
    };
    // The path is part of the expected messages, in double quotes, so it is built from this test's
    // own project root.
    const std::string asr_path = (root_.root() / "scripts/asr_processor.py").string();
    // In the malformed result, column 13 is the second opening brace: the first brace is 1
    // character, the quoted key 10 and the colon 1, which makes 12 before it. The parser reports
    // the place where the list should have begun.
    const Case cases[] = {
        {"malformed result", asr_script(R"({"segments":{}})"), true,
         "Failed to parse ASR output: invalid type: map, expected a sequence in field `segments` at line 1 column 13"},
        {"missing script", std::nullopt, true,
         "Failed to run \"" + asr_path + "\": Script not found: \"" + asr_path + "\""},
        {"failing script", "exit 3\n", true, "Failed to run \"" + asr_path + "\": asr_processor.py exited with: exit status: 3"},
        // The script's own last word names the cause, here a real ENOSPC.
        {"full disk", "exec /usr/bin/python3 -c \"f = open('/dev/full', 'w'); f.write('x'); f.close()\"\n", true,
         "Failed to run \"" + asr_path +
             "\": asr_processor.py exited with: exit status: 1: OSError: [Errno 28] No space left on device"},
        {"no video path", asr_script(R"({"segments":[]})"), false, "No video path in job"},
    };
    auto p = pool(2);
    std::int32_t job_id = 100;
    for (const auto& c : cases) {
        const std::string uuid = new_uuid();
        register_video(uuid);
        // Clears the script of the case before. Without this the missing-script case would find
        // and run the malformed-result script.
        fs::remove(root_.root() / "scripts/asr_processor.py");
        if (c.script) root_.script("asr_processor.py", *c.script);
        const auto id = row(++job_id, ProcessorType::asr, uuid);
        auto j = job(uuid, job_id);
        if (!c.video_path) j.video_path.reset();
        p->start_processor({.job = j, .result_id = id, .processor = ProcessorType::asr});
        // The state is final only when the task has ended. The 60 seconds are an upper bound, not
        // a delay: the wait ends with the last task.
        ASSERT_TRUE(p->tasks().wait_all_for(60s));
        // A failed run keeps both counts at 0 but does get a completion time, so the null test
        // reads false as it does for a completed run.
        EXPECT_EQ(row_state(id), (std::vector<std::string>{"failed", c.message, "0", "0", "false", p->worker_id()}))
            << c.name;
        auto h = hash(uuid, ProcessorType::asr);
        EXPECT_EQ(h["status"], "failed") << c.name;
        EXPECT_EQ(h["error"], c.message) << c.name;
        EXPECT_EQ(h["chunks_produced"], "0") << c.name;
    }
}

// A uuid becomes part of file names and of script arguments, so one holding dots and slashes has
// to be turned down first. The error comes out of start_processor itself, the row is marked
// failed, and no slot stays taken.
TEST_F(PoolTest, AFileUuidThatIsNotHexNeverReachesAPathOrCommandLine) {
    // Running the script would create this file, so its absence at the end shows that the script
    // did not start.
    root_.script("asr_processor.py", "touch \"" + (root_.root() / "ran").string() + "\"\n");
    auto p = pool(2);
    const auto id = row(1, ProcessorType::asr, "../../etc");
    auto message = what_of([&] {
        p->start_processor({.job = job("../../etc"), .result_id = id, .processor = ProcessorType::asr});
    });
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // beginning of the message.
    EXPECT_EQ(message.rfind("Invalid video UUID", 0), 0u) << message;
    EXPECT_EQ(row_state(id)[0], "failed");
    EXPECT_EQ(p->get_running_count(), 0u);
    EXPECT_FALSE(fs::exists(root_.root() / "ran"));
}

// The job carries the uuid in capitals while the video and the row were stored in lower case. The
// result file must have the lower-case name; otherwise one video could have two sets of files on a
// file system that tells case apart.
TEST_F(PoolTest, UpperCaseUuidsAreFoldedBeforeTheyNameFiles) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    root_.script("asr_processor.py", asr_script(R"({"segments":[{"start":0.0,"end":1.0,"text":"a"}]})"));
    auto p = pool(2);
    std::string upper = uuid;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const auto id = row(1, ProcessorType::asr, uuid);
    p->start_processor({.job = job(upper), .result_id = id, .processor = ProcessorType::asr});
    ASSERT_TRUE(p->tasks().wait_all_for(60s));
    EXPECT_EQ(row_state(id)[0], "completed");
    EXPECT_TRUE(fs::exists(root_.out_dir() / (uuid + ".asr.json")));
}

// A pid found in Redis may belong to a process that has nothing to do with the run. Here it is
// that of a live group leader, and a start for the same video and kind must leave that process
// alone. The body is held, so the start alone is being tested.
TEST_F(PoolTest, APidInRedisIsNeverSignalled) {
    GroupLeader stranger;
    const std::string uuid = new_uuid();
    auto conn = redis_->get_conn();
    conn.command({"HSET", db::redis_keys::processor_status(quorvane::core::config::redis_key_prefix(), uuid, "asr"), "pid",
                  std::to_string(stranger.pid())});
    HeldLauncher held;
    auto p = pool(2, {.launcher = held.launcher()});
    p->start_processor({.job = job(uuid), .result_id = row(1, ProcessorType::asr, uuid), .processor = ProcessorType::asr});
    // Without this check a failed spawn could be mistaken for a killed process in the next line.
    ASSERT_GT(stranger.pid(), 1);
    EXPECT_TRUE(stranger.alive());
}

// Two pools with different worker names share the stores and so act as two workers. A run of the
// same video and kind blocks a second one on either of them, but a different kind may start.
// Ending the first run frees the way for the second.
TEST_F(PoolTest, ARunOfTheSameVideoAndKindInFlightRefusesTheStartAndIsNeverKilled) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    root_.script("asr_processor.py", "sleep 120\n");
    auto a = pool(4, {.worker_name = "worker-a"});
    auto b = pool(4, {.worker_name = "worker-b"});
    const auto first = row(1, ProcessorType::asr, uuid);
    a->start_processor({.job = job(uuid, 1), .result_id = first, .processor = ProcessorType::asr});
    // The child's pid is written to the row only once the script has been started, and the kills
    // further down depend on it. The loop looks up to 600 times, 50 ms apart, so for at least 30
    // seconds before it gives up.
    for (int i = 0; i < 600 && scalar("SELECT count(*) FROM processor_results WHERE child_pid IS NOT NULL") != "1"; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(scalar("SELECT count(*) FROM processor_results WHERE child_pid IS NOT NULL"), "1");

    // Another job of the same video, on this worker and on another one: refused, nothing killed.
    const auto second = row(2, ProcessorType::asr, uuid);
    for (ProcessorPool* p : {a.get(), b.get()}) {
        // The refusal has a type of its own, so a caller can tell it from a full pool without
        // reading the text.
        EXPECT_THROW(p->start_processor({.job = job(uuid, 2), .result_id = second, .processor = ProcessorType::asr}),
                     quorvane::worker::ProcessorInFlight);
        EXPECT_EQ(row_state(second)[0], "pending");
        EXPECT_EQ(row_state(first)[0], "running");
    }
    // The refusals must not have used up a slot: worker a still counts its one run and worker b
    // none.
    EXPECT_EQ(a->get_running_count(), 1u);
    EXPECT_EQ(b->get_running_count(), 0u);
    // Another kind of the same video is not held back.
    root_.script("cut_processor.py", "sleep 120\n");
    const auto cut = row(2, ProcessorType::cut, uuid);
    b->start_processor({.job = job(uuid, 2), .result_id = cut, .processor = ProcessorType::cut});
    EXPECT_EQ(row_state(cut)[0], "running");

    // Only a leftover of the row itself is killed.
    EXPECT_EQ(a->kill_existing_processor(second), 0u);
    // The result is the number of processes killed. The pending row above had no script and gives
    // 0, even though a script of the same video and kind was running; this row gives 1.
    EXPECT_EQ(a->kill_existing_processor(first), 1u);
    EXPECT_EQ(b->kill_existing_processor(cut), 1u);
    ASSERT_TRUE(a->tasks().wait_all_for(60s));
    ASSERT_TRUE(b->tasks().wait_all_for(60s));
    // The pool sees the killed script as an ordinary failure. With the row no longer running, the
    // second job's run may start, here on the other worker.
    EXPECT_EQ(row_state(first)[0], "failed");
    b->start_processor({.job = job(uuid, 2), .result_id = second, .processor = ProcessorType::asr});
    EXPECT_EQ(row_state(second)[0], "running");
    EXPECT_EQ(b->kill_existing_processor(second), 1u);
    ASSERT_TRUE(b->tasks().wait_all_for(60s));
}

// With reuse asked for, a result file that passes verification is stored again and the script is
// left out. A broken file, or a start without reuse, runs the script.
TEST_F(PoolTest, ARetryReadsTheVerifiedResultFileAgainInsteadOfRunningTheScript) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    const fs::path ran = root_.root() / "ran";
    // The script leaves two traces, the marker file and the text "new", so each case can be
    // checked both by whether it ran and by which data reached the store.
    root_.script("asr_processor.py", "touch \"" + ran.string() + "\"\n" +
                                         asr_script(R"({"segments":[{"start":0.0,"end":1.0,"text":"new"}]})"));
    const fs::path result = root_.out_dir() / (uuid + ".asr.json");
    struct Case {
        const char* name;
        std::string file;  // the result file before the run
        bool reuse;
        bool script_runs;
        std::string text;  // the first stored pre-chunk's text
    };
    const Case cases[] = {
        {"a verified file is read again", R"({"segments":[{"start":0.0,"end":1.0,"text":"kept"}]})", true, false, "kept"},
        {"a file that fails verification is not", R"({"segments":[{"start":0.0,)", true, true, "new"},
        {"without reuse the script runs", R"({"segments":[{"start":0.0,"end":1.0,"text":"kept"}]})", false, true, "new"},
    };
    auto p = pool(2);
    std::int32_t job_id = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker may be left from the case before, and the result file is always rewritten on
        // the next line, so each case starts from a known state.
        fs::remove(ran);
        quorvane::testing::write_text(result, c.file);
        const auto id = row(++job_id, ProcessorType::asr, uuid);
        p->start_processor(
            {.job = job(uuid, job_id), .result_id = id, .processor = ProcessorType::asr, .reuse_result = c.reuse});
        ASSERT_TRUE(p->tasks().wait_all_for(60s));
        EXPECT_EQ(row_state(id)[0], "completed");
        EXPECT_EQ(fs::exists(ran), c.script_runs);
        // The rows of this video are replaced by each run, so the first one holds the text of the
        // current case.
        EXPECT_EQ(scalar(fmt::format("SELECT data->>'text' FROM pre_chunks WHERE file_uuid = '{}' AND "
                                     "processor_type = 'asr' ORDER BY coordinate_index LIMIT 1",
                                     uuid)),
                  c.text);
    }
}

// Calls run_processor directly with a limit of 1 second, so the test need not wait for the limits
// that script_time_limit gives. Killing just the shell would leave its background sleep running,
// which is why the whole group must go.
TEST_F(PoolTest, EveryScriptOfARunHasATimeOutThatKillsItsGroup) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    const fs::path pid_file = root_.root() / "child.pid";
    // The script leaves a child of its own in its group; the time-out must end both.
    root_.script("asr_processor.py", "sleep 300 &\necho $! > \"" + pid_file.string() + "\"\nwait\n");
    quorvane::worker::RunContext context;
    context.project_root = root_.root();
    context.output_dir = root_.out_dir();
    context.script_timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto message = what_of([&] { ProcessorPool::run_processor(*store_, job(uuid), ProcessorType::asr, context); });
    // The script would last 300 seconds by itself, so ending within 60 shows that the limit cut it
    // short, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_NE(message.find("asr_processor.py timed out after 1s"), std::string::npos) << message;
    const int child = std::stoi(quorvane::testing::read_text(pid_file));
    ASSERT_GT(child, 1);
    // SIGKILL went to the whole group; the child's exit itself is the kernel's, soon after.
    auto child_runs = [&] {
        // An ended process that has not been reaped yet has an empty command line and counts as
        // gone. Looking for the word sleep also keeps another process that was given the same pid
        // from counting as the child.
        return quorvane::testing::read_text(fmt::format("/proc/{}/cmdline", child)).find("sleep") != std::string::npos;
    };
    for (int i = 0; i < 200 && child_runs(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(child_runs()) << "the script's child still runs";

    using quorvane::worker::script_time_limit;
    // An input of 0 gives 1800 seconds. An input of 600 gives 7800, that is 6000 more, or ten
    // seconds for each unit. NaN, which no arithmetic could turn into a usable limit, gives the
    // same 1800 as 0.
    EXPECT_EQ(script_time_limit(0.0), 1800s);
    EXPECT_EQ(script_time_limit(600.0), 7800s);
    EXPECT_EQ(script_time_limit(std::numeric_limits<double>::quiet_NaN()), 1800s);
}

// Three sweeps in order: worker b leaves the row of the living worker a alone, worker a keeps a
// run that it tracks, and after a is gone b returns that same row to pending.
TEST_F(PoolTest, TheSweepTakesOnlyRowsWhoseWorkerIsGone) {
    const std::string uuid = new_uuid();
    HeldLauncher held_a;
    auto a = pool(2, {.launcher = held_a.launcher(), .worker_name = "worker-a"});
    auto b = pool(2, {.worker_name = "worker-b"});
    const auto running_a = row(1, ProcessorType::asr, uuid);
    a->start_processor({.job = job(uuid), .result_id = running_a, .processor = ProcessorType::asr});
    // A row that names no worker, with a completion time left from an earlier run.
    const auto orphan = row(1, ProcessorType::cut, uuid);
    sql(fmt::format("UPDATE processor_results SET status = 'running', completed_at = now() WHERE id = {}", orphan));

    b->sweep_stale();
    EXPECT_EQ(row_state(running_a)[0], "running");
    // Going back to pending also clears the completion time and the worker, so the row looks like
    // one that has not run, apart from the message that tells why.
    EXPECT_EQ(row_state(orphan), (std::vector<std::string>{"pending", "Worker restarted", "0", "0", "true", "NULL"}));
    a->sweep_stale();
    EXPECT_EQ(row_state(running_a)[0], "running") << "a run the pool tracks is kept";

    // Worker a dies: its lease goes with its session.
    { auto body = held_a.take(); }
    // Destroying the pool closes the session that held its lease. The body was dropped before
    // this, so no run of worker a is left either.
    a.reset();
    b->sweep_stale();
    EXPECT_EQ(row_state(running_a), (std::vector<std::string>{"pending", "Worker restarted", "0", "0", "true", "NULL"}));
}

// The lease is an advisory lock of a database session and vanishes when that session ends. The
// sweep must take it again under the same key, because running rows record the key and would
// otherwise seem to belong to a dead worker.
TEST_F(PoolTest, ALostLeaseSessionIsTakenAgainUnderTheSameKey) {
    const std::string uuid = new_uuid();
    HeldLauncher held;
    auto p = pool(2, {.launcher = held.launcher()});
    const auto id = row(1, ProcessorType::asr, uuid);
    p->start_processor({.job = job(uuid), .result_id = id, .processor = ProcessorType::asr});
    const auto key = p->lease_key();
    // pg_locks shows a 64-bit advisory key in two halves: classid has the upper 32 bits and objid
    // the lower 32. The mask 4294967295 is 2^32 - 1. A key of 4294967297, for example, appears as
    // classid 1 and objid 1.
    const auto lock_of = fmt::format("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                                     "AND classid::bigint = ({0}::bigint >> 32) AND objid::bigint = ({0}::bigint & 4294967295)", key);
    ASSERT_EQ(scalar(lock_of), "1");
    sql(fmt::format("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' "
                    "AND classid::bigint = ({0}::bigint >> 32) AND objid::bigint = ({0}::bigint & 4294967295)", key));
    // Ending a session only sends it a signal, so the lock may stay visible for a moment. The
    // sweep must come after it is gone, or it would find nothing to renew; the loop looks up to
    // 200 times, 25 ms apart.
    for (int i = 0; i < 200 && scalar(lock_of) != "0"; ++i) std::this_thread::sleep_for(25ms);
    p->sweep_stale();
    EXPECT_EQ(p->lease_key(), key);
    EXPECT_EQ(scalar(lock_of), "1");
    // The run outlived the loss of the lease: neither the gap nor the sweep put its row back to
    // pending.
    EXPECT_EQ(row_state(id)[0], "running");
}

// Runs read the lease key from their own threads (run_task, the orphan look) while the sweep
// renews a lost lease: the key never changes, so those reads need no lock (and ThreadSanitizer
// sees no race in tools/test.sh --tsan).
TEST_F(PoolTest, TheLeaseKeyIsReadWhileTheSweepRenewsALostLease) {
    auto p = pool(2);
    const auto key = p->lease_key();
    std::atomic<bool> done{false};
    std::atomic<int> other_keys{0};
    std::thread reader([&] {
        // Reads without a pause, to overlap with as much of each renewal as possible.
        while (!done) {
            if (p->lease_key() != key) ++other_keys;
        }
    });
    // Each round ends the session that holds the lease and then sweeps, so that several renewals
    // fall within the reader's loop.
    for (int round = 0; round < 3; ++round) {
        sql(fmt::format("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' "
                        "AND classid::bigint = ({0}::bigint >> 32) AND objid::bigint = ({0}::bigint & 4294967295)",
                        key));
        p->sweep_stale();
    }
    // The reader stops only when it sees this flag, so it must be set before the join.
    done = true;
    reader.join();
    EXPECT_EQ(other_keys.load(), 0);
    EXPECT_EQ(p->lease_key(), key);
}

// The lease holds a session for the life of the pool. With a limit of one connection, a lease
// taken from the store's own pool would leave none for the writes of the start and the sweep.
TEST_F(PoolTest, TheLeaseTakesNoConnectionOfTheStoresPool) {
    quorvane::testing::ScopedEnv one("DB_MAX_CONNECTIONS", "1");
    quorvane::testing::ScopedEnv quick("DB_ACQUIRE_TIMEOUT", "2");
    // Opened again after both variables are set, so that the new store works under the small
    // limit; the fixture's store was opened before them.
    store_ = db::PostgresDb::open(schema_->url(), schema_->name());
    const std::string uuid = new_uuid();
    HeldLauncher held;
    auto p = pool(2, {.launcher = held.launcher()});
    const auto id = row(1, ProcessorType::asr, uuid);
    p->start_processor({.job = job(uuid), .result_id = id, .processor = ProcessorType::asr});
    p->sweep_stale();
    EXPECT_EQ(row_state(id)[0], "running");
}

// The worker is alive and holds its lease, so the lease alone would keep this row running for
// ever. For its own rows the sweep must also compare with the runs it still tracks, and return
// those that have none.
TEST_F(PoolTest, AWorkersOwnRowThatNoRunTracksIsReturned) {
    const std::string uuid = new_uuid();
    HeldLauncher held;
    auto p = pool(2, {.launcher = held.launcher()});
    const auto id = row(1, ProcessorType::asr, uuid);
    p->start_processor({.job = job(uuid), .result_id = id, .processor = ProcessorType::asr});
    { auto body = held.take(); }  // the run ended without its final write
    p->sweep_stale();
    EXPECT_EQ(row_state(id)[0], "pending");
}

// Two rows of a dead worker each record a child. One record fits the live process, which is
// killed; in the other the pid is right but the identity is not, so that process is spared. Both
// rows go back to pending.
TEST_F(PoolTest, TheSweepStopsTheScriptADeadWorkerLeftRunning) {
    GroupLeader left_behind, reused_pid;
    ASSERT_GT(left_behind.pid(), 1);
    ASSERT_GT(reused_pid.pid(), 1);
    // A pid alone can be given to a new process, so the record also holds an identity read while
    // the process is alive. The sweep may kill only when both match.
    const auto identity = quorvane::core::process::process_identity(left_behind.pid());
    ASSERT_TRUE(identity.has_value()) << "needs /proc";
    const std::string uuid = new_uuid();
    const auto with_script = row(1, ProcessorType::asr, uuid), stale_record = row(1, ProcessorType::cut, uuid);
    // A lease key nobody holds: the worker that wrote these rows is gone.
    sql(fmt::format("UPDATE processor_results SET status = 'running', worker_id = 'gone:1', worker_lease = 77, "
                    "child_pid = {}, child_identity = '{}' WHERE id = {}",
                    left_behind.pid(), *identity, with_script));
    // This pid now belongs to another process than the one recorded.
    sql(fmt::format("UPDATE processor_results SET status = 'running', worker_id = 'gone:1', worker_lease = 77, "
                    "child_pid = {}, child_identity = 'another-boot:1' WHERE id = {}",
                    reused_pid.pid(), stale_record));
    auto p = pool(2);
    p->sweep_stale();
    EXPECT_TRUE(left_behind.killed_within(10s));
    // Had the sweep gone by the pid alone, this unrelated process would have been killed.
    EXPECT_TRUE(reused_pid.alive());
    EXPECT_EQ(row_state(with_script)[0], "pending");
    EXPECT_EQ(row_state(stale_record)[0], "pending");
}

// A frame directory belongs to the start that names it. It must not leak into a later start, nor
// may one from the worker's own environment reach a script.
TEST_F(PoolTest, ScriptsGetTheFrameDirectoryOfTheirOwnStartOnly) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    const fs::path seen = root_.root() / "frame_dir.txt";
    // The form ${NAME-unset} gives the word unset only when the variable does not exist at all; an
    // empty value would print nothing. The output is appended without a separator, so the two runs
    // leave one joined string.
    root_.script("asr_processor.py", "printf '%s' \"${QUORVANE_FRAME_DIR-unset}\" >> \"" + seen.string() + "\"\n" +
                                         asr_script(R"({"segments":[{"start":0.0,"end":1.0,"text":"a"}]})"));
    quorvane::testing::ScopedEnv inherited("QUORVANE_FRAME_DIR", "/inherited");
    auto p = pool(2);
    p->start_processor({.job = job(uuid, 1), .frame_dir = fs::path("/frames/x"), .result_id = row(1, ProcessorType::asr, uuid),
                        .processor = ProcessorType::asr});
    // The second start is for the same video and kind and would be refused while this run is in
    // flight, so the wait is needed for more than the order of the output.
    ASSERT_TRUE(p->tasks().wait_all_for(60s));
    p->start_processor({.job = job(uuid, 2), .result_id = row(2, ProcessorType::asr, uuid), .processor = ProcessorType::asr});
    ASSERT_TRUE(p->tasks().wait_all_for(60s));
    // The first run printed /frames/x and the second printed unset. Neither shows the /inherited
    // value of the test process.
    EXPECT_EQ(quorvane::testing::read_text(seen), "/frames/xunset");
}

// ---- stores ----

class StoreTest : public PoolTest {};

std::vector<float> vec(std::size_t n, float v) { return std::vector<float>(n, v); }

// Faces without an embedding are a normal case: such a face is kept in the stored rows with a null
// embedding but gets no vector point.
pr::Face face_with(std::optional<std::string> id, std::int32_t x, std::optional<std::vector<float>> embedding) {
    pr::Face f;
    f.face_id = std::move(id);
    f.x = x;
    f.embedding = std::move(embedding);
    return f;
}

// The frame numbers and the speaker are left at their defaults, which is why the voice payload
// checked further down has frames 0 and 0 and a null speaker.
pr::AsrxSegment segment(double start, double end, std::string text) {
    pr::AsrxSegment s;
    s.start_time = start;
    s.end_time = end;
    s.text = std::move(text);
    return s;
}

// Stores one result of each kind for two videos and then stores the first video's again. The
// second pass must replace the rows of its own video and kind, and leave the other video as it
// was.
TEST_F(StoreTest, PreChunkRowsPerKindAreReplacedOnReRun) {
    const std::string uuid = new_uuid(), other = new_uuid();
    register_video(uuid, 25.0);
    register_video(other, 25.0);

    // The segments are out of time order on purpose of the check below: the row index follows the
    // place in the list, so the segment at 1.5 seconds has index 0.
    pr::AsrResult asr{.language = "en", .language_probability = 0.5,
                      .segments = {{1.5, 2.0, "Grüße"}, {0.02, 0.5, "b"}}};
    pr::CutResult cut{.frame_count = 100, .fps = 25, .scenes = {{1, 0, 49, 0.0, 2.0}, {2, 50, 99, 2.0, 4.0}}};
    pr::SceneClassificationResult scene;
    scene.scenes.push_back({.start_time = 0.0, .end_time = 2.0, .scene_type = "beach", .scene_type_zh = std::nullopt, .confidence = 0.5f, .top_5 = {}});
    pr::OcrResult ocr;
    ocr.frames.push_back({.frame = 10, .timestamp = 0.4, .texts = {{.text = "EXIT", .x = 1, .y = 2, .width = 3, .height = 4, .confidence = 0.9f}}});
    pr::FaceResult face;
    face.frames.push_back({.frame = 5, .timestamp = 0.2, .faces = {face_with("f1", 1, std::nullopt)}});
    pr::PoseResult pose;
    pose.frames.push_back({.frame = 6, .timestamp = 0.24, .persons = {}});
    pr::YoloResult yolo;
    // The confidence of 0.75 is exact in binary, so it comes back from the database as the same
    // short number in the full comparison below.
    yolo.frames.push_back({.frame = 12, .timestamp = 0.48, .objects = {{.class_name = "person", .class_id = 0, .x = 5, .y = 6, .width = 7, .height = 8, .confidence = 0.75f}}});
    // A frame without objects still makes a row, so yolo has two; the pose frame without persons
    // counts in the same way.
    yolo.frames.push_back({.frame = 13, .timestamp = 0.52, .objects = {}});
    pr::AsrxResult asrx;
    // These frame numbers differ from those that the times give, which shows below which of the
    // two ends up in the rows.
    asrx.segments = {{.start_time = 0.5, .end_time = 1.3, .start_frame = 0, .end_frame = 1, .text = "hi", .speaker_id = "SPEAKER_01"},
                     {.start_time = 2.0, .end_time = 3.02, .start_frame = 1, .end_frame = 2, .text = "yo", .speaker_id = std::nullopt}};

    auto store_all = [&](const std::string& u) {
        ProcessorPool::store_asr_chunks(*store_, u, asr);
        ProcessorPool::store_cut_chunks(*store_, u, cut);
        ProcessorPool::store_scene_chunks(*store_, u, scene);
        ProcessorPool::store_ocr_chunks(*store_, u, ocr);
        ProcessorPool::store_face_chunks(*store_, u, face);
        ProcessorPool::store_pose_chunks(*store_, u, pose);
        ProcessorPool::store_yolo_chunks(*store_, u, yolo);
        ProcessorPool::store_asrx_chunks(*store_, u, asrx);
    };
    store_all(uuid);
    // Stored between the two passes of the first video, so a replacement that ignored the uuid
    // would remove these rows and fail the counts.
    store_all(other);
    store_all(uuid);  // the re-run

    // The counts are those of a single pass: asr stays at 2 after the second pass and does not
    // become 4.
    const std::map<std::string, std::string> expected_rows = {{"asr", "2"}, {"cut", "2"}, {"scene", "1"}, {"ocr", "1"},
                                                              {"face", "1"}, {"pose", "1"}, {"yolo", "2"}, {"asrx", "2"}};
    for (const auto& u : {uuid, other}) {
        for (const auto& [type, n] : expected_rows) {
            EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM pre_chunks WHERE file_uuid = '{}' AND processor_type = '{}'", u, type)), n)
                << type;
        }
    }
    auto rows = [&](const std::string& type) {
        return sql(fmt::format("SELECT coordinate_type, coordinate_index, start_frame, end_frame, start_time, "
                               "coalesce(end_time::text, 'NULL') AS end_time, data::text AS data FROM pre_chunks "
                               "WHERE file_uuid = '{}' AND processor_type = '{}' ORDER BY coordinate_index", uuid, type));
    };
    auto line = [](const pqxx::row& r) {
        return fmt::format("{} {} {}-{} {} {} {}", r["coordinate_type"].c_str(), r["coordinate_index"].c_str(),
                           r["start_frame"].c_str(), r["end_frame"].c_str(), r["start_time"].c_str(),
                           r["end_time"].c_str(), r["data"].c_str());
    };
    auto asr_rows = rows("asr");
    // At 25 frames per second, 1.5 s is frame 37.5, rounded to 38, and 2.0 s is frame 50. The keys
    // stand in the order in which jsonb keeps them, shorter names first, not in the order they
    // were written.
    EXPECT_EQ(line(asr_rows[0]),
              R"(time 0 38-50 1.5 2 {"text": "Grüße", "language": "en", "text_normalized": "grüße", "language_probability": 0.5})");
    // Here 0.02 s is frame 0.5, stored as 1, and 0.5 s is 12.5, stored as 13. Rounding halves to
    // the even number would give 0 and 12.
    EXPECT_EQ(line(asr_rows[1]).substr(0, 17), "time 1 1-13 0.02 ");  // 0.5 frame rounds away from zero
    auto asrx_rows = rows("asrx");
    // Frames come from the times and not from the segment's own 0 and 1: 0.5 s gives 12.5, so 13,
    // and 1.3 s gives 32.5, so 33. The next segment runs from 50 to 75.5, so 76.
    EXPECT_EQ(line(asrx_rows[0]), R"(frame 0 13-33 0.5 1.3 {"text": "hi", "timestamp": 0.5, "speaker_id": "SPEAKER_01"})");
    EXPECT_EQ(line(asrx_rows[1]), R"(frame 1 50-76 2 3.02 {"text": "yo", "timestamp": 2.0, "speaker_id": null})");
    // Kinds that work frame by frame use the frame number as the index and as both ends of the
    // range, and have no end time.
    EXPECT_EQ(line(rows("yolo")[0]),
              R"(frame 12 12-12 0.48 NULL {"objects": [{"x": 5, "y": 6, "width": 7, "height": 8, "class_id": 0, "class_name": "person", "confidence": 0.75}], "timestamp": 0.48})");
    EXPECT_EQ(line(rows("cut")[1]), R"(time 1 50-99 2 4 {"scene_number": 2})");
    EXPECT_EQ(line(rows("ocr")[0]).substr(0, 22), "frame 10 10-10 0.4 NUL");
    EXPECT_NE(line(rows("face")[0]).find(R"("embedding": null)"), std::string::npos);
}

// Removing the old rows and writing the new ones must succeed or fail as one step. If the old rows
// went first on their own, a bad batch would leave the video with none.
TEST_F(StoreTest, AFailedReplacementKeepsTheEarlierRows) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    store_->replace_pre_chunks_batch(uuid, "ocr", {{"frame", 1, 1, 1, 0.1, std::nullopt, json::object()}});
    // The length of 5 is given because a string made from the bare literal would end at the zero
    // byte. PostgreSQL text cannot hold that byte, so the second row makes the batch fail after a
    // good first one.
    const std::vector<db::PreChunkRow> bad = {{"frame", 2, 2, 2, 0.2, std::nullopt, json::object()},
                                              {std::string("fr\0me", 5), 3, 3, 3, 0.3, std::nullopt, json::object()}};
    EXPECT_NE(what_of([&] { store_->replace_pre_chunks_batch(uuid, "ocr", bad); }), "<no error>");
    // Index 1 is the earlier row. A 2 here would mean that part of the failed batch had been kept.
    EXPECT_EQ(scalar("SELECT string_agg(coordinate_index::text, ',') FROM pre_chunks"), "1");
}

// Rows must get their ids in list order, even when their indexes go down, and times must arrive
// exactly, including the NaN and infinity that JSON numbers cannot express.
TEST_F(StoreTest, ReplacedRowsKeepTheirOrderAndTimesThatJsonCannotHold) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<db::PreChunkRow> rows;
        const char* times;  // "index:start/end" in id order
    };
    const Case cases[] = {
        {"finite times", {{"frame", 3, 3, 3, 0.1, std::nullopt, json::object()}, {"frame", 1, 1, 1, 1.0 / 3, 2.5, json(nullptr)}},
         "3:0.1/NULL,1:0.3333333333333333/2.5"},
        {"a time JSON cannot hold", {{"time", 0, 0, 9, nan, inf, json::object()}, {"time", 1, 9, 20, 0.5, 1, json::object()}},
         "0:NaN/Infinity,1:0.5/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same video and kind, so this also removes the rows of the case
        // before, and the query below needs no filter.
        store_->replace_pre_chunks_batch(uuid, "ocr", c.rows);
        // Joining text with a null gives null, and string_agg leaves nulls out, so a row without
        // an end time would vanish from the list without COALESCE.
        EXPECT_EQ(scalar("SELECT string_agg(coordinate_index || ':' || COALESCE(start_time::text, 'NULL') || '/' || "
                         "COALESCE(end_time::text, 'NULL'), ',' ORDER BY id) FROM pre_chunks"),
                  c.times);
    }
}

// No video is registered here. The results are empty, yet both stores must raise the error, so the
// video is looked up even when there are no segments to place.
TEST_F(StoreTest, TimeAndSpeakerStoresNeedTheVideo) {
    const std::string uuid = new_uuid();
    EXPECT_EQ(what_of([&] { ProcessorPool::store_asr_chunks(*store_, uuid, {}); }), "Video not found for uuid: " + uuid);
    EXPECT_EQ(what_of([&] { ProcessorPool::store_asrx_chunks(*store_, uuid, {}); }), "Video not found for uuid: " + uuid);
    EXPECT_EQ(scalar("SELECT count(*) FROM pre_chunks"), "0");
}

// The first label covers 0 to 12 and the second 12 to 20. The chunk from 10 to 20 shares 2 seconds
// with the first and 8 with the second, so it becomes office. The chunk from 50 to 60 meets
// neither and keeps its metadata.
TEST_F(StoreTest, SceneLabelsGoToTheSceneChunksTheyOverlapMost) {
    const std::string uuid = new_uuid();
    register_video(uuid, 25.0);
    // Doubled braces are how fmt writes a single one, so the content column gets an empty JSON
    // object.
    for (auto [n, start, end] : {std::tuple{1, 0.0, 10.0}, {2, 10.0, 20.0}, {3, 50.0, 60.0}}) {
        sql(fmt::format("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, content, metadata) "
                        "VALUES ('{0}', 'scene_{1}', 'cut', {2}, {3}, '{{}}', '{{\"type\":\"scene\",\"scene_number\":{1}}}')",
                        uuid, n, start, end));
    }
    pr::SceneClassificationResult scene;
    scene.scenes.push_back({.start_time = 0.0, .end_time = 12.0, .scene_type = "beach", .scene_type_zh = "海滩", .confidence = 0.5f, .top_5 = {}});
    scene.scenes.push_back({.start_time = 12.0, .end_time = 20.0, .scene_type = "office", .scene_type_zh = std::nullopt, .confidence = 0.25f, .top_5 = {}});
    ProcessorPool::store_scene_chunks(*store_, uuid, scene);
    auto meta = [&](int n) {
        return json::parse(scalar(fmt::format("SELECT metadata::text FROM chunk WHERE file_uuid = '{}' AND chunk_id = 'scene_{}'", uuid, n)));
    };
    EXPECT_EQ(meta(1)["scene_type"], "beach");
    EXPECT_EQ(meta(1)["scene_type_zh"], "海滩");
    // The label is merged into the metadata, so a key that was there before must still be present.
    EXPECT_EQ(meta(1)["scene_number"], 1);
    EXPECT_EQ(meta(2)["scene_type"], "office");
    // Compares the whole object, so a label field added with a null value would fail the test too.
    EXPECT_EQ(meta(3), (json{{"type", "scene"}, {"scene_number", 3}}));
}

// The chunk is made with file id 999 and a uuid of another video. What counts is the uuid and file
// id passed to the store call, so the row must carry those and not the chunk's own.
TEST_F(StoreTest, VisualChunksBelongToTheJobsVideo) {
    const std::string uuid = new_uuid();
    register_video(uuid);
    pr::VisualChunkResult result;
    auto c = quorvane::core::chunk::Chunk::create(999, "ffffffffffffffffffffffffffffffff", "visual_0",
                                                 quorvane::core::chunk::ChunkType::visual,
                                                 quorvane::core::chunk::ChunkRule::rule1, 0, 10, json::object(), 25.0);
    result.chunks = {c};
    ProcessorPool::store_visual_chunk_chunks(*store_, uuid, 42, result);
    EXPECT_EQ(scalar("SELECT file_uuid || ' ' || file_id FROM chunk WHERE chunk_id = 'visual_0'"), uuid + " 42");
}

// Point ids must differ between videos, and between faces of one frame even when a face has no id.
// The server's request log shows which ids were really sent.
TEST_F(StoreTest, FaceAndVoicePointsOfTwoVideosAndTwoFacesOfAFrameNeverCollide) {
    quorvane::testing::StandinServer qdrant(quorvane::testing::source_dir() / "tests/standins/qdrant/qdrant_standin.py");
    db::QdrantDb client(db::QdrantSettings{qdrant.url(), std::nullopt, "main"});
    const std::string a = new_uuid(), b = new_uuid();
    pr::FaceResult faces;
    // Of the four faces in this frame, two have 512 values, one has 511 and one has no embedding.
    // Just the first two become points, with the positions 0 and 1 in their ids.
    faces.frames.push_back({.frame = 7, .timestamp = 0.28,
                            .faces = {face_with("x", 0, vec(512, 0.5f)), face_with(std::nullopt, 40, vec(512, 0.25f)),
                                      face_with(std::nullopt, 0, vec(511, 0.1f)), pr::Face{}}});
    pr::AsrxResult voices;
    voices.segments = {segment(0, 1, "a"), segment(1, 2, "b"), segment(2, 3, "c")};
    // Embeddings go with segments by position. The middle one has 191 values instead of 192 and is
    // left out, while the third keeps its index 2 and does not move up to 1.
    voices.embeddings = std::vector<std::vector<float>>{vec(192, 0.5f), vec(191, 0.5f), vec(192, 0.25f)};
    for (const auto& u : {a, b}) {
        ProcessorPool::store_face_embeddings_to_qdrant(client, u, faces);
        ProcessorPool::store_voice_embeddings_to_qdrant(client, u, voices);
    }
    auto ids = [&](const std::string& collection) {
        // A multiset keeps repeated ids, so a point sent twice would show up as one entry too
        // many.
        std::multiset<std::uint64_t> out;
        for (const auto& r : quorvane::testing::requests_matching(qdrant.log_path(), "/collections/" + collection + "/points")) {
            if (r["method"] != "PUT") continue;
            for (const auto& p : r["json"]["points"]) out.insert(p["id"].get<std::uint64_t>());
        }
        return out;
    };
    const auto face_ids = ids(db::face_collection_name());
    EXPECT_EQ(face_ids, (std::multiset<std::uint64_t>{db::face_point_id(a, 7, 0), db::face_point_id(a, 7, 1),
                                                       db::face_point_id(b, 7, 0), db::face_point_id(b, 7, 1)}));
    // The comparison above uses the same id functions as the code, so it would also pass if two of
    // them gave equal ids. Counting the distinct values rules that out.
    EXPECT_EQ(std::set<std::uint64_t>(face_ids.begin(), face_ids.end()).size(), 4u);
    const auto voice_ids = ids(db::voice_collection_name());
    EXPECT_EQ(voice_ids, (std::multiset<std::uint64_t>{db::voice_point_id(a, 0), db::voice_point_id(a, 2),
                                                        db::voice_point_id(b, 0), db::voice_point_id(b, 2)}));
    EXPECT_EQ(std::set<std::uint64_t>(voice_ids.begin(), voice_ids.end()).size(), 4u);

    // The loop above stores video b last, so the last request to this collection is the one for b.
    auto last = quorvane::testing::requests_matching(qdrant.log_path(), "/collections/" + db::voice_collection_name() + "/points").back();
    // The video's points go in one request, in segment order: its last point is segment 2.
    auto payload = nlohmann::ordered_json::parse(last["body"].get<std::string>())["points"].back()["payload"];
    // Parsing into ordered_json keeps the keys as they were sent, so this compares their order as
    // well as their values.
    EXPECT_EQ(payload.dump(), fmt::format(R"({{"file_uuid":"{}","speaker_id":null,"segment_index":2,"start_frame":0,"end_frame":0,"start_time":2.0,"end_time":3.0}})", b));
}

// ---- dispatch ----

TEST_F(PoolTest, AnExistingCutResultIsReusedWithoutRunningTheScript) {
    const std::string uuid = new_uuid();
    register_video(uuid, 25.0, 100);
    const fs::path marker = root_.root() / "cut_ran";
    // The script does nothing but leave a marker, so a run that did call it would be seen at once.
    root_.script("cut_processor.py", "touch \"" + marker.string() + "\"\n");
    quorvane::testing::write_text(root_.out_dir() / (uuid + ".cut.json"),
                                  R"({"frame_count":100,"fps":25.0,"scenes":[{"scene_number":1,"start_frame":0,)"
                                  R"("end_frame":99,"start_time":0.0,"end_time":4.0}]})");
    auto out = ProcessorPool::run_processor(*store_, job(uuid), ProcessorType::cut,
                                            {.project_root = root_.root(), .output_dir = root_.out_dir()});
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(out.chunks_produced, 1);
    EXPECT_EQ(out.total_frames, 100);
    EXPECT_EQ(out.result["scenes"][0]["end_frame"], 99);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM pre_chunks WHERE file_uuid = '{}' AND processor_type = 'cut'", uuid)), "1");

    // A cut file that is there but cannot be parsed is an error; the script is not run to replace
    // it. An asr file that fails verification on a retry is treated differently: there the script
    // runs again.
    quorvane::testing::write_text(root_.out_dir() / (uuid + ".cut.json"), "{not json");
    auto message = what_of([&] {
        ProcessorPool::run_processor(*store_, job(uuid), ProcessorType::cut,
                                     {.project_root = root_.root(), .output_dir = root_.out_dir()});
    });
    EXPECT_EQ(message.rfind("Failed to parse cut.json: ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(marker));
}

// This step's output is a list of texts in a file of its own. Its length, 2 here, becomes the
// chunk count, and the 100 frames are the video's.
TEST_F(PoolTest, TheStoryStepCompletesOnItsNarrativesFile) {
    const std::string uuid = new_uuid();
    register_video(uuid, 25.0, 100);
    const fs::path args = root_.root() / "story_args.txt";
    // The first command writes each argument on a line of its own for the check at the end. The
    // second leaves the narratives where the run looks for them; the path is written into the
    // script, as it is not among the arguments.
    root_.script("parent_chunk_5w1h.py", "printf '%s\\n' \"$@\" > \"" + args.string() + "\"\nprintf '[\"One.\",\"Two.\"]' > \"" +
                                             (root_.out_dir() / (uuid + ".narratives.json")).string() + "\"\n");
    auto p = pool(2);
    const auto id = row(1, ProcessorType::story, uuid);
    p->start_processor({.job = job(uuid), .result_id = id, .processor = ProcessorType::story});
    ASSERT_TRUE(p->tasks().wait_all_for(60s));
    EXPECT_EQ(row_state(id), (std::vector<std::string>{"completed", "NULL", "2", "100", "false", p->worker_id()}));
    EXPECT_EQ(quorvane::testing::read_text(args), "--file-uuid\n" + uuid + "\n--max-scenes\n300\n--uuid\n" + uuid + "\n");
}

// The .scene.err file marks an earlier failure and wins over a result file beside it: the result
// comes back null although a readable scene.json exists. The total still holds the video's 80
// frames, while none count as processed.
TEST_F(PoolTest, ASceneRunIsSkippedAfterAnEarlierFailure) {
    const std::string uuid = new_uuid();
    register_video(uuid, 25.0, 80);
    quorvane::testing::write_text(root_.out_dir() / (uuid + ".scene.err"), "");
    quorvane::testing::write_text(root_.out_dir() / (uuid + ".scene.json"), R"({"frame_count":0,"fps":0,"scenes":[]})");
    auto out = ProcessorPool::run_processor(*store_, job(uuid), ProcessorType::scene,
                                            {.project_root = root_.root(), .output_dir = root_.out_dir()});
    EXPECT_TRUE(out.result.is_null());
    EXPECT_EQ(out.frames_processed, 0);
    EXPECT_EQ(out.total_frames, 80);
}

}  // namespace
