// test-labels: pipeline worker
#include "worker/job_completion.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pqxx/connection>
#include <pqxx/nontransaction>

#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/processor/fake_root.hpp"
#include "core/task/registry.hpp"
#include "support/chunk_fixture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace {

namespace db = quorvane::core::db;
using db::ProcessorJobStatus;
using db::ProcessorType;
using quorvane::worker::CompletionContext;
using quorvane::worker::CompletionOutcome;
using quorvane::worker::CompletionRequest;
using quorvane::worker::FollowUpOptions;
using quorvane::worker::Verdict;

// Sets just the three fields that job_with() copies into the database.
db::ProcessorResult row(ProcessorType kind, ProcessorJobStatus status, int retries = 0) {
    db::ProcessorResult r;
    r.processor = kind;
    r.status = status;
    r.retry_count = retries;
    return r;
}

// Ten processors. The size is also the number of rows a check expects, and the order decides which
// rows go when a test shortens the list.
const std::vector<ProcessorType> kDefault = {ProcessorType::cut,  ProcessorType::asr,  ProcessorType::asrx, ProcessorType::yolo,
                                             ProcessorType::ocr,  ProcessorType::face, ProcessorType::pose, ProcessorType::scene,
                                             ProcessorType::visual_chunk, ProcessorType::story};

// Every default processor completed, except the ones given.
std::vector<db::ProcessorResult> rows_with(const std::map<ProcessorType, db::ProcessorResult>& except) {
    // Gives ten rows in the order of kDefault. The map's key picks the place and the mapped row is
    // used as it is, so the two have to name the same processor.
    std::vector<db::ProcessorResult> out;
    for (auto kind : kDefault) {
        auto it = except.find(kind);
        out.push_back(it == except.end() ? row(kind, ProcessorJobStatus::completed) : it->second);
    }
    return out;
}

