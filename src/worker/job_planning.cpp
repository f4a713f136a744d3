// Planning of one monitor job: its processor list, the results map, the walk over the list,
// the dated backups before a start, and the completion check at the end.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/processing_status.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_types.hpp"
#include "core/error.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/uuid.hpp"
#include "verification/verifier.hpp"
#include "worker/job_worker.hpp"
#include "worker/job_worker_internal.hpp"

namespace quorvane::worker {

namespace db = core::db;
namespace fs = std::filesystem;
using db::ProcessorJobStatus;
using db::ProcessorType;

namespace {

// {0}: monitor_jobs. Only an open job can be (re)opened or failed here.
constexpr const char* kMarkJobRunning =
    "UPDATE {0} SET status = 'running', updated_at = CURRENT_TIMESTAMP "
    "WHERE id = $1 AND status IN ('pending', 'running')";
constexpr const char* kFailJob =
    "UPDATE {0} SET status = 'failed', last_error = $2, error_count = error_count + 1, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = $1 AND status IN ('pending', 'running')";
// The cause of a job about to be settled failed; the status itself goes through settle_job.
constexpr const char* kRecordJobError =
    "UPDATE {0} SET last_error = $2, error_count = error_count + 1, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = $1 AND status IN ('pending', 'running')";
// {0}: processor_results. Counts one restart of a failed row, only while restarts are left.
constexpr const char* kCountRestart =
    "UPDATE {0} SET retry_count = retry_count + 1 "
    "WHERE id = $1 AND status = 'failed' AND retry_count < $2 RETURNING retry_count";
constexpr const char* kRefundRestart =
    "UPDATE {0} SET retry_count = retry_count - 1 WHERE id = $1 AND retry_count > 0";
// {0}: processor_results. Both reads of the walk on the video's rows, in one round trip: the
// video's runs of other jobs in flight, one per kind ('running', with the job), and the newest
// outcome of each kind over all its jobs ('outcome', with the status).
constexpr const char* kVideoRuns =
    "(SELECT DISTINCT ON (processor) 'running' AS part, processor, job_id, NULL::text AS status FROM {0} "
    "WHERE file_uuid = $1 AND status = 'running' AND job_id <> $2 ORDER BY processor, id) "
    "UNION ALL "
    "(SELECT DISTINCT ON (processor) 'outcome', processor, NULL::integer, status FROM {0} "
    "WHERE file_uuid = $1 AND status IN ('completed', 'failed') "
    "ORDER BY processor, completed_at DESC NULLS LAST, id DESC)";

// ["a", "b"]: each text in double quotes, '"' and '\' escaped.
std::string list_notation(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

std::vector<std::string> names_of(const std::vector<ProcessorType>& kinds) {
    std::vector<std::string> out;
    out.reserve(kinds.size());
    for (ProcessorType k : kinds) out.emplace_back(db::as_str(k));
    return out;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// Whether a walk cut short by a full pool leaves this later row as it is (not skipped): it is
// completed, or this job's run in flight, or this job's failure with no restart left.
bool keeps_its_state(const db::ProcessorResult& entry, std::int32_t job_id) {
    if (entry.status == ProcessorJobStatus::completed) return true;
    if (entry.job_id != job_id) return false;
    return entry.status == ProcessorJobStatus::running ||
           (entry.status == ProcessorJobStatus::failed && !restart_allowed(entry));
}

}  // namespace

// ---- pure helpers ---------------------------------------------------------------------------

ProcessorPlan plan_processors(const std::vector<std::string>& names) {
    ProcessorPlan plan;
    if (names.empty()) {
        plan.default_order = true;
        plan.kinds = db::all_processor_types();
        return plan;
    }
    for (const std::string& name : names) {
        auto kind = db::processor_type_from_db_str(name);
        if (!kind) {
            plan.unknown.push_back(name);
        } else if (std::find(plan.kinds.begin(), plan.kinds.end(), *kind) != plan.kinds.end()) {
            plan.repeated.push_back(name);
        } else {
            plan.kinds.push_back(*kind);
        }
    }
    return plan;
}

bool long_cut_rule_applies(const db::VideoRecord& video) {
    return video.cut_done && video.cut_count <= 3 && video.cut_max_duration > 600.0;
}

bool move_face_before_asr(std::vector<ProcessorType>& kinds) {
    auto asr = std::find(kinds.begin(), kinds.end(), ProcessorType::asr);
    auto face = std::find(kinds.begin(), kinds.end(), ProcessorType::face);
    if (asr == kinds.end() || face == kinds.end() || face < asr) return false;
    const auto at = asr - kinds.begin();
    kinds.erase(face);
    kinds.insert(kinds.begin() + at, ProcessorType::face);
    return true;
}

std::vector<fs::path> backup_result_files(const fs::path& output_dir, std::string_view file_uuid,
                                          ProcessorType processor, std::chrono::system_clock::time_point now) {
    const std::string prefix = fmt::format("{}.{}.", file_uuid, db::as_str(processor));
    const std::string stamp = utc_stamp(now);
    // Listed first, so the backups made below are not met again by the same listing.
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(output_dir, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::vector<fs::path> made;
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        // A rest starting with a digit is an earlier backup.
        if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) continue;
        const fs::path backup = output_dir / fmt::format("{}{}.{}", prefix, stamp, rest);
        if (fs::exists(backup, ec)) {
            spdlog::info("Backup already exists: {}, skipping", backup.string());
            continue;
        }
        // Whole or not at all: a copy cut short (a full disk) leaves no backup behind.
        try {
            core::storage::copy_file_atomically(entry, backup);
        } catch (const std::exception& e) {
            spdlog::warn("Failed to backup {}: {}", name, e.what());
            continue;
        }
        const auto bytes = fs::file_size(backup, ec);
        spdlog::info("Backed up {} -> {} ({} bytes)", name, backup.string(), ec ? 0 : bytes);
        made.push_back(backup);
    }
    return made;
}

// ---- admission -------------------------------------------------------------------------------

ProcessorPlan JobWorker::admit(db::MonitorJob& job) {
    auto fail = [&](const std::string& message) {
        spdlog::error("Job {} marked failed: {}", job.id, message);
        if (!core::storage::is_video_uuid(job.uuid)) {
            db::exec(db_->pool(), fmt::format(kFailJob, db_->table("monitor_jobs")),
                     db::Params().add(job.id).add(message));
        } else {
            // Settled as the completion check settles: while another job of the video is open
            // the video stays processing, and the last one to settle gives it its status.
            db::exec(db_->pool(), fmt::format(kRecordJobError, db_->table("monitor_jobs")),
                     db::Params().add(job.id).add(message));
            const db::PostgresDb::JobSettlement settlement =
                db_->settle_job(job.id, job.uuid, db::MonitorJobStatus::failed);
            if (settlement.settled) {
                try {
                    redis_->update_worker_job_status(job.uuid, job.id, "failed", std::nullopt, 0, 0);
                } catch (const std::exception& e) {
                    spdlog::warn("Failed to update Redis job status: {}", e.what());
                }
            }
        }
        throw Error(message).with_context(fmt::format("Job {} failed", job.id));
    };
    try {
        job.uuid = core::storage::normalize_video_uuid(job.uuid);
    } catch (const Error& e) {
        fail(e.what());
    }
    ProcessorPlan plan = plan_processors(job.processors);
    if (!plan.unknown.empty()) {
        spdlog::warn("Job {} names unknown processors, left out: {}", job.id, list_notation(plan.unknown));
    }
    if (!plan.repeated.empty()) {
        spdlog::warn("Job {} names processors more than once, planned once: {}", job.id,
                     list_notation(plan.repeated));
    }
    if (plan.kinds.empty()) {
        fail(fmt::format("No known processor in the job's list {}", list_notation(job.processors)));
    }
    return plan;
}

void JobWorker::process_job(db::MonitorJob job) {
    std::unique_ptr<Claim> held = claim(job);
    if (!held) return;
    ProcessorPlan plan = admit(job);
    plan_claimed(job, plan);
}

CompletionOutcome JobWorker::check_and_complete_job(std::int32_t job_id, const std::string& file_uuid,
                                                    const ProcessorPlan& plan) {
    CompletionRequest request;
    request.job_id = job_id;
    request.file_uuid = file_uuid;
    request.expected_count = plan.kinds.size();
    request.processors = plan.kinds;
    return options_.completion_check(completion_context(), request);
}

// ---- one planning pass -----------------------------------------------------------------------

// The pass's processing-status document (started afresh, then the walk's progress entries) and
// its Redis "completed" hash writes are written together: before each start (so a started
// processor's entry says running before its run begins), at the walk's end, and, as far as they
// can be, when the walk ends with an error. The document and the hashes end as the writes made
// one by one would leave them; a reader during the walk may see them a few milliseconds later.
// A failed write ends the pass, as it would have one by one.
namespace {

struct PassWrites {
    const db::PostgresDb& store;
    const db::RedisClient& redis;
    const std::string& uuid;
    // The fresh document's processors and total frames, until it is written.
    std::optional<std::pair<std::vector<std::string>, std::uint64_t>> fresh{};
    std::vector<db::ProcessorProgress> progress{};
    std::vector<db::RedisClient::ProcessorStatusWrite> statuses{};

