// Monitor jobs and processor results against the local PostgreSQL.
// test-labels: store

#include <nlohmann/json.hpp>

#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
using db::MonitorJobStatus;
using db::ProcessorJobStatus;
using db::ProcessorType;
using nlohmann::json;

namespace {

// Drives monitor jobs and their processor results through the store and checks the rows that are
// left. The helpers insert rows with raw SQL so that a test can start from a chosen status or
// date, and the id each job insert returns ties its results to it. Store calls then change or list
// those rows, and the outcome is read back through the getters or as single SQL values. Many
// inputs are inserted out of order, or with tempting wrong candidates, so that a missing filter or
// sort key changes the answer.
class Jobs : public quorvane::testing::StoreFixture {
protected:
    // The one date goes into both created_at and updated_at, so a test about updated_at has to
    // change that column afterwards. The new id comes back as text through RETURNING.
    std::int32_t job(const std::string& uuid, const std::string& status,
                     const std::string& created_at) const {
        return std::stoi(scalar("INSERT INTO monitor_jobs (uuid, status, created_at, updated_at) "
                                "VALUES ('" + uuid + "', '" + status + "', '" + created_at +
                                "', '" + created_at + "') RETURNING id"));
    }
    // The file uuid defaults to v whatever uuid the job has. Start and completion times and the
    // error are not set here.
    void result(std::int32_t job_id, const std::string& processor, const std::string& status,
                const std::string& file_uuid = "v") const {
        sql("INSERT INTO processor_results (job_id, processor, file_uuid, status) VALUES (" +
            std::to_string(job_id) + ", '" + processor + "', '" + file_uuid + "', '" + status + "')");
    }
    // The expression is pasted into the SELECT, so it can be any SQL over the row, not just a
    // column name. Values arrive as PostgreSQL text, where a boolean reads as t or f.
    std::string column(const std::string& table, std::int32_t id, const std::string& expr) const {
        return scalar("SELECT " + expr + " FROM " + table + " WHERE id = " + std::to_string(id));
    }
};

// Keeps the order of the jobs, so one comparison checks both membership and sorting.
std::vector<std::int32_t> ids(const std::vector<db::MonitorJob>& jobs) {
    std::vector<std::int32_t> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
}

// ---- monitor jobs ----

TEST_F(Jobs, CreatedJobIsPendingWithTheTableDefaultsAndTheVideosId) {
    // The other video goes in first, so taking just any video id instead of the one matching the
    // uuid can be noticed.
    sql("INSERT INTO videos (file_uuid, file_path, file_name, duration) VALUES "
        "('other', '/o', 'o', 1), ('v1', '/v1.mp4', 'v1.mp4', 1)");
    const std::int64_t video_id = std::stoll(scalar("SELECT id FROM videos WHERE file_uuid = 'v1'"));

    db::MonitorJob j = store_->create_monitor_job("v1", std::string("/v1.mp4"));
    EXPECT_GT(j.id, 0);
    EXPECT_EQ(j.uuid, "v1");
    EXPECT_EQ(j.video_path, "/v1.mp4");
    EXPECT_EQ(j.status, MonitorJobStatus::pending);
    EXPECT_EQ(j.video_id, video_id);
    // The combined condition is false only if all four optionals are empty, so a new job has no
    // updated_at yet.
    EXPECT_FALSE(j.current_processor || j.last_error || j.started_at || j.updated_at);
    EXPECT_EQ(j.progress_total, 0);
    EXPECT_EQ(j.progress_current, 0);
    EXPECT_EQ(j.error_count, 0);
    EXPECT_EQ(j.created_at, column("monitor_jobs", j.id, "created_at::text"));
    EXPECT_TRUE(j.processors.empty() && j.completed_processors.empty() &&
                j.failed_processors.empty());

    // A job may be created for a uuid without a videos row; its video_id is then unset and the
    // call still succeeds.
    db::MonitorJob orphan = store_->create_monitor_job("no-video", std::nullopt);
    EXPECT_FALSE(orphan.video_id.has_value());
    EXPECT_FALSE(orphan.video_path.has_value());
    // Asks the table directly, because a missing path must be stored as NULL and not as empty
    // text.
    EXPECT_EQ(column("monitor_jobs", orphan.id, "video_path IS NULL"), "t");
    EXPECT_NE(orphan.id, j.id);
}

TEST_F(Jobs, InTransactionFormsCommitTogetherOrNotAtAll) {
    sql("INSERT INTO videos (file_uuid, file_path, file_name, duration) VALUES ('v1', '/v1.mp4', 'v1.mp4', 1)");
    // This read puts the video into the store's cache, and the checks after the commit depend on
    // that stale copy.
    ASSERT_FALSE(store_->get_video_by_uuid("v1")->processing_status);  // now cached
    {
        // The inner scope ends the transaction without a commit, which must undo both the new job
        // and the processing status.
        db::Transaction tx(store_->pool());
        db::MonitorJob j = store_->create_monitor_job_in_tx("v1", std::string("/v1.mp4"), tx);
        EXPECT_EQ(j.status, MonitorJobStatus::pending);
        store_->init_processing_status_in_tx("v1", {"asr"}, 10, tx);
        // Left without commit: rolled back.
    }
    // These two checks read the tables with SQL, so the cached video cannot hide a leftover write.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM monitor_jobs"), "0");
    EXPECT_EQ(scalar("SELECT processing_status IS NULL FROM videos"), "t");

    db::Transaction tx(store_->pool());
    db::MonitorJob j = store_->create_monitor_job_in_tx("v1", std::nullopt, tx);
    store_->init_processing_status_in_tx("v1", {"asr"}, 10, tx);
    tx.commit();
    EXPECT_EQ(column("monitor_jobs", j.id, "uuid"), "v1");
    // The cache keeps its record until the caller evicts it after the commit.
    EXPECT_FALSE(store_->get_video_by_uuid("v1")->processing_status);
    // Evicting comes after the commit for a reason: a read between an earlier eviction and the
    // commit could load the old row into the cache again.
    store_->evict_video("v1");
    auto fresh = store_->get_video_by_uuid("v1");
    ASSERT_TRUE(fresh->processing_status);
    // The processor was passed as asr and appears in upper case inside the status document.
    EXPECT_EQ((*fresh->processing_status)["active_processors"], json::parse(R"(["ASR"])"));
}

TEST_F(Jobs, PendingAndRunningQueuesComeOldestFirstUpToTheLimit) {
    // Jobs are inserted newest first within each status, so sorting by id would not give the
    // expected order.
    const auto p3 = job("a", "pending", "2024-01-03");
    const auto p1 = job("b", "pending", "2024-01-01");
    const auto p2 = job("c", "pending", "2024-01-02");
    const auto r2 = job("d", "running", "2024-02-02");
    const auto r1 = job("e", "running", "2024-02-01");
    // These two have the oldest dates of all and would lead either list if the status filter were
    // missing.
    job("f", "completed", "2023-01-01");
    job("g", "failed", "2023-01-01");

    EXPECT_EQ(ids(store_->get_pending_jobs(10)), (std::vector<std::int32_t>{p1, p2, p3}));
    EXPECT_EQ(ids(store_->get_pending_jobs(2)), (std::vector<std::int32_t>{p1, p2}));
    // A limit of zero means no jobs, not an unlimited list.
    EXPECT_TRUE(store_->get_pending_jobs(0).empty());
    auto running = store_->get_all_running_jobs(10);
    EXPECT_EQ(ids(running), (std::vector<std::int32_t>{r1, r2}));
    EXPECT_EQ(running[0].status, MonitorJobStatus::running);
    EXPECT_EQ(running[0].created_at, "2024-02-01 00:00:00");
}

TEST_F(Jobs, FinishedRunningJobsAreThoseWithoutOpenResults) {
    // Completed, failed and skipped all count as closed, so this job is finished even though one
    // processor failed.
    const auto done = job("a", "running", "2024-01-01");
    result(done, "asr", "completed");
    result(done, "cut", "failed");
    result(done, "yolo", "skipped");
    // One pending result is enough to keep a job open, whatever its other results say.
    const auto open_pending = job("b", "running", "2024-01-01");
    result(open_pending, "asr", "completed");
    result(open_pending, "cut", "pending");
    const auto open_running = job("c", "running", "2024-01-01");
    result(open_running, "asr", "running");
    // A running job without any results also counts as finished, because the test is for the
    // absence of open results.
    const auto no_results = job("d", "running", "2024-01-01");
    // Its only result is completed, but the job itself is not running, so it must stay out.
    const auto not_running = job("e", "pending", "2024-01-01");
    result(not_running, "asr", "completed");
    // The finished list is ordered by updated_at, not created_at.
    sql("UPDATE monitor_jobs SET updated_at = '2024-05-01' WHERE id = " + std::to_string(done));
    // April against May puts this job ahead of the other finished one, although both were created
    // on the same day.
    sql("UPDATE monitor_jobs SET updated_at = '2024-04-01' WHERE id = " + std::to_string(no_results));

    EXPECT_EQ(ids(store_->get_running_jobs_with_all_processors_done(10)),
              (std::vector<std::int32_t>{no_results, done}));
    EXPECT_EQ(ids(store_->get_running_jobs_with_all_processors_done(1)),
              (std::vector<std::int32_t>{no_results}));

    // A row another transaction holds locked is passed over.
    db::Transaction tx(store_->pool());
    // The lock lasts until tx leaves scope at the end of the test. A query that waited for it
    // would hang, since this same thread holds it.
    db::exec(tx.work(), "SELECT id FROM monitor_jobs WHERE id = " + std::to_string(no_results) +
                            " FOR UPDATE");
    EXPECT_EQ(ids(store_->get_running_jobs_with_all_processors_done(10)),
              (std::vector<std::int32_t>{done}));
}

TEST_F(Jobs, StatusAndProcessorArraysAreUpdatedByJobId) {
    const auto a = job("a", "pending", "2024-01-01");
    const auto b = job("b", "pending", "2024-01-01");
    store_->update_job_status(a, MonitorJobStatus::running);
    // An id that matches no job changes nothing and raises no error.
    store_->update_job_status(999999, MonitorJobStatus::failed);
    EXPECT_EQ(column("monitor_jobs", a, "status"), "running");
    EXPECT_EQ(column("monitor_jobs", a, "updated_at > '2024-01-01'"), "t");
    EXPECT_EQ(column("monitor_jobs", b, "status"), "pending");

    store_->update_job_processors_arrays(a, {"asr", "visual_chunk"}, {"face"});
    auto running = store_->get_all_running_jobs(10);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].completed_processors, (std::vector<std::string>{"asr", "visual_chunk"}));
    EXPECT_EQ(running[0].failed_processors, (std::vector<std::string>{"face"}));

    // Empty lists must clear the earlier names and be stored as empty arrays. cardinality of NULL
    // is NULL, so the check below tells the two apart.
    store_->update_job_processors_arrays(a, {}, {});
    EXPECT_EQ(column("monitor_jobs", a,
                     "completed_processors IS NOT NULL AND cardinality(completed_processors) = 0 "
                     "AND failed_processors IS NOT NULL AND cardinality(failed_processors) = 0"),
              "t");
    running = store_->get_all_running_jobs(10);
    EXPECT_TRUE(running[0].completed_processors.empty() && running[0].failed_processors.empty());

    // The processors list is filled by SQL here and read through the pending queue, where b is the
    // only job left because a is running.
    sql("UPDATE monitor_jobs SET processors = ARRAY['cut', 'scene'] WHERE id = " + std::to_string(b));
    EXPECT_EQ(store_->get_pending_jobs(10).at(0).processors,
              (std::vector<std::string>{"cut", "scene"}));
}

