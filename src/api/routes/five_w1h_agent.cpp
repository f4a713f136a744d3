/*
 * Serves three JSON endpoints that run the scene summarising agent on one video or on a list of
 * them, and report its latest status per video. The two running endpoints work through a store
 * made for the request over the server's shared pool, and the work is done before the answer is
 * sent. They differ in how trouble shows: the single one answers 500 or 502, while the batch one
 * puts each video's outcome in its own entry. The status endpoint reads through the server's own
 * store.
 */
#include "api/routes/five_w1h_agent.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/five_w1h/agent.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"
#include "core/db/postgres_db.hpp"
#include "core/error.hpp"

namespace quorvane::api::routes::five_w1h_agent {

namespace agent = agents::five_w1h;
namespace db = core::db;

namespace {

struct Analyze5W1HRequest {
    std::string file_uuid;
    static auto json_record() {
        namespace j = core::json;
        return j::record<Analyze5W1HRequest>("Analyze5W1HRequest",
                                             j::field("file_uuid", &Analyze5W1HRequest::file_uuid));
    }
};

// Built by position in analyze_5w1h, so the order of the members matters: the two counts share a
// type, and swapping them would compile unnoticed.
struct Analyze5W1HResponse {
    bool success = true;
    std::string file_uuid;
    std::uint64_t scenes_processed = 0;
    std::uint64_t scenes_total = 0;
    static auto json_record() {
        namespace j = core::json;
        using T = Analyze5W1HResponse;
        return j::record<T>("Analyze5W1HResponse", j::field("success", &T::success),
                            j::field("file_uuid", &T::file_uuid),
                            j::field("scenes_processed", &T::scenes_processed),
                            j::field("scenes_total", &T::scenes_total));
    }
};

struct BatchAnalyze5W1HRequest {
    std::vector<std::string> file_uuids;
    static auto json_record() {
        namespace j = core::json;
        return j::record<BatchAnalyze5W1HRequest>("BatchAnalyze5W1HRequest",
                                                  j::field("file_uuids", &BatchAnalyze5W1HRequest::file_uuids));
    }
};

// A second store over the state's pool, for one request.
std::shared_ptr<db::PostgresDb> request_store_over_pool(const server::AppState& state) {
    // Checked first because the next line dereferences state.db. The throw lets each caller choose
    // its answer: the single endpoint reports it, the batch goes on without a store.
    if (!state.db) throw Error("The server holds no database store");
    return db::PostgresDb::from_pool(state.db->shared_pool());
}

// The summarising loop rewrites sentences and clears their vectors, so the endpoints rebuild
// them before they answer: the smart search must not lose the video meanwhile. A rebuild that
// fails answers 502 with success false and the reason under "error"; the summaries stay.
http::Response analyze_5w1h(http::RequestContext& ctx) {
    // Read outside the try, so a body that does not fit is not turned into the 500 below.
    const auto request = http::read_body<Analyze5W1HRequest>(ctx);
    agent::VideoSummarising done;
    try {
        std::shared_ptr<db::PostgresDb> store = request_store_over_pool(ctx.state());
        done = agent::summarise_video(*store, request.file_uuid, agent::SceneLoopPolicy::Log::analyze);
    } catch (const std::exception& e) {
        return http::text_response(500, outermost_message(e));
    }
    if (done.not_rebuilt) {
        // Built by hand because the response record has no error field; the ordered object keeps
        // the keys as inserted, in the same order as that record.
        nlohmann::ordered_json body;
        body["success"] = false;
        body["file_uuid"] = request.file_uuid;
        body["scenes_processed"] = done.counts.processed;
        body["scenes_total"] = done.counts.total;
        body["error"] = *done.not_rebuilt;
        return http::json_response(body, 502);
    }
    return http::json_response(
        Analyze5W1HResponse{true, request.file_uuid, done.counts.processed, done.counts.total});
}

http::Response batch_analyze_5w1h(http::RequestContext& ctx) {
    const auto request = http::read_body<BatchAnalyze5W1HRequest>(ctx);
    std::shared_ptr<db::PostgresDb> store;
    try {
        store = request_store_over_pool(ctx.state());
    } catch (const std::exception&) {
        // Without a store every video reads as one without scenes.
    }
    // A null pointer goes in when there is no store. The entries are matched to request.file_uuids
    // by index below, so the result must keep the order of that list and be no longer than it.
    const std::vector<agent::VideoSummarising> videos = agent::summarise_videos(store.get(), request.file_uuids);
    // A video whose sentence vectors could not be rebuilt makes the answer's success false,
    // and its entry carries the reason under "error".
    nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
    bool rebuilt = true;
    for (std::size_t i = 0; i < videos.size(); ++i) {
        const agent::SceneLoopCounts& counts = videos[i].counts;
        nlohmann::ordered_json job;
        job["file_uuid"] = request.file_uuids[i];
        // One processed scene is enough: 3 of 10 gives completed with "3/10 scenes processed",
        // while 0 processed gives no_cut_scenes whatever the total.
        job["status"] = counts.processed >= 1 ? "completed" : "no_cut_scenes";
        job["message"] = fmt::format("{}/{} scenes processed", counts.processed, counts.total);
        // A failed rebuild leaves status and message as they are, so an entry can be completed and
        // carry an error at once.
        if (videos[i].not_rebuilt) {
            job["error"] = *videos[i].not_rebuilt;
            rebuilt = false;
        }
        jobs.push_back(std::move(job));
    }
    nlohmann::ordered_json body;
    body["success"] = rebuilt;
    body["jobs"] = std::move(jobs);
    return http::json_response(body);
}

http::Response get_5w1h_status(http::RequestContext& ctx) {
    const server::AppState& state = ctx.state();
    std::vector<agent::VideoAgentStatus> statuses;
    try {
        // Thrown inside the try so that a missing store is answered like a failed query, through
        // the same client error text.
        if (!state.db) throw Error("The server holds no database store");
        statuses = agent::latest_statuses(*state.db);
    } catch (const std::exception& e) {
        // A public route: the answer never carries a failed connection's host, port or user.
        return http::text_response(500, server::logged_client_error_text("[5W1H] status", e));
    }
    nlohmann::ordered_json videos = nlohmann::ordered_json::array();
    // Taken by non-const reference so the texts can be moved out; statuses is not read again
    // afterwards.
    for (auto& status : statuses) {
        nlohmann::ordered_json entry;
        entry["uuid"] = std::move(status.file_uuid);
        entry["five_w1h_status"] = std::move(status.status);
        videos.push_back(std::move(entry));
    }
    nlohmann::ordered_json body;
    body["success"] = true;
    body["videos"] = std::move(videos);
    return http::json_response(body);
}

}  // namespace

http::RouteSet five_w1h_agent_routes() {
    return {
        http::post("/api/v1/agents/5w1h/analyze", analyze_5w1h),
        http::post("/api/v1/agents/5w1h/batch", batch_analyze_5w1h),
        http::get("/api/v1/agents/5w1h/status", get_5w1h_status),
    };
}

}  // namespace quorvane::api::routes::five_w1h_agent