    // Throws the first failure, after both writes have been tried.
    void flush() {
        std::exception_ptr failed;
        if (fresh || !progress.empty()) {
            try {
                if (fresh) {
                    store.init_processing_status(uuid, fresh->first, fresh->second, progress);
                    fresh.reset();
                } else {
                    store.update_processors_progress(uuid, progress);
                }
                progress.clear();
            } catch (...) {
                failed = std::current_exception();
            }
        }
        if (!statuses.empty()) {
            auto pending = std::move(statuses);
            statuses.clear();
            try {
                redis.update_worker_processor_statuses(uuid, pending);
            } catch (...) {
                if (!failed) failed = std::current_exception();
            }
        }
        if (failed) std::rethrow_exception(failed);
    }
};

// One walk over a job's planned kinds (JobWorker::plan_claimed): each kind in order, through
// the steps below, until the pool is full. `writes` gathers its progress entries and Redis
// hash writes.
struct Walk {
    const std::shared_ptr<db::PostgresDb>& db_;
    const std::shared_ptr<db::RedisClient>& redis_;
    const std::unique_ptr<ProcessorPool>& pool_;
    const std::unique_ptr<verification::VerdictCache>& verdicts_;
    const JobWorkerOptions& options_;
    db::MonitorJob& job;
    const std::vector<ProcessorType>& kinds;
    const std::uint64_t total;
    std::unordered_map<ProcessorType, db::ProcessorResult>& results;
    PassWrites& writes;
    const fs::path out;
    const std::string& uuid = job.uuid;
    const std::int32_t total32 = clamp32(total);
    const std::string results_table = db_->table("processor_results");
    // A kind another job of the video is running counts as running here: this job waits for
    // that run's outcome instead of starting (and so stopping) a second run of the same module.
    // A kind whose newest run failed has a result file that no run stored: a retry reads it
    // again (ProcessorTask::reuse_result) rather than taking it as done.
    std::unordered_map<ProcessorType, std::int32_t> running_elsewhere{};
    std::unordered_map<ProcessorType, ProcessorJobStatus> last_outcome{};