// ---- processor results ----

TEST_F(Jobs, CreatingAResultTwiceGivesTheSameRowUnchanged) {
    register_videos({"v"});
    const auto j = job("v", "running", "2024-01-01");
    const auto id = store_->create_processor_result(j, ProcessorType::visual_chunk, "v");
    // Changing the row first makes a second create that reset its status or error visible.
    store_->update_processor_result(id, ProcessorJobStatus::failed, std::string("boom"), std::nullopt);
    EXPECT_EQ(store_->create_processor_result(j, ProcessorType::visual_chunk, "v"), id);
    // The processor is part of what identifies a result, so another one in the same job gets its
    // own row, which makes two in total.
    EXPECT_NE(store_->create_processor_result(j, ProcessorType::asr, "v"), id);
    EXPECT_EQ(column("processor_results", id, "processor || ' ' || status || ' ' || error_message"),
              "visual_chunk failed boom");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM processor_results"), "2");
}

TEST_F(Jobs, RunningStampsStartOnceAndFinalStatusesStampCompletion) {
    register_videos({"v"});
    const auto j = job("v", "running", "2024-01-01");
    const auto id = store_->create_processor_result(j, ProcessorType::asr, "v");
    store_->update_processor_result(id, ProcessorJobStatus::running, std::nullopt, std::nullopt);
    EXPECT_EQ(column("processor_results", id, "started_at IS NOT NULL AND completed_at IS NULL"), "t");
    // Moves the start to a known past time, since two stamps taken moments apart would be hard to
    // tell from one kept stamp.
    sql("UPDATE processor_results SET started_at = '2020-01-01 00:00:00+00'");
    store_->update_processor_result(id, ProcessorJobStatus::running, std::nullopt, std::nullopt);
    // Repeating the running status keeps the original start, so the run is still timed from when
    // it first began.
    EXPECT_EQ(column("processor_results", id, "started_at = '2020-01-01 00:00:00+00'"), "t");
    EXPECT_EQ(column("processor_results", id, "completed_at IS NULL"), "t");

    store_->update_processor_result(id, ProcessorJobStatus::completed, std::nullopt,
                                    json{{"segments", 3}});
    EXPECT_EQ(column("processor_results", id, "completed_at IS NOT NULL"), "t");
    EXPECT_EQ(column("processor_results", id, "result->>'segments'"), "3");
    EXPECT_EQ(column("processor_results", id, "duration_secs IS NULL"), "t")
        << "only the update with counts records a duration";

    // A later update without error or result clears both.
    store_->update_processor_result(id, ProcessorJobStatus::failed, std::string("x"), json{1});
    // Going back to running passes neither error nor result, and both columns take exactly what
    // the call passes.
    store_->update_processor_result(id, ProcessorJobStatus::running, std::nullopt, std::nullopt);
    // IS NULL holds for an SQL NULL only, so a stored JSON null would not pass.
    EXPECT_EQ(column("processor_results", id, "error_message IS NULL AND result IS NULL"), "t");
}