// A row's own status is not enough to decide: its retries, what it depends on and whether it is
// essential count as well. A failure with retry_count 1 still has a restart left and keeps the job
// running, while one with 2 is final.
TEST(CompletionVerdict, TheProcessorStatesThatMatter) {
    using S = ProcessorJobStatus;
    using P = ProcessorType;
    struct Case {
        const char* what;
        std::vector<db::ProcessorResult> rows;
        Verdict verdict;
        std::vector<std::string> failed;
    };
    // Drops visual_chunk and story, the last two. Although the eight left are completed, fewer
    // rows than the ten expected give no verdict at all.
    auto eight = rows_with({});
    eight.resize(8);
    // A pending row counts as failed only if something it depends on has failed for good: story
    // behind face is named as failed, while yolo beside a failed ocr is simply waiting and keeps
    // the job running. The failed names are filled in even when the verdict is still running.
    const Case cases[] = {
        {"fewer rows than processors", eight, Verdict::skip, {}},
        {"every row completed", rows_with({}), Verdict::completed, {}},
        {"a non-essential row still running", rows_with({{P::ocr, row(P::ocr, S::running)}}), Verdict::running, {}},
        {"a non-essential row waiting to run", rows_with({{P::ocr, row(P::ocr, S::pending)}}), Verdict::running, {}},
        {"a running row beside a failed one",
         rows_with({{P::ocr, row(P::ocr, S::running)}, {P::cut, row(P::cut, S::failed, 2)}}), Verdict::running, {"cut"}},
        {"an essential failure with a restart left", rows_with({{P::cut, row(P::cut, S::failed, 1)}}), Verdict::running, {}},
        {"an essential failure, retries used up", rows_with({{P::cut, row(P::cut, S::failed, 2)}}), Verdict::failed, {"cut"}},
        {"a non-essential failure, retries used up", rows_with({{P::ocr, row(P::ocr, S::failed, 2)}}),
         Verdict::completed_with_failures, {"ocr"}},
        {"a pending row blocked only by a failed non-essential dependency",
         rows_with({{P::face, row(P::face, S::failed, 2)}, {P::story, row(P::story, S::pending)}}),
         Verdict::completed_with_failures, {"face", "story"}},
        {"an essential row blocked by its failed dependency",
         rows_with({{P::asr, row(P::asr, S::failed, 2)}, {P::asrx, row(P::asrx, S::pending)}}), Verdict::failed,
         {"asr", "asrx"}},
        {"a skipped row", rows_with({{P::asr, row(P::asr, S::skipped)}, {P::asrx, row(P::asrx, S::skipped)}}),
         Verdict::running, {}},
        {"a waiting row beside a final failure", rows_with({{P::yolo, row(P::yolo, S::pending)}, {P::ocr, row(P::ocr, S::failed, 2)}}),
         Verdict::running, {"ocr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = quorvane::worker::completion_verdict(c.rows, 10);
        EXPECT_EQ(f.verdict, c.verdict);
        EXPECT_EQ(f.failed_names, c.failed);
    }
    // Skipping counts as done here: nine completed rows and one skipped make 10, and a skipped asr
    // still satisfies has_asr. The table above shows that skipped asr and asrx rows nevertheless
    // hold the verdict at running.
    auto skipped = quorvane::worker::completion_verdict(rows_with({{P::asr, row(P::asr, S::skipped)}}), 10);
    EXPECT_TRUE(skipped.has_asr && skipped.has_asrx);
    EXPECT_EQ(skipped.done_count, 10u);
}

// A recording script: appends its arguments as one line to calls.log of the project root.
std::string recorder(const std::string& name, int exit_code = 0) {
    // The log is found from the script's own place, one directory up, and not from the working
    // directory of whoever starts it. fmt fills in the name and the exit code; "$*" is left for
    // the shell, so a call gives a line such as "tkg_builder.py --file-uuid U --uuid U".
    return fmt::format("echo \"{} $*\" >> \"$(dirname \"$0\")/../calls.log\"\nexit {}\n", name, exit_code);
}

// job_with() writes a job and its processor rows, and check() runs the completion check on them.
// The check may start follow-ups on tasks_, which leave their traces in calls.log (scripts) and in
// agents_ (agent callbacks). Both are complete only after tasks_->wait_all(), so a test has to
// wait before it reads either.
class CompletionTest : public quorvane::testing::ChunkFixture {
protected:
    void SetUp() override {
        // The tests share one redis-server and one video UUID and run in parallel: a prefix of
        // each process's own keeps one test's job keys out of another's checks.
        ::setenv("QUORVANE_REDIS_PREFIX", fmt::format("qv_completion_{}:", ::getpid()).c_str(), 1);
        ChunkFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The macro also declares redis_url, which the next line uses.
        QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
        redis_ = std::make_shared<db::RedisClient>(redis_url);
        tasks_ = std::make_shared<quorvane::core::task::TaskRegistry>();
        // Recorders take the place of the follow-up scripts, so a run shows up as a line with its
        // arguments.
        for (const char* s : {"release_pack.py", "store_traced_faces.py", "tkg_builder.py"}) root_.script(s, recorder(s));
    }
    void TearDown() override {
        // Running tasks still use the store, the project root and agents_, so they have to end
        // before the fixture is taken down. The pointer is null when SetUp returned early, as
        // GoogleTest calls TearDown then as well.
        if (tasks_) tasks_->wait_all();
        ChunkFixture::TearDown();
    }

    FollowUpOptions options() {
        FollowUpOptions o;
        o.project_root = root_.root();
        o.five_w1h_pause = std::chrono::milliseconds(0);
        // A failed follow-up has failed for good (no embedding server here: rule 1's vectorizing
        // fails), so what follows it runs at once.
        o.max_attempts = 1;
        o.tmdb_enabled = [] { return true; };
        o.scene_summary = quorvane::core::llm::SummarySettings{"http://127.0.0.1:9/none", "none", false, 1};
        // Each callback below gets its own copy of this lambda, but the copies share the fixture
        // through this. The lock is needed because follow-ups can run at the same time.
        auto note = [this](const std::string& what) {
            std::lock_guard lock(agents_mutex_);
            agents_.push_back(what);
        };
        o.agents.match_faces_against_tmdb = [note](const auto&, const std::string& u) -> std::size_t {
            note("tmdb " + u);
            return 3;
        };
        o.agents.run_identity_agent = [note](const auto&, const std::string& u) { note("identity " + u); };
        o.agents.run_5w1h_agent = [note](const auto&, const std::string& u) { note("5w1h " + u); };
        return o;
    }
    // Returns the id of a new running job. The processor rows are created through the store and
    // then set to the wanted status by SQL, so a test can start from any mix of states without
    // passing through the steps before it. An empty list gives a job without processor rows.
    std::int32_t job_with(const std::string& uuid, const std::vector<db::ProcessorResult>& rows) {
        auto id = std::stoi(scalar(fmt::format(
            "INSERT INTO monitor_jobs (uuid, video_path, status) VALUES ('{}', '/v.mp4', 'running') RETURNING id", uuid)));
        for (const auto& r : rows) {
            auto rid = store_->create_processor_result(id, r.processor, uuid);
            sql(fmt::format("UPDATE processor_results SET status = '{}', retry_count = {} WHERE id = {}",
                            db::as_str(r.status), r.retry_count, rid));
        }
        return id;
    }
    // Leaves the worker's lease out of the context. The tests about claims build the context
    // themselves, because they need a lease they can recognise afterwards.
    CompletionOutcome check(const quorvane::worker::CompletionCheck& c, std::int32_t job, const std::string& uuid) {
        return c(CompletionContext{store_, redis_, tasks_, root_.out_dir()}, CompletionRequest{job, uuid, kDefault.size(), kDefault});
    }
    // Sorted, because follow-ups may end in any order. Comparisons therefore show which calls were
    // made and how often, but not their sequence.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(quorvane::testing::read_text(root_.root() / "calls.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Asks whether the key exists and does not read its contents: "1" means present, "0" absent.
    // EXISTS answers with an integer, so the text of the reply is normally empty.
    std::string redis_hash(const std::string& key) const {
        auto reply = redis_->get_conn().command({"EXISTS", key});
        return reply.text.empty() ? std::to_string(reply.integer) : reply.text;
    }

    quorvane::testing::FakeProjectRoot root_;
    std::shared_ptr<db::RedisClient> redis_;
    std::shared_ptr<quorvane::core::task::TaskRegistry> tasks_;
    // Guards agents_ while follow-ups run. After wait_all() nothing writes to it any more, and the
    // tests read it without the lock.
    std::mutex agents_mutex_;
    std::vector<std::string> agents_;
};

TEST_F(CompletionTest, FullCompletionSettlesInOneGoAndStartsEachFollowUpOnceAlsoWhenChecksRace) {
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    const auto job = job_with(uuid, rows_with({}));
    // Puts both keys in place first; otherwise finding them absent at the end would prove nothing
    // about the check having removed them.
    redis_->update_worker_job_status(uuid, job, "running", std::nullopt, 0, 7);
    redis_->update_worker_processor_status(uuid, "asr", "completed", std::nullopt, 1, 0, 1, 0, 0);

    auto c = quorvane::worker::make_completion_check(options());
    // Sized before the threads start, so each writes its own element and the vector never grows
    // under them.
    std::vector<CompletionOutcome> outcomes(2);
    std::thread a([&] { outcomes[0] = check(c, job, uuid); });
    std::thread b([&] { outcomes[1] = check(c, job, uuid); });
    a.join();
    b.join();
    tasks_->wait_all();

    EXPECT_EQ(outcomes[0], CompletionOutcome::completed);
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM monitor_jobs WHERE id = {}", job)), "completed");
    EXPECT_EQ(scalar(fmt::format("SELECT status || ' ' || (processing_status->>'phase') FROM videos WHERE file_uuid = '{}'", uuid)),
              "completed COMPLETED");
    const std::string prefix = quorvane::core::config::redis_key_prefix();
    EXPECT_EQ(redis_hash(db::redis_keys::job_status(prefix, uuid)), "0");
    EXPECT_EQ(redis_hash(db::redis_keys::processor_status(prefix, uuid, "asr")), "0");

    // Written in sorted order to match calls(). Each line stands once although two checks ran, so
    // a follow-up started by both would make the lists differ.
    const std::vector<std::string> expected = {
        fmt::format("release_pack.py --phase 1 --file-uuid {}", uuid),
        fmt::format("release_pack.py --phase 2 --file-uuid {}", uuid),
        fmt::format("store_traced_faces.py --file-uuid {} --uuid {}", uuid, uuid),
        fmt::format("tkg_builder.py --file-uuid {} --uuid {}", uuid, uuid),
    };
    EXPECT_EQ(calls(), expected);
    std::sort(agents_.begin(), agents_.end());
    EXPECT_EQ(agents_, (std::vector<std::string>{"5w1h " + uuid, "identity " + uuid, "tmdb " + uuid}));

    // A later check of the settled job starts nothing again.
    check(c, job, uuid);
    tasks_->wait_all();
    // calls.log only grows, so an unchanged number of lines means that the later check ran no
    // script.
    EXPECT_EQ(calls().size(), expected.size());
}

// A video unregistered while its job was checked gets no follow-up record and no follow-up
// run: the record would outlive the removal that cleared the video's rows.
TEST_F(CompletionTest, ACheckOfAVideoRemovedMeanwhileRecordsAndStartsNoFollowUp) {
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    const auto job = job_with(uuid, rows_with({}));
    // Deleted after the job was set up, so the check is given a job whose rows were all completed
    // but whose video is gone.
    sql(fmt::format("DELETE FROM videos WHERE file_uuid = '{}'", uuid));

    auto c = quorvane::worker::make_completion_check(options());
    check(c, job, uuid);
    tasks_->wait_all();

    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM job_follow_ups WHERE file_uuid = '{}'", uuid)), "0");
    EXPECT_TRUE(calls().empty()) << calls().size() << " follow-up scripts ran";
    EXPECT_TRUE(agents_.empty()) << agents_.size() << " agents ran";
}

TEST_F(CompletionTest, ACheckThatLosesTheRaceToSettleWritesNeitherTheVideoNorTheKeys) {
    // The state a racing check finds once the winner has settled the job and removed its keys.
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    const auto job = job_with(uuid, rows_with({}));
    sql(fmt::format("UPDATE monitor_jobs SET status = 'completed' WHERE id = {}", job));
    // Leaves the video at a status that does not fit its settled job. A check that wrote the video
    // after losing would turn it into "completed" and give itself away.
    sql(fmt::format("UPDATE videos SET status = 'processing' WHERE file_uuid = '{}'", uuid));

    auto c = quorvane::worker::make_completion_check(options());
    // The loser reports the job's state, so a completed outcome does not mean that this very check
    // settled it.
    EXPECT_EQ(check(c, job, uuid), CompletionOutcome::completed);
    tasks_->wait_all();

    EXPECT_EQ(scalar(fmt::format("SELECT status FROM videos WHERE file_uuid = '{}'", uuid)), "processing");
    const std::string prefix = quorvane::core::config::redis_key_prefix();
    // No key was created in this test, so a key found here would have been written by the losing
    // check.
    EXPECT_EQ(redis_hash(db::redis_keys::job_status(prefix, uuid)), "0");
}

// A worker that dies while it runs a follow-up leaves the claim unfinished under a lease that no
// session holds: the next check takes the task over. A finished claim, one whose worker still
// lives and one that names no worker stay as they are.
TEST_F(CompletionTest, AFollowUpWhoseWorkerDiedBeforeItEndedIsTakenOverByTheNextCheck) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    // Gives rule 1 something to work on: one sentence and the speaker who says it.
    add_asr_text(0, 0.0, 2.0, 25.0, "First words.");
    add_speaker(0, 0.0, 2.0, 25.0, "SPEAKER_00");
    // Advisory locks belong to the whole database and not to a schema, so fixed keys could meet
    // those of another test running at the same time.
    std::mt19937_64 gen{std::random_device{}()};
    // The shift leaves 62 bits, so the cast cannot turn negative, and the "| 1" rules out zero.
    auto key = [&] { return static_cast<std::int64_t>(gen() >> 2) | 1; };  // positive, as worker leases are
    const std::int64_t live = key(), dead = key(), mine = key();
    // The lock belongs to the session and not to the transaction, so it lasts as long as this
    // connection, which must stay open to the end of the test. The key in dead is locked by
    // nobody, which is how the lease of a worker that died looks.
    pqxx::connection holder(url);  // the living worker's lease session
    pqxx::nontransaction(holder).exec(fmt::format("SELECT pg_advisory_lock({})", live));

    struct Case {
        const char* name;
        std::string lease;     // of the earlier claim
        std::string finished;  // its finished_at
        long runs;             // rule 1 runs the check starts
    };
    const Case cases[] = {
        {"its worker died before the task ended", std::to_string(dead), "NULL", 1},
        {"the task ended", std::to_string(dead), "now()", 0},
        {"its worker still runs it", std::to_string(live), "NULL", 0},
        {"claimed without a lease", "NULL", "NULL", 0},
    };
    auto c = quorvane::worker::make_completion_check(options());
    // The log runs on across the cases, so each case compares the count before and after its own
    // check.
    auto rule1_runs = [&] {
        auto made = calls();
        return std::count(made.begin(), made.end(), fmt::format("release_pack.py --phase 1 --file-uuid {}", uuid));
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // asr and asrx are done while yolo runs: the check starts rule 1 and leaves the job open.
        const auto job = job_with(uuid, rows_with({{ProcessorType::yolo, row(ProcessorType::yolo, ProcessorJobStatus::running)}}));
        // The lease and the finish time are put in unquoted, as SQL expressions, which lets a case
        // pass NULL or now().
        sql(fmt::format("INSERT INTO job_follow_ups (job_id, file_uuid, task, claim_lease, finished_at) "
                        "VALUES ({}, '{}', 'rule1', {}, {})",
                        job, uuid, k.lease, k.finished));
        const long before = rule1_runs();
        // The last field of the context is this worker's lease. A claim it takes over has to carry
        // that lease afterwards.
        EXPECT_EQ(c(CompletionContext{store_, redis_, tasks_, root_.out_dir(), mine},
                    CompletionRequest{job, uuid, kDefault.size(), kDefault}),
                  CompletionOutcome::open);
        tasks_->wait_all();
        EXPECT_EQ(rule1_runs() - before, k.runs);
        if (k.runs > 0) {
            // Taking over rewrites the old claim, with the new lease and, once the run has ended,
            // its finish time; scalar() would otherwise still see the dead worker's values.
            EXPECT_EQ(scalar(fmt::format("SELECT claim_lease = {} AND finished_at IS NOT NULL FROM job_follow_ups "
                                         "WHERE job_id = {}",
                                         mine, job)),
                      "t");
        }
    }
}

// The follow-ups of a full completion are claimed together; each earlier claim still decides
// for its own task alone.
TEST_F(CompletionTest, EachFollowUpOfAFullCompletionIsClaimedOnItsOwnTerms) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    std::mt19937_64 gen{std::random_device{}()};
    auto key = [&] { return static_cast<std::int64_t>(gen() >> 2) | 1; };
    const std::int64_t live = key(), dead = key(), mine = key();
    pqxx::connection holder(url);
    // Keeps the lease in live held for the whole test, as a worker still at its task would.
    pqxx::nontransaction(holder).exec(fmt::format("SELECT pg_advisory_lock({})", live));

    const auto job = job_with(uuid, rows_with({}));
    // Writes a claim as if another worker had made it before this check. Tasks without such a
    // claim are new to the check.
    auto earlier = [&](const char* task, std::int64_t lease, const char* finished) {
        sql(fmt::format("INSERT INTO job_follow_ups (job_id, file_uuid, task, claim_lease, finished_at) "
                        "VALUES ({}, '{}', '{}', {}, {})",
                        job, uuid, task, lease, finished));
    };
    earlier("face_trace", dead, "NULL");       // its worker died while running it: taken over
    earlier("tmdb_match", dead, "now()");      // ended: stays
    earlier("identity_agent", live, "NULL");   // its worker still runs it: stays
    auto c = quorvane::worker::make_completion_check(options());
    // The job settles as completed even though one of its follow-ups is still held by another
    // worker: the outcome speaks of the processors, not of the follow-ups.
    EXPECT_EQ(c(CompletionContext{store_, redis_, tasks_, root_.out_dir(), mine},
                CompletionRequest{job, uuid, kDefault.size(), kDefault}),
              CompletionOutcome::completed);
    tasks_->wait_all();

    const std::vector<std::string> scripts = {
        fmt::format("release_pack.py --phase 1 --file-uuid {}", uuid),
        fmt::format("release_pack.py --phase 2 --file-uuid {}", uuid),
        fmt::format("store_traced_faces.py --file-uuid {} --uuid {}", uuid, uuid),
        fmt::format("tkg_builder.py --file-uuid {} --uuid {}", uuid, uuid),
    };
    // The face store script is there because its dead claim was taken over.
    EXPECT_EQ(calls(), scripts);
    // Just one agent is left, since the TMDb match had ended and the identity agent belongs to a
    // living worker.
    EXPECT_EQ(agents_, (std::vector<std::string>{"5w1h " + uuid}));
    // Each entry reads task, whether the claim is now ours, and whether it has finished.
    // "identity_agent:false:false" is thus the living worker's claim, untouched and still open,
    // and "tmdb_match:false:true" the one that ended earlier.
    EXPECT_EQ(scalar(fmt::format("SELECT string_agg(task || ':' || (claim_lease = {}) || ':' || (finished_at IS NOT NULL), "
                                 "' ' ORDER BY task) FROM job_follow_ups WHERE job_id = {}",
                                 mine, job)),
              "face_trace:true:true five_w1h:true:true identity_agent:false:false rule1:true:true rule3:true:true "
              "tmdb_match:false:true");
}