    // One kind's turn: its row in the results map, and what the steps decide for its start.
    struct Turn {
        ProcessorType kind;
        std::string name;
        const db::ProcessorResult* entry;
        bool own;              // the row is this job's
        bool reuse = false;    // the run reads the present result file again
        bool restart = false;  // a failed row of this job is started again
    };

    void run() {
        read_video_runs();
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const ProcessorType kind = kinds[i];
            const std::string name(db::as_str(kind));
            writes.progress.push_back({name, 0, total, "running"});

            auto found = results.find(kind);
            const db::ProcessorResult* entry = found == results.end() ? nullptr : &found->second;
            const bool own = entry && entry->job_id == job.id;
            Turn turn{kind, name, entry, own};

            if (waits_for_other_job(turn)) continue;
            if (output_taken_as_done(turn)) continue;
            if (left_as_it_is(turn)) continue;
            if (!dependencies_met(turn)) continue;
            if (!pool_->can_start()) {
                skip_the_rest(i);
                break;
            }
            start(turn);
        }
    }

    void read_video_runs() {
        for (const auto& r : db::exec(db_->pool(), fmt::format(kVideoRuns, results_table),
                                      db::Params().add(uuid).add(job.id))) {
            auto kind = db::processor_type_from_db_str(db::row::text(r, "processor"));
            if (!kind) continue;
            if (db::row::text(r, "part") == "running") {
                running_elsewhere[*kind] = db::row::int32(r, "job_id");
            } else if (auto status = db::processor_job_status_from_db_str(db::row::text(r, "status"))) {
                last_outcome[*kind] = *status;
            }
        }
    }