TEST_F(Jobs, UpdateWithCountsRecordsDurationOnlyForFinalStatuses) {
    register_videos({"v"});
    const auto j = job("v", "running", "2024-01-01");
    // The three rows cover a run that started, one that ended without starting, and one that is
    // still going.
    const auto ran = store_->create_processor_result(j, ProcessorType::face, "v");
    const auto never_ran = store_->create_processor_result(j, ProcessorType::pose, "v");
    const auto still_running = store_->create_processor_result(j, ProcessorType::ocr, "v");
    // This row was created just now but started ten seconds ago, so the duration shows which of
    // the two times was used.
    sql("UPDATE processor_results SET started_at = now() - interval '10 seconds' WHERE id = " +
        std::to_string(ran));
    // The start stays NULL here, leaving the creation time of 100 seconds ago as the one to
    // measure from.
    sql("UPDATE processor_results SET created_at = now() - interval '100 seconds' WHERE id = " +
        std::to_string(never_ran));
    // A known duration is planted so that the update to running can be seen to leave it alone.
    sql("UPDATE processor_results SET duration_secs = 5 WHERE id = " + std::to_string(still_running));

    store_->update_processor_result_with_stats(ran, ProcessorJobStatus::completed, std::nullopt,
                                               std::nullopt, 12, 3400);
    store_->update_processor_result_with_stats(never_ran, ProcessorJobStatus::failed,
                                               std::string("no input"), std::nullopt, 0, 0);
    store_->update_processor_result_with_stats(still_running, ProcessorJobStatus::running,
                                               std::nullopt, std::nullopt, 1, 2);

    // Time passes between the setup and the update, so the lower bound is exact and the upper one
    // only rules out the wrong base.
    const double ran_secs = std::stod(column("processor_results", ran, "duration_secs"));
    EXPECT_GE(ran_secs, 10.0);
    EXPECT_LT(ran_secs, 100.0) << "measured from started_at";
    EXPECT_EQ(column("processor_results", ran, "chunks_produced || '/' || frames_processed"),
              "12/3400");
    EXPECT_GE(std::stod(column("processor_results", never_ran, "duration_secs")), 100.0)
        << "measured from created_at when the run never started";
    EXPECT_EQ(column("processor_results", still_running, "duration_secs"), "5");
    // The counts are written for a running row too; only the duration depends on the status being
    // final.
    EXPECT_EQ(column("processor_results", still_running, "chunks_produced || '/' || frames_processed"),
              "1/2");
}