TEST_F(CompletionTest, RuleOneStartsOnceItsInputsAreCompleteAndRuleThreeSeesItsChunks) {
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    add_asr_text(0, 0.0, 2.0, 25.0, "First words.");
    add_asr_text(1, 2.0, 3.5, 25.0, "Second words.");
    add_speaker(0, 0.0, 2.0, 25.0, "SPEAKER_00");
    // One scene of 100 frames at 25 fps, so 0.0 to 4.0 s, which covers both sentences (the later
    // one ends at 3.5).
    quorvane::testing::write_text(root_.out_dir() / (uuid + ".cut.json"),
                                  R"({"frame_count":100,"fps":25.0,"scenes":[{"scene_number":1,"start_frame":0,)"
                                  R"("end_frame":100,"start_time":0.0,"end_time":4.0}]})");
    const auto job = job_with(uuid, rows_with({{ProcessorType::asrx, row(ProcessorType::asrx, ProcessorJobStatus::running)}}));
    auto c = quorvane::worker::make_completion_check(options());
    EXPECT_EQ(check(c, job, uuid), CompletionOutcome::open);
    tasks_->wait_all();
    EXPECT_TRUE(calls().empty());  // asrx still runs: no rule 1 yet
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM monitor_jobs WHERE id = {}", job)), "running");

    // Touches all rows of the job, but only asrx was not completed yet.
    sql(fmt::format("UPDATE processor_results SET status = 'completed' WHERE job_id = {}", job));
    // Rule 1 and rule 3 start in this one check; rule 3 runs once rule 1 has committed.
    EXPECT_EQ(check(c, job, uuid), CompletionOutcome::completed);
    // Repeats the check without waiting first, so rule 1 may still be running; the count of 1
    // below shows that it is not started twice.
    check(c, job, uuid);
    tasks_->wait_all();

    auto made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), fmt::format("release_pack.py --phase 1 --file-uuid {}", uuid)), 1);
    const std::string sentences =
        scalar(fmt::format("SELECT count(*) FROM chunk WHERE file_uuid = '{}' AND chunk_type = 'sentence'", uuid));
    // Guards the comparison below: without sentences both sides would be "0" and it would pass
    // without showing anything.
    EXPECT_NE(sentences, "0");
    // The scene's children have to be as many as the sentences. Had rule 3 read the chunks before
    // rule 1 committed them, the array would be shorter or empty.
    EXPECT_EQ(scalar(fmt::format("SELECT COALESCE(array_length(child_chunk_ids, 1), 0) FROM chunk "
                                 "WHERE file_uuid = '{}' AND chunk_id = 'scene_1'",
                                 uuid)),
              sentences);
}