    std::int32_t give_completed_row(ProcessorType kind) {
        const std::int32_t id = db_->create_processor_result(job.id, kind, uuid);
        db_->update_processor_result(id, ProcessorJobStatus::completed, std::nullopt, std::nullopt);
        return id;
    }

    void refund_restart(bool restarted, std::int32_t id, const std::string& name) {
        if (!restarted) return;
        try {
            db::exec(db_->pool(), fmt::format(kRefundRestart, results_table), db::Params().add(id));
        } catch (const std::exception& e) {
            spdlog::warn("Failed to give back the restart of processor {}: {}", name, e.what());
        }
    }

    void mark_skipped(ProcessorType kind) {
        try {
            db_->create_processor_result(job.id, kind, uuid);
        } catch (const std::exception& e) {
            spdlog::error("Failed to create skipped processor result: {}", e.what());
        }
        try {
            redis_->update_worker_processor_status(uuid, std::string(db::as_str(kind)), "skipped", std::nullopt, 0, 0, 0,
                                                   0, 0);
        } catch (const std::exception&) {
        }
    }

    // Running for another job of the same video: waited for.
    bool waits_for_other_job(const Turn& t) {
        if (auto other = running_elsewhere.find(t.kind);
            other != running_elsewhere.end() && !(t.own && t.entry->status == ProcessorJobStatus::running)) {
            spdlog::info("Processor {} is running for job {} of the same video, waiting", t.name, other->second);
            return true;
        }
        return false;
    }

    // Output present: a verified result file, and no run of this job writing it now. A run of
    // this job that began and was cut short (stopped, or its worker died) may have left a
    // whole result file without the stores made from it, so that file is not reused: the
    // processor runs again and its stores replace whatever the cut-short run left.
    bool output_taken_as_done(Turn& t) {
        const ProcessorType kind = t.kind;
        const std::string& name = t.name;
        const db::ProcessorResult* entry = t.entry;
        const bool own = t.own;
        const bool cut_short = own && entry->status == ProcessorJobStatus::pending && entry->started_at.has_value();
        if (!(own && entry->status == ProcessorJobStatus::running) && !cut_short &&
            fs::exists(verification::verified_file(kind, uuid, out))) {
            // The verdict of an unchanged file is kept from an earlier pass.
            auto verified = verdicts_->verify(kind, uuid, out);
            const auto last = last_outcome.find(kind);
            if (verified.passed && last != last_outcome.end() && last->second == ProcessorJobStatus::failed) {
                spdlog::info("Processor {} output file exists but its last run failed; the next run reads it again",
                             name);
                t.reuse = true;
            } else if (verified.passed) {
                spdlog::info("Processor {} output file exists, marking completed and skipping", name);
                writes.progress.push_back({name, total, total, "completed"});
                writes.statuses.push_back({.processor = name, .status = "completed", .error = std::nullopt,
                                           .current = total32, .chunks_produced = 0, .total = total32,
                                           .retry_count = 0, .pid = 0});
                std::int32_t id = own ? entry->id : 0;
                if (!(own && entry->status == ProcessorJobStatus::completed)) id = give_completed_row(kind);
                db::ProcessorResult done;
                done.id = id;
                done.job_id = job.id;
                done.processor = kind;
                done.status = ProcessorJobStatus::completed;
                results[kind] = done;
                return true;
            } else {
                spdlog::info("Processor {} output file exists but fails verification ({}), not reusing it", name,
                             verified.messages_text());
            }
        }
        return false;
    }