TEST_F(Jobs, ResetSendsEveryRunningRowBackWithTheMessage) {
    // With no rows to reset the call returns zero.
    EXPECT_EQ(store_->reset_stale_processor_results(ProcessorJobStatus::pending, "Worker restarted"),
              0u);
    const auto a = job("a", "running", "2024-01-01");
    const auto b = job("b", "running", "2024-01-01");
    // The running rows belong to two jobs, which shows that the reset is not limited to one job.
    result(a, "asr", "running");
    result(b, "cut", "running");
    result(b, "yolo", "completed");
    EXPECT_EQ(store_->reset_stale_processor_results(ProcessorJobStatus::pending, "Worker restarted"),
              2u);
    // Rows reset to pending still get a completed_at, so that column alone does not prove that a
    // run finished. The yolo row has none because it was inserted without one and the reset leaves
    // it alone. A boolean joined to text reads as true or false here, not t or f.
    EXPECT_EQ(scalar("SELECT string_agg(processor || ':' || status || ':' || "
                     "COALESCE(error_message, '-') || ':' || (completed_at IS NOT NULL), ',' "
                     "ORDER BY processor) FROM processor_results"),
              "asr:pending:Worker restarted:true,cut:pending:Worker restarted:true,"
              "yolo:completed:-:false");
}

