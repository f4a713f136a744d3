/*
 * Keeps the processing_status JSON document of a video row in step with its jobs. A run starts
 * with a PROCESSING document, progress writes then replace entries under "progress", and a
 * COMPLETED document with chunk counts ends it. Whole-document writes share one statement that
 * replaces the members owned here, while progress writes change the document in place. settle_job
 * closes a job and derives the video's status in one transaction under a per-video lock. Writes
 * made through the pool evict the cached video afterwards.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/db/postgres_db.hpp"
#include "core/db/pool.hpp"
#include "core/db/processing_status.hpp"
#include "core/db/sql.hpp"
#include "core/text/case.hpp"

namespace quorvane::core::db {
namespace {

// The members the whole-document writes own. Any other member (the agents' status under
// "agents") belongs to another writer and is carried over.
constexpr const char* kOwnedMembers =
    "ARRAY['phase', 'active_processors', 'total_frames', 'progress', 'chunks_count', "
    "'chunks_frames', 'pre_chunks_count', 'pre_chunks_frames']";

// The owned members are removed first because || only adds or overwrites keys. Writing a
// PROCESSING document over {"phase": "COMPLETED", "chunks_count": 5, "agents": {}} thus drops
// chunks_count, which the new document lacks, and keeps agents. A NULL or non-object column starts
// from an empty object. The doubled braces are fmt escapes.
constexpr const char* kWriteStatusDocument =
    "UPDATE {} SET processing_status = "
    "(CASE WHEN jsonb_typeof(processing_status) = 'object' "
    "THEN processing_status - {}::text[] ELSE '{{}}'::jsonb END) || $1::jsonb, "
    "updated_at = CURRENT_TIMESTAMP WHERE file_uuid = $2";

// A missing (or non-object) "progress" member is made an empty object first, so the entry is
// stored also into a NULL document instead of being dropped by jsonb_set.
constexpr const char* kUpdateProcessorProgress =
    "UPDATE {} SET processing_status = jsonb_set("
    "jsonb_set(COALESCE(processing_status, '{{}}'::jsonb), '{{progress}}', "
    "CASE WHEN jsonb_typeof(processing_status -> 'progress') = 'object' "
    "THEN processing_status -> 'progress' ELSE '{{}}'::jsonb END), "
    "$3::text[], $1::jsonb), "
    "updated_at = CURRENT_TIMESTAMP WHERE file_uuid = $2";

// The same for several entries at once: $1 is an object of entries by upper-case name, merged
// into "progress".
constexpr const char* kMergeProcessorProgress =
    "UPDATE {} SET processing_status = jsonb_set("
    "COALESCE(processing_status, '{{}}'::jsonb), '{{progress}}', "
    "(CASE WHEN jsonb_typeof(processing_status -> 'progress') = 'object' "
    "THEN processing_status -> 'progress' ELSE '{{}}'::jsonb END) || $1::jsonb), "
    "updated_at = CURRENT_TIMESTAMP WHERE file_uuid = $2";

// SUM over no rows is NULL, hence the COALESCE, and the cast fixes the type that SUM returns.
// Chunks 0-100 and 100-250 give a count of 2 and 250 frames, the end frame being exclusive.
constexpr const char* kCountChunks =
    "SELECT COUNT(*) as chunks_count, "
    "COALESCE(SUM(end_frame - start_frame), 0)::BIGINT as chunks_frames "
    "FROM {} WHERE file_uuid = $1";
// pre_chunks.file_uuid is text, written from text: compared as text.
constexpr const char* kCountPreChunks =
    "SELECT COUNT(*) as pre_chunks_count, "
    "COUNT(DISTINCT coordinate_index) as pre_chunks_frames "
    "FROM {} WHERE file_uuid = $1";

nlohmann::ordered_json progress_entry(std::uint64_t current, std::uint64_t total,
                                      const std::string& status) {
    nlohmann::ordered_json e;
    e["current_frame"] = current;
    e["total_frames"] = total;
    e["percentage"] = progress_percentage(current, total);
    e["status"] = status;
    return e;
}

}  // namespace

// Rounds to the nearest whole percent, halves upward: 1 of 8 is 12.5 and gives 13. A total of 0
// gives 0. The result is not capped at 100, so 150 of 100 gives 150.
std::uint32_t progress_percentage(std::uint64_t current, std::uint64_t total) noexcept {
    if (total == 0) return 0;
    double p = std::round(static_cast<double>(current) / static_cast<double>(total) * 100.0);
    // Casting a double beyond the uint32 range is undefined behaviour, so such values are clamped
    // before the cast.
    if (!(p < static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(p);
}

void PostgresDb::write_processing_status_document(const std::string& file_uuid,
                                                  const std::string& document) const {
    exec(*pool_, fmt::format(kWriteStatusDocument, table("videos"), kOwnedMembers),
         Params().add(document).add(file_uuid));
    // Evicted after the update: if it came first, a concurrent read could cache the old row again.
    evict_cached_video(file_uuid);
}

namespace {

// The PROCESSING document of init_processing_status, with `entries` set over the pending ones.
std::string processing_document(const std::vector<std::string>& processors,
                                std::uint64_t total_frames,
                                const std::vector<ProcessorProgress>& entries = {}) {
    nlohmann::ordered_json doc;
    doc["phase"] = "PROCESSING";
    doc["active_processors"] = nlohmann::ordered_json::array();
    nlohmann::ordered_json progress = nlohmann::ordered_json::object();
    for (const auto& p : processors) {
        // Keys are upper-case here and in the progress updates, so an update for "asr" lands on
        // this "ASR" entry instead of adding a second one.
        std::string name = core::text::unicode_upper(p);
        doc["active_processors"].push_back(name);
        progress[name] = progress_entry(0, total_frames, "pending");
    }
    // An entry replaces the pending one of the same name. One for a processor outside the list is
    // added to "progress" but not to active_processors.
    for (const auto& e : entries) {
        progress[core::text::unicode_upper(e.processor)] =
            progress_entry(e.current_frame, e.total_frames, e.status);
    }
    doc["total_frames"] = total_frames;
    doc["progress"] = std::move(progress);
    return doc.dump();
}

}  // namespace

void PostgresDb::init_processing_status(const std::string& file_uuid,
                                        const std::vector<std::string>& processors,
                                        std::uint64_t total_frames) const {
    write_processing_status_document(file_uuid, processing_document(processors, total_frames));
}

// Sets known progress in the same write as the phase, so readers do not see those processors as
// pending in between.
void PostgresDb::init_processing_status(const std::string& file_uuid,
                                        const std::vector<std::string>& processors,
                                        std::uint64_t total_frames,
                                        const std::vector<ProcessorProgress>& entries) const {
    write_processing_status_document(file_uuid, processing_document(processors, total_frames, entries));
}

// Runs in the caller's transaction, so others see the document only once the caller commits.
// Unlike the pool variants, it does not evict the cached video.
void PostgresDb::init_processing_status_in_tx(const std::string& file_uuid,
                                              const std::vector<std::string>& processors,
                                              std::uint64_t total_frames, Transaction& tx) const {
    exec(*tx, fmt::format(kWriteStatusDocument, table("videos"), kOwnedMembers),
         Params().add(processing_document(processors, total_frames)).add(file_uuid));
}

// For "asr" at 50 of 200 the path is progress, ASR and the entry gets percentage 25. The document
// is changed inside one UPDATE and not read into this process first, so a write for one processor
// does not put back old entries of another.
void PostgresDb::update_processor_progress(const std::string& file_uuid,
                                           const std::string& processor,
                                           std::uint64_t current_frame,
                                           std::uint64_t total_frames,
                                           const std::string& status) const {
    Params p;
    p.add(progress_entry(current_frame, total_frames, status).dump());
    p.add(file_uuid);
    p.add_array(std::vector<std::string>{"progress", core::text::unicode_upper(processor)});
    exec(*pool_, fmt::format(kUpdateProcessorProgress, table("videos")), p);
    evict_cached_video(file_uuid);
}

void PostgresDb::update_processors_progress(const std::string& file_uuid,
                                            const std::vector<ProcessorProgress>& entries) const {
    // With no entries the row is left alone, its updated_at included.
    if (entries.empty()) return;
    nlohmann::ordered_json merged = nlohmann::ordered_json::object();
    for (const auto& e : entries) {
        // Names that differ only in case share a key, and the last entry wins. The SQL merge is
        // shallow, so an entry replaces the stored one whole.
        merged[core::text::unicode_upper(e.processor)] = progress_entry(e.current_frame, e.total_frames, e.status);
    }
    exec(*pool_, fmt::format(kMergeProcessorProgress, table("videos")), Params().add(merged.dump()).add(file_uuid));
    evict_cached_video(file_uuid);
}

// Counts first, then writes the counts into the document. The three statements run separately on
// the pool, whereas settle_job does the same work inside its transaction.
void PostgresDb::update_processing_status_completed(const std::string& file_uuid,
                                                    std::uint64_t total_frames) const {
    std::int64_t chunks_count = 0, chunks_frames = 0, pre_chunks_count = 0, pre_chunks_frames = 0;
    pqxx::result chunks =
        exec(*pool_, fmt::format(kCountChunks, table("chunk")), Params().add(file_uuid));
    if (!chunks.empty()) {
        chunks_count = row::int64(chunks[0], "chunks_count");
        chunks_frames = row::int64(chunks[0], "chunks_frames");
    }
    pqxx::result pre =
        exec(*pool_, fmt::format(kCountPreChunks, table("pre_chunks")), Params().add(file_uuid));
    if (!pre.empty()) {
        pre_chunks_count = row::int64(pre[0], "pre_chunks_count");
        pre_chunks_frames = row::int64(pre[0], "pre_chunks_frames");
    }
    nlohmann::ordered_json doc;
    doc["phase"] = "COMPLETED";
    doc["active_processors"] = nlohmann::ordered_json::array();
    doc["total_frames"] = total_frames;
    doc["chunks_count"] = chunks_count;
    doc["chunks_frames"] = chunks_frames;
    doc["pre_chunks_count"] = pre_chunks_count;
    doc["pre_chunks_frames"] = pre_chunks_frames;
    doc["progress"] = nlohmann::ordered_json::object();
    write_processing_status_document(file_uuid, doc.dump());
}

namespace {

// The settles of one video's jobs take this lock first (the two-key form, which no worker lease
// uses), so the second of two sees the first one's job settled.
constexpr const char* kLockVideoJobs = "SELECT pg_advisory_xact_lock(1364, hashtext($1))";
// The status condition lets only an open job be settled, and RETURNING tells whether this call did
// it. settled_at uses clock_timestamp() because CURRENT_TIMESTAMP is fixed when the transaction
// starts, which can be before a long wait for the lock.
constexpr const char* kSettleJob =
    "UPDATE {} SET status = $1, updated_at = CURRENT_TIMESTAMP, settled_at = clock_timestamp()::timestamp "
    "WHERE id = $2 AND status IN ('pending', 'running') RETURNING id";
constexpr const char* kOtherOpenJobs =
    "SELECT count(*) FROM {} WHERE uuid = $1 AND id <> $2 AND status IN ('pending', 'running')";
// The round of the settling job $1: itself and every job of the video that settled while a job
// of the round was open. True when one of them failed.
constexpr const char* kRoundFailed =
    "WITH RECURSIVE settle_round(id, created_at) AS ("
    "SELECT id, created_at FROM {0} WHERE id = $1 "
    "UNION SELECT k.id, k.created_at FROM {0} k JOIN settle_round r ON k.settled_at >= r.created_at "
    "WHERE k.uuid = $2 AND k.status IN ('completed', 'failed')) "
    "SELECT COALESCE(bool_or(mj.status = 'failed'), false) FROM settle_round JOIN {0} mj USING (id)";
constexpr const char* kSetVideoStatus =
    "UPDATE {} SET status = $1, updated_at = CURRENT_TIMESTAMP WHERE file_uuid = $2";

}  // namespace

PostgresDb::JobSettlement PostgresDb::settle_job(std::int32_t job_id, const std::string& file_uuid,
                                                 MonitorJobStatus job_status) const {
    JobSettlement out;
    translate_db_errors([&] {
        // Filled here and copied to out after the commit, so a settlement that was rolled back is
        // not reported.
        JobSettlement s;
        Transaction tx(*pool_);
        const std::string jobs = table("monitor_jobs");
        exec(tx.work(), kLockVideoJobs, Params().add(file_uuid));
        // Only a job still open is settled: of two racing checks one wins, and the other
        // must not write the video or the Redis keys again after the winner removed them.
        pqxx::result moved =
            exec(tx.work(), fmt::format(kSettleJob, jobs), Params().add(as_str(job_status)).add(job_id));
        if (moved.empty()) return;
        s.settled = true;
        pqxx::result open = exec(tx.work(), fmt::format(kOtherOpenJobs, jobs), Params().add(file_uuid).add(job_id));
        s.video_settled = open.empty() || open[0][0].as<std::int64_t>() == 0;
        if (s.video_settled) {
            // Say job 2 was created at 10:10 and settles now, job 1 ran from 10:00 and failed at
            // 10:20, and job 0 ended at 9:50. Job 1 settled after 10:10 and joins the round; job 0
            // ended before either was created and stays out. The video is failed because of job 1,
            // even if job 2 completed.
            pqxx::result failed = exec(tx.work(), fmt::format(kRoundFailed, jobs), Params().add(job_id).add(file_uuid));
            s.video_status = !failed.empty() && failed[0][0].as<bool>() ? VideoStatus::failed : VideoStatus::completed;
        }
        // While other jobs are open, video_status still has the default of JobSettlement, and that
        // value is written here.
        exec(tx.work(), fmt::format(kSetVideoStatus, table("videos")),
             Params().add(as_str(s.video_status)).add(file_uuid));
        // A failed video, or one with open jobs, keeps its current document.
        if (s.video_settled && s.video_status == VideoStatus::completed) {
            pqxx::result frames = exec(
                tx.work(),
                fmt::format("SELECT COALESCE(total_frames, 0)::BIGINT FROM {} WHERE file_uuid = $1",
                            table("videos")),
                Params().add(file_uuid));
            pqxx::result chunks =
                exec(tx.work(), fmt::format(kCountChunks, table("chunk")), Params().add(file_uuid));
            pqxx::result pre = exec(tx.work(), fmt::format(kCountPreChunks, table("pre_chunks")),
                                    Params().add(file_uuid));
            nlohmann::ordered_json doc;
            doc["phase"] = "COMPLETED";
            doc["active_processors"] = nlohmann::ordered_json::array();
            doc["total_frames"] = frames.empty() ? 0 : std::max<std::int64_t>(0, frames[0][0].as<std::int64_t>());
            doc["chunks_count"] = chunks.empty() ? 0 : row::int64(chunks[0], "chunks_count");
            doc["chunks_frames"] = chunks.empty() ? 0 : row::int64(chunks[0], "chunks_frames");
            doc["pre_chunks_count"] = pre.empty() ? 0 : row::int64(pre[0], "pre_chunks_count");
            doc["pre_chunks_frames"] = pre.empty() ? 0 : row::int64(pre[0], "pre_chunks_frames");
            doc["progress"] = nlohmann::ordered_json::object();
            // Runs on tx and not through write_processing_status_document: this transaction
            // already holds the lock on the video row, so an update from another connection would
            // wait for it while this call waits for that update.
            exec(tx.work(), fmt::format(kWriteStatusDocument, table("videos"), kOwnedMembers),
                 Params().add(doc.dump()).add(file_uuid));
        }
        tx.commit();
        out = s;
    });
    if (out.settled) evict_cached_video(file_uuid);
    return out;
}

}  // namespace quorvane::core::db