    // Running, completed, or failed with no restart left: left alone. A failed row with a
    // restart left is started again.
    bool left_as_it_is(Turn& t) {
        const db::ProcessorResult* entry = t.entry;
        const std::string& name = t.name;
        if (entry) {
            switch (entry->status) {
                case ProcessorJobStatus::running:
                    spdlog::info("Processor {} already running, skipping", name);
                    return true;
                case ProcessorJobStatus::completed:
                    spdlog::info("Processor {} already completed, skipping", name);
                    if (!t.own) give_completed_row(t.kind);
                    return true;
                case ProcessorJobStatus::failed:
                    if (t.own && !restart_allowed(*entry)) {
                        spdlog::info("Processor {} failed after {} restarts, not retrying", name, entry->retry_count);
                        return true;
                    }
                    spdlog::info("Processor {} previously failed, retrying", name);
                    t.restart = t.own;
                    break;
                default:
                    break;
            }
        }
        return false;
    }

    // A dependency that failed: recorded skipped; one that has not completed: deferred.
    bool dependencies_met(const Turn& t) {
        const ProcessorType kind = t.kind;
        const std::string& name = t.name;
        const auto deps = db::dependencies(kind);
        auto unmet = std::find_if(deps.begin(), deps.end(), [&](ProcessorType d) {
            auto e = results.find(d);
            return e == results.end() || e->second.status != ProcessorJobStatus::completed;
        });
        if (unmet != deps.end()) {
            auto e = results.find(*unmet);
            if (e != results.end() && e->second.status == ProcessorJobStatus::failed) {
                spdlog::info("Processor {} dependency failed (need {}), skipping", name, list_notation(names_of(deps)));
                mark_skipped(kind);
            } else {
                spdlog::info("Processor {} dependencies not met (need {}), deferring", name,
                             list_notation(names_of(deps)));
            }
            return false;
        }
        return true;
    }

    // No free slot: the kind at `i`, and every later one that does not keep its state, are
    // recorded skipped.
    void skip_the_rest(std::size_t i) {
        spdlog::info("Max concurrent processors reached, skipping remaining processors for job {}", uuid);
        mark_skipped(kinds[i]);
        // Later processors that are done, running or out of restarts keep their state.
        for (std::size_t j = i + 1; j < kinds.size(); ++j) {
            auto later = results.find(kinds[j]);
            if (later != results.end() && keeps_its_state(later->second, job.id)) continue;
            mark_skipped(kinds[j]);
        }
    }