TEST_F(Jobs, ResultsOfAJobComeInCreationOrderWithUtcTimeTexts) {
    const auto j = job("v", "running", "2024-01-01");
    EXPECT_TRUE(store_->get_processor_results_by_job(j).empty());
    result(j, "cut", "completed");
    result(j, "asr", "running");
    result(j, "banana", "weird");
    // A CASE without a matching branch gives NULL, so only cut gets start, completion, update and
    // duration values. Its creation time of 09:05:04.12 at +02 is 07:05:04.12 UTC, which makes it
    // the earliest of the three.
    sql("UPDATE processor_results SET "
        "created_at = CASE processor WHEN 'cut' THEN timestamptz '2024-03-09 09:05:04.12+02' "
        "WHEN 'asr' THEN timestamptz '2024-03-09 07:05:05.123456+00' "
        "ELSE timestamptz '2024-03-09 07:05:06+00' END, "
        "started_at = CASE processor WHEN 'cut' THEN timestamptz '2024-03-09 07:05:04.001+00' END, "
        "completed_at = CASE processor WHEN 'cut' THEN timestamptz '2024-03-09 07:06:00+00' END, "
        "updated_at = CASE processor WHEN 'cut' THEN timestamptz '2024-03-09 07:06:00.5+00' END, "
        "duration_secs = CASE processor WHEN 'cut' THEN 55.875 END, output_size_bytes = 5000000000");
    auto rows = store_->get_processor_results_by_job(j);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].processor, ProcessorType::cut);
    EXPECT_EQ(rows[0].status, ProcessorJobStatus::completed);
    // Fractions are written with no digits, three or six, as needed: .12 becomes .120, whole
    // seconds have none, and .123456 stays in full.
    EXPECT_EQ(rows[0].created_at, "2024-03-09 07:05:04.120 UTC");
    EXPECT_EQ(rows[0].started_at, "2024-03-09 07:05:04.001 UTC");
    EXPECT_EQ(rows[0].completed_at, "2024-03-09 07:06:00 UTC");
    EXPECT_EQ(rows[0].updated_at, "2024-03-09 07:06:00.500 UTC");
    EXPECT_EQ(rows[0].duration_secs, 55.875);
    // Five billion does not fit in 32 bits, so the size has to be carried as a 64-bit number
    // throughout.
    EXPECT_EQ(rows[0].output_size_bytes, 5000000000LL);
    EXPECT_FALSE(rows[0].result.has_value());
    EXPECT_EQ(rows[1].processor, ProcessorType::asr);
    EXPECT_EQ(rows[1].created_at, "2024-03-09 07:05:05.123456 UTC");
    EXPECT_EQ(rows[1].updated_at, "") << "a NULL updated_at reads as the empty text";
    EXPECT_FALSE(rows[1].started_at.has_value());
    // Texts that match no kind or status read as asr and pending.
    EXPECT_EQ(rows[2].processor, ProcessorType::asr);
    EXPECT_EQ(rows[2].status, ProcessorJobStatus::pending);
}