TEST_F(CompletionTest, VectorizingWritesTheEmbeddingSoASecondRunEmbedsNothing) {
    quorvane::testing::StandinServer llm(quorvane::testing::source_dir() / "tests/standins/llm/llm_standin.py");
    quorvane::testing::StandinServer qdrant(quorvane::testing::source_dir() / "tests/standins/qdrant/qdrant_standin.py");
    quorvane::testing::ScopedEnv embed_url("QUORVANE_EMBED_URL", llm.url());
    quorvane::testing::ScopedEnv qdrant_url("QDRANT_URL", qdrant.url());
    quorvane::testing::ScopedEnv collection("QDRANT_COLLECTION", "main");
    db::QdrantDb(db::QdrantSettings{qdrant.url(), std::nullopt, "main"}).init_collection(768);

    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    for (int i = 0; i < 3; ++i) {
        // Inserted without an embedding, which is what marks the chunks as still to be done. The
        // doubled braces are fmt's way to write the plain "{}" of an empty JSON object.
        sql(fmt::format("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, text_content, start_time, end_time, content) "
                        "VALUES ('{}', '{}', 'sentence', 'words number {}', {}, {}, '{{}}')",
                        uuid, i, i, i, i + 1));
    }
    // Counts over the whole log, so the same 3 after the second run means that no request was
    // added.
    auto embed_requests = [&] {
        return quorvane::testing::requests_matching(llm.log_path(), "embeddings").size();
    };
    quorvane::worker::vectorize_chunks(store_, uuid);
    EXPECT_EQ(embed_requests(), 3u);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk WHERE file_uuid = '{}' AND embedding IS NOT NULL", uuid)), "3");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk_vectors WHERE uuid = '{}'", uuid)), "3");

    quorvane::worker::vectorize_chunks(store_, uuid);
    EXPECT_EQ(embed_requests(), 3u);

    // A model answering with another length is an error, and nothing of it is stored.
    sql(fmt::format("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, text_content, start_time, end_time, content) "
                    "VALUES ('{}', '9', 'sentence', 'short one', 9, 10, '{{}}')",
                    uuid));
    // Overrides the address set above for the rest of the test. The three older chunks have their
    // embeddings, so the new chunk is the one sent to the model that answers with 512 values.
    quorvane::testing::ScopedEnv short_url("QUORVANE_EMBED_URL", llm.url() + "/dim=512");
    EXPECT_THROW(quorvane::worker::vectorize_chunks(store_, uuid), quorvane::Error);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM chunk_vectors WHERE uuid = '{}'", uuid)), "3");
}