    // Older result files to dated backups, a new row (a restart counted), the walk's writes,
    // then the start; never waited for.
    void start(const Turn& t) {
        const ProcessorType kind = t.kind;
        const std::string& name = t.name;
        const bool restart = t.restart;
        backup_result_files(out, uuid, kind, options_.clock());

        const std::int32_t id = db_->create_processor_result(job.id, kind, uuid);
        std::int32_t retry_count = 0;
        if (restart) {
            pqxx::result counted =
                db::exec(db_->pool(), fmt::format(kCountRestart, db_->table("processor_results")),
                         db::Params().add(id).add(kMaxProcessorRestarts));
            if (counted.empty()) {
                spdlog::info("Processor {} changed meanwhile or has no restart left, not started", name);
                return;
            }
            retry_count = db::row::int32(counted[0], "retry_count");
        }
        try {
            // The hash says pending before the start, with the walk's writes in one round trip.
            writes.statuses.push_back({.processor = name, .status = "pending", .error = std::nullopt, .current = 0,
                                       .chunks_produced = 0, .total = 0, .retry_count = retry_count, .pid = 0});
            writes.flush();
            options_.starter(ProcessorTask{
                .job = job, .frame_dir = std::nullopt, .result_id = id, .processor = kind, .reuse_result = t.reuse});
        } catch (const ProcessorInFlight& e) {
            // Another job's run won the start meanwhile (a second worker): wait for its outcome.
            refund_restart(restart, id, name);
            spdlog::info("Processor {} not started, waiting: {}", name, e.what());
            return;
        } catch (...) {
            refund_restart(restart, id, name);
            throw;
        }
    }
};

}  // namespace

CompletionOutcome JobWorker::plan_claimed(db::MonitorJob& job, const ProcessorPlan& plan) {
    const std::string& uuid = job.uuid;
    spdlog::info("Processing job: {} ({})", uuid, job.id);
    if (plan.default_order) {
        spdlog::info("No processors specified, running all processors");
    } else {
        spdlog::info("Processors specified: {}", list_notation(job.processors));
    }
    std::vector<ProcessorType> kinds = plan.kinds;

    // Face before ASR for long single cuts; a failed read only skips the rule.
    try {
        auto video = db_->get_video_by_uuid(uuid);
        if (video && long_cut_rule_applies(*video)) {
            spdlog::info("[DYNAMIC] Long cut detected: {} scenes, max_dur={:.0f}s for {}. Moving Face before ASR.",
                         video->cut_count, video->cut_max_duration, uuid);
            if (move_face_before_asr(kinds)) spdlog::info("[DYNAMIC] Reordered processors: Face now ahead of ASR");
        }
    } catch (const std::exception&) {
    }

    auto video = db_->get_video_by_uuid(uuid);
    const std::int64_t total_frames = video ? std::max<std::int64_t>(video->total_frames, 0) : 0;
    const auto total = static_cast<std::uint64_t>(total_frames);

    // Only an open job is set running; one settled meanwhile keeps its status and its video's
    // processing status.
    const pqxx::result marked =
        db::exec(db_->pool(), fmt::format(kMarkJobRunning, db_->table("monitor_jobs")), db::Params().add(job.id));
    if (marked.affected_rows() == 0) {
        spdlog::info("Job {} ({}) is no longer pending or running; not planned", uuid, job.id);
        return CompletionOutcome::open;
    }
    // The processing status starts afresh with the walk's first write (PassWrites).
    PassWrites writes{*db_, *redis_, uuid};
    writes.fresh.emplace(names_of(kinds), total);
    try {
        redis_->update_worker_job_status(uuid, job.id, "running", std::nullopt, 0,
                                         clamp32(kinds.size()));

        // The results map: this job's rows, then what the video's newest rows show completed.
        std::unordered_map<ProcessorType, db::ProcessorResult> results;
        for (auto& row : db_->get_processor_results_by_job(job.id)) results[row.processor] = std::move(row);
        try {
            for (auto& row : db_->get_latest_processor_results_by_file_uuid(uuid)) {
                if (row.status == ProcessorJobStatus::completed && !results.contains(row.processor)) {
                    results[row.processor] = std::move(row);
                }
            }
        } catch (const std::exception&) {
        }

        Walk{db_, redis_, pool_, verdicts_, options_, job, kinds, total, results, writes, output_dir()}.run();
    } catch (...) {
        try {
            writes.flush();
        } catch (const std::exception& e) {
            spdlog::warn("Failed to write the progress of job {}: {}", job.id, e.what());
        }
        throw;
    }
    writes.flush();

    return check_and_complete_job(job.id, uuid, plan);
}

}  // namespace quorvane::worker