TEST_F(Jobs, LatestResultPerKindComesFromTheNewestJobOfTheVideo) {
    const auto older = job("v", "completed", "2024-01-01");
    const auto newer = job("v", "running", "2024-01-02");
    const auto elsewhere = job("w", "running", "2024-01-03");
    // The older job fills the gaps: cut and face have no row in the newer job, so their results
    // come from here.
    result(older, "asr", "completed");
    result(older, "cut", "completed");
    result(older, "face", "failed");
    // The newer job wins for asr even though its result failed and the older one completed.
    result(newer, "asr", "failed");
    result(newer, "yolo", "pending", "not-v");  // found through the job's uuid, not this column
    result(elsewhere, "asr", "completed", "w");
    // ocr exists only under the other video, so it would show up as an extra entry if the filter
    // on the video failed.
    result(elsewhere, "ocr", "completed", "w");

    // One entry per processor comes back, in processor order and not grouped by job.
    auto latest = store_->get_latest_processor_results_by_file_uuid("v");
    std::vector<std::pair<ProcessorType, std::int32_t>> got;
    for (const auto& r : latest) got.emplace_back(r.processor, r.job_id);
    EXPECT_EQ(got, (std::vector<std::pair<ProcessorType, std::int32_t>>{
                       {ProcessorType::asr, newer},
                       {ProcessorType::cut, older},
                       {ProcessorType::face, older},
                       {ProcessorType::yolo, newer}}));
    // Confirms that the status comes from the same row as the job id, not from the older completed
    // one. The time text checked next has no UTC suffix, unlike the one from
    // get_processor_results_by_job, so the two should not be compared as strings.
    EXPECT_EQ(latest[0].status, ProcessorJobStatus::failed);
    // Times are the server's own text of the column.
    EXPECT_EQ(latest[0].created_at,
              column("processor_results", latest[0].id, "created_at::text"));
    EXPECT_TRUE(store_->get_latest_processor_results_by_file_uuid("nothing").empty());
}

}  // namespace
