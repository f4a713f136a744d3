/*
 * Turns a trigger request into a pending job by reading the video's row and then, in one
 * transaction, inserting the job, marking the video and rewriting its processing status. Each
 * database step runs through run_step_or_answer_500, so a failure names the step it happened in
 * and leaves before the commit. Only after the commit is the cached video record dropped and the
 * reply built. The process ids in the reply come from Redis through collect_pids, whose failures
 * cannot undo or fail a job already committed.
 */
#include "api/routes/processing.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/server/answer_500.hpp"
#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/number.hpp"

namespace quorvane::api::routes::processing {

namespace {

// COALESCE turns a NULL frame count into 0, so the integer read in trigger_processing has a value
// for videos whose frames were not counted yet.
constexpr const char* kSelectVideo =
    "SELECT file_name, COALESCE(total_frames, 0) AS total_frames FROM {} WHERE file_uuid = $1";
constexpr const char* kSelectVideoPath = "SELECT file_path FROM {} WHERE file_uuid = $1";
// The cast makes PostgreSQL read the single bound parameter as an array, which matches the one
// add_array call that supplies it.
constexpr const char* kUpdateJobProcessors = "UPDATE {} SET processors = $1::text[] WHERE id = $2";
constexpr const char* kMarkVideoProcessing =
    "UPDATE {} SET status = 'processing' WHERE file_uuid = $1";

// Runs one step; any failure of it answers 500 with `prefix` and the cause's client text.
template <typename Step>
auto run_step_or_answer_500(const char* prefix, Step&& body) -> decltype(body()) {
    // The return type is that of the step, so the same wrapper serves steps that yield a row, a
    // job or nothing.
    return server::run_or_answer_500(
        [prefix](const std::exception& e) { return prefix + server::client_error_text(e); },
        std::forward<Step>(body));
}

struct VideoRow {
    std::string file_name;
    std::int64_t total_frames = 0;
};

}  // namespace

// Names without a usable pid leave no gap, so a position in the result does not identify a
// processor: with nothing for "asr" and 4121 for "cut", the first element is 4121.
std::vector<std::int32_t> collect_pids(const server::RedisOpener& make_client, const std::string& file_uuid) {
    std::vector<std::int32_t> pids;
    try {
        // An empty opener falls back to a default-constructed client, so the function also works
        // with no opener set in the state.
        core::db::RedisClient client = make_client ? make_client() : core::db::RedisClient();
        core::db::RedisConnection conn = client.get_conn();
        const std::string& prefix = core::config::redis_key_prefix();
        for (const auto& name : kPidProcessors) {
            // The inner try keeps a failure to one name; the outer one covers the client and the
            // connection, without which no name can be asked.
            try {
                core::db::RedisReply reply = conn.command(
                    {"HGET", core::db::redis_keys::processor_status(prefix, file_uuid, name), "pid"});
                // A missing key or field comes back as a reply of another type, not as an
                // exception, so it is skipped here.
                if (reply.type != core::db::RedisReply::Type::string) continue;
                if (auto pid = core::text::parse_i32(reply.text)) pids.push_back(*pid);
            } catch (const std::exception&) {
                // A failed command adds nothing; the next name is still asked.
            }
        }
    } catch (const std::exception&) {
        // No client or no connection: no pids, and the trigger still succeeds.
    }
    return pids;
}

TriggerReply trigger_processing(const server::AppState& state, const std::string& given_uuid,
                                const server::ProcessRequest& request) {
    namespace db = core::db;
    const db::PostgresDb& store = *state.db;
    // Lookups, writes and Redis keys use this folded form; given_uuid is kept only to be echoed in
    // the reply.
    const std::string uuid = core::storage::fold_video_uuid(given_uuid);

    // 1
    std::optional<VideoRow> video = run_step_or_answer_500("DB Error: ", [&]() -> std::optional<VideoRow> {
        pqxx::result rows =
            db::exec(store.pool(), fmt::format(kSelectVideo, store.table("videos")), db::Params().add(uuid));
        // An absent row is returned as nullopt and turned into the 404 outside the wrapper, which
        // is there for failures that answer 500.
        if (rows.empty()) return std::nullopt;
        return VideoRow{db::row::text(rows[0], "file_name"), db::row::int64(rows[0], "total_frames")};
    });
    if (!video) throw http::NotFound("File not found");

    // 2: a NULL path is a failure of this step, like a failed statement.
    std::optional<std::string> video_path =
        run_step_or_answer_500("Failed to get video path: ", [&]() -> std::optional<std::string> {
            pqxx::result rows = db::exec(store.pool(), fmt::format(kSelectVideoPath, store.table("videos")),
                                         db::Params().add(uuid));
            // A row that vanished since step 1 is not treated as an error here: the job is then
            // created with no path.
            if (rows.empty()) return std::nullopt;
            return db::row::text(rows[0], "file_path");
        });

    // 3 to 6 in one transaction: all of them or none.
    std::optional<db::Transaction> tx;
    // The transaction is opened inside this step so that a failure to begin is reported under its
    // prefix, but it lives in the outer optional because the following steps share it. An
    // exception from any of them leaves the function with the commit not reached.
    db::MonitorJob job = run_step_or_answer_500("Failed to create monitor job: ", [&] {
        tx.emplace(store.pool());
        return store.create_monitor_job_in_tx(uuid, video_path, *tx);
    });

    // Binds to the given list or the defaults without copying. A list that is given but empty
    // still counts as given and does not fall back to the defaults.
    const std::vector<std::string>& processors = request.processors ? *request.processors : kDefaultProcessors;
    if (request.processors) {
        run_step_or_answer_500("Failed to update processors: ", [&] {
            db::exec(**tx, fmt::format(kUpdateJobProcessors, store.table("monitor_jobs")),
                     db::Params().add_array(*request.processors).add(job.id));
        });
    }

    run_step_or_answer_500("Failed to update asset status: ", [&] {
        db::exec(**tx, fmt::format(kMarkVideoProcessing, store.table("videos")), db::Params().add(uuid));
    });

    // The sign is dealt with before the cast because -1 as an unsigned 64-bit number would be
    // 18446744073709551615 frames.
    run_step_or_answer_500("Failed to init processing status: ", [&] {
        // total_frames is never negative in a row the system wrote; a negative one counts as 0.
        auto frames = static_cast<std::uint64_t>(video->total_frames > 0 ? video->total_frames : 0);
        store.init_processing_status_in_tx(uuid, processors, frames, *tx);
    });

    // A commit that fails carries the same prefix as the insert, since in both cases the client
    // has no job.
    run_step_or_answer_500("Failed to create monitor job: ", [&] { tx->commit(); });
    // After the commit, so no reader can put the old record back.
    store.evict_video(uuid);

    spdlog::info("Job {} created for asset {}", job.id, uuid);

    TriggerReply reply;
    reply.job_id = job.id;
    reply.file_uuid = given_uuid;
    // Asked only once the job is committed, so a slow Redis does not hold the transaction open.
    reply.pids = collect_pids(state.open_request_redis, uuid);
    reply.message = "Processing triggered for " + video->file_name;
    return reply;
}

http::Response trigger_processing_route(http::RequestContext& ctx) {
    auto file_uuid = http::path_param<std::string>(ctx, "file_uuid");
    auto request = http::read_body<server::ProcessRequest>(ctx);
    return http::json_response(trigger_processing(ctx.state(), file_uuid, request));
}

}  // namespace quorvane::api::routes::processing