// Two jobs of one video settle in turn: while one is open the video is processing; the last to
// settle gives it the status of every job that was open together with it.
TEST_F(CompletionTest, TheJobThatSettlesLastGivesTheVideoTheStatusOfAllItsOpenJobs) {
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    using J = db::MonitorJobStatus;
    // One call of settle_job and what must hold right after it. video_settled is expected true
    // only on the step that leaves the video with no open job.
    struct Step {
        int job;  // index into the case's jobs
        J status;
        bool video_settled;
        const char* video;  // the video's status after the step
    };
    struct Case {
        const char* what;
        int jobs;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"both complete", 2, {{0, J::completed, false, "processing"}, {1, J::completed, true, "completed"}}},
        {"the first fails", 2, {{0, J::failed, false, "processing"}, {1, J::completed, true, "failed"}}},
        {"the last fails", 2, {{0, J::completed, false, "processing"}, {1, J::failed, true, "failed"}}},
        {"a job alone", 1, {{0, J::completed, true, "completed"}}},
        {"three overlapping, the first fails",
         3,
         {{0, J::failed, false, "processing"}, {1, J::completed, false, "processing"}, {2, J::completed, true, "failed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Closes jobs left open by an earlier case, which would otherwise count as open beside
        // this case's jobs and keep the video from settling.
        sql("UPDATE monitor_jobs SET status = 'completed' WHERE status IN ('pending', 'running')");
        // An earlier round of the video that failed, settled before this round's jobs came.
        const auto earlier = job_with(uuid, {});
        // This failure must not colour what follows: in "both complete" the video still ends as
        // completed, because this job was settled before the others existed.
        ASSERT_TRUE(store_->settle_job(earlier, uuid, J::failed).settled);
        std::vector<std::int32_t> ids;
        // All jobs are created before the first is settled, and that is what makes them overlap.
        // With three of them, a failure of job 0 is remembered past the completion of job 1 and
        // decides the status when job 2 settles.
        for (int i = 0; i < c.jobs; ++i) ids.push_back(job_with(uuid, {}));
        for (const auto& step : c.steps) {
            const auto s = store_->settle_job(ids[step.job], uuid, step.status);
            EXPECT_TRUE(s.settled);
            EXPECT_EQ(s.video_settled, step.video_settled);
            EXPECT_EQ(scalar(fmt::format("SELECT status FROM videos WHERE file_uuid = '{}'", uuid)), step.video);
        }
        // A job settles once; a second attempt is turned down even if it brings another status.
        EXPECT_FALSE(store_->settle_job(ids[0], uuid, J::completed).settled);
    }
}

// What a follow-up waits for, and a failed follow-up: recorded with its message, run again by a
// sweep once its retry is due, failed for good after its last attempt (named on the job).
TEST_F(CompletionTest, AFailedFollowUpIsRetriedUntilItsAttemptsAreUsedAndWhatFollowsWaitsForIt) {
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    // The face store script leaves the traced faces behind; the agents that follow look for them.
    const auto marker = root_.out_dir() / "traced";
    // The pause gives an identity agent that did not wait the time to run before the marker
    // exists, so a missing wait would show up in saw_traced.
    root_.script("store_traced_faces.py", fmt::format("sleep 1\ntouch \"{}\"\n", marker.string()));
    int identity_runs = 0;
    bool saw_traced = false;
    // The first TMDb attempt throws and the second succeeds, while the 5W1H agent below throws
    // each time: one task recovers and the other uses up its attempts.
    int tmdb_failures_left = 1;
    auto o = options();
    o.max_attempts = 2;
    // Far longer than the test takes, so no retry falls due by itself; the test moves retry_at
    // when it wants one.
    o.retry_delay = std::chrono::seconds(600);
    // Refers to locals of this test, so the tasks have to be waited for before the function ends.
    o.agents.run_identity_agent = [&](const auto&, const std::string&) {
        std::lock_guard lock(agents_mutex_);
        ++identity_runs;
        saw_traced = std::filesystem::exists(marker);
    };
    o.agents.match_faces_against_tmdb = [&](const auto&, const std::string&) -> std::size_t {
        std::lock_guard lock(agents_mutex_);
        if (tmdb_failures_left-- > 0) throw quorvane::Error("TMDb down");
        return 1;
    };
    o.agents.run_5w1h_agent = [](const auto&, const std::string&) { throw quorvane::Error("no model"); };
    // Gives the check and the sweep from the same options, so both follow the same limit of
    // attempts.
    auto hooks = quorvane::worker::make_completion_hooks(o);
    quorvane::testing::write_text(root_.out_dir() / (uuid + ".cut.json"),
                                  R"({"frame_count":100,"fps":25.0,"scenes":[{"scene_number":1,"start_frame":0,)"
                                  R"("end_frame":100,"start_time":0.0,"end_time":4.0}]})");
    const auto job = job_with(uuid, rows_with({}));
    const CompletionContext ctx{store_, redis_, tasks_, root_.out_dir()};
    EXPECT_EQ(hooks.check(ctx, CompletionRequest{job, uuid, kDefault.size(), kDefault}), CompletionOutcome::completed);
    tasks_->wait_all();
    EXPECT_EQ(identity_runs, 1);
    EXPECT_TRUE(saw_traced) << "the identity agent ran before the traced faces were stored";
    // Reads as status, attempts, last error and whether a retry is planned. "completed/2//false"
    // is a success at the second attempt with the error cleared and no retry left.
    auto state = [&](const char* task) {
        return scalar(fmt::format("SELECT status || '/' || attempts || '/' || coalesce(last_error, '') || '/' || "
                                  "(retry_at IS NOT NULL) FROM job_follow_ups WHERE job_id = {} AND task = '{}'",
                                  job, task));
    };
    EXPECT_EQ(state("tmdb_match"), "failed/1/TMDb face matching failed: TMDb down/true");
    EXPECT_EQ(state("five_w1h"), "failed/1/5W1H Agent failed: no model/true");
    // While a retry is still planned, the failure stays on the follow-up and the job shows no
    // error.
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(last_error, '') FROM monitor_jobs WHERE id = {}", job)), "");

    // Nothing is due yet; once the retries are, the sweep runs them. A task that ended is not
    // run again.
    hooks.sweep(ctx);
    tasks_->wait_all();
    EXPECT_EQ(state("tmdb_match"), "failed/1/TMDb face matching failed: TMDb down/true");
    // Makes the planned retries due now and leaves tasks without one alone, so the sweep finds
    // nothing to run for the identity agent.
    sql(fmt::format("UPDATE job_follow_ups SET retry_at = now() WHERE job_id = {} AND retry_at IS NOT NULL", job));
    hooks.sweep(ctx);
    tasks_->wait_all();
    EXPECT_EQ(state("tmdb_match"), "completed/2//false");
    EXPECT_EQ(state("five_w1h"), "failed/2/5W1H Agent failed: no model/false");
    EXPECT_EQ(state("identity_agent"), "completed/1//false");
    EXPECT_EQ(scalar(fmt::format("SELECT last_error FROM monitor_jobs WHERE id = {}", job)),
              "Follow-up five_w1h failed: 5W1H Agent failed: no model");
    // The attempts are used up, so this sweep must not start the task again: the count stays at 2.
    hooks.sweep(ctx);
    tasks_->wait_all();
    EXPECT_EQ(state("five_w1h"), "failed/2/5W1H Agent failed: no model/false");
    EXPECT_EQ(identity_runs, 1);
}

// The store refuses the first writes of follow-ups' ends (a database blip): each end is written
// again, and no follow-up is left running under its living worker.
TEST_F(CompletionTest, AFollowUpsEndIsWrittenAgainWhenTheStoreRefusedIt) {
    register_video(25.0);
    const std::string uuid = std::string(kUuid);
    // A sequence and not a table, because nextval is not undone when a statement fails. A counter
    // in a table would go back with each refused update, and the trigger would then refuse for
    // ever.
    sql("CREATE SEQUENCE refused_ends");
    sql("CREATE FUNCTION refuse_end() RETURNS trigger AS $$ BEGIN "
        "IF nextval('refused_ends') <= 2 THEN RAISE EXCEPTION 'store unreachable'; END IF; RETURN NEW; END $$ "
        "LANGUAGE plpgsql");
    // Fires just for updates that set a follow-up to completed, so claiming a task and other
    // writes go through and the refusals hit the ends alone.
    sql("CREATE TRIGGER refuse_end BEFORE UPDATE ON job_follow_ups FOR EACH ROW "
        "WHEN (NEW.status = 'completed') EXECUTE FUNCTION refuse_end()");
    quorvane::testing::write_text(root_.out_dir() / (uuid + ".cut.json"),
                                  R"({"frame_count":100,"fps":25.0,"scenes":[{"scene_number":1,"start_frame":0,)"
                                  R"("end_frame":100,"start_time":0.0,"end_time":4.0}]})");
    const auto job = job_with(uuid, rows_with({}));
    auto c = quorvane::worker::make_completion_check(options());
    EXPECT_EQ(check(c, job, uuid), CompletionOutcome::completed);
    tasks_->wait_all();
    EXPECT_EQ(scalar("SELECT last_value FROM refused_ends"), std::to_string(6 + 2));  // six ends, two refused
    // Each of the six tasks has to read completed; one whose end was given up after the refusal
    // would still show its earlier status here.
    EXPECT_EQ(scalar(fmt::format("SELECT string_agg(task || ':' || status, ' ' ORDER BY task) FROM job_follow_ups "
                                 "WHERE job_id = {}",
                                 job)),
              "face_trace:completed five_w1h:completed identity_agent:completed rule1:completed rule3:completed "
              "tmdb_match:completed");
}

}  // namespace
