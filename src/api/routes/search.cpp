/*
 * Answers a text query with passages from one video. The query becomes a vector, the store returns
 * one page of scenes for it, and the children of those scenes become the results, each carrying
 * its scene's similarity. derive_window settles all paging figures before any model or database
 * call. Each step needs the result of the one before, and has its own try block so that a failure
 * is logged under that step's name and ends the request.
 */
#include "api/routes/search.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"
#include "api/server/error_reply.hpp"
#include "api/server/model_input.hpp"
#include "api/server/saturating.hpp"
#include "core/db/postgres_db.hpp"
#include "core/embedding.hpp"
#include "core/error.hpp"

namespace quorvane::api::routes::search {

namespace db = core::db;

namespace {

// Stands for a limit that was not given: taking the minimum with it changes nothing.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDefaultPageSize = 5;
// Multiplied by the page size, this caps the whole answer, not each scene. A scene with ten
// children may place all ten, at the expense of scenes ranked lower.
constexpr std::uint64_t kResultsPerScene = 5;
constexpr std::int64_t kChildrenPerScene = 10;

// A row limit or offset as the statement takes it (a bigint).
std::int64_t as_bigint(std::uint64_t value) {
    // A value above 2^63 - 1 would turn negative in the cast. A saturated offset of 2^64 - 1
    // therefore becomes 2^63 - 1.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The answer carries the failure's own text as a client may see it (server::client_error_text);
// the log line keeps the whole text, which for a failed connection names host, port and user.
http::Response logged_500_reply(const char* log_format, const std::exception& e) {
    // The format arrives as a parameter, so it is checked only when run; callers pass a text with
    // a single placeholder.
    spdlog::error(fmt::runtime(log_format), e.what());
    return server::json_error_reply(500, server::client_error_text(e));
}

bool ranked(const SearchResult& r) { return r.similarity && !std::isnan(*r.similarity); }

// Each scene's child_chunks rows when the table holds any for it, else its sentences; by
// parent id, then start time.
std::vector<db::ChildChunkResult> children_of(const db::PostgresDb& store, const std::vector<std::int32_t>& scene_ids) {
    std::vector<db::ChildChunkResult> children = store.get_children_for_parents(scene_ids, kChildrenPerScene);
    // Scenes that got at least one child chunk. The others are asked for sentences, so no scene
    // mixes rows of both kinds.
    std::unordered_set<std::int32_t> served;
    for (const auto& c : children) served.insert(c.parent_id);
    std::vector<std::int32_t> rest;
    for (std::int32_t id : scene_ids) {
        if (!served.contains(id)) rest.push_back(id);
    }
    if (!rest.empty()) {
        auto sentences = store.get_sentence_children_for_parents(rest, kChildrenPerScene);
        children.insert(children.end(), std::make_move_iterator(sentences.begin()),
                        std::make_move_iterator(sentences.end()));
        // The sentences were appended behind the child chunks, so the parent order must be
        // restored: parents 7, 7 followed by 3, 9 become 3, 7, 7, 9. Stability keeps the order
        // within each parent.
        std::stable_sort(children.begin(), children.end(),
                         [](const auto& a, const auto& b) { return a.parent_id < b.parent_id; });
    }
    return children;
}

}  // namespace

SmartSearchWindow derive_window(const SmartSearchRequest& request) {
    SmartSearchWindow w;
    w.page = std::max<std::uint64_t>(request.page.value_or(1), 1);
    if (request.page_size) {
        w.page_size = *request.page_size;
    } else if (request.limit && !request.page) {
        // A limit sets the page size only when no page is named. A limit of 3 alone gives page
        // size 3, but page 2 with limit 3 keeps page size 5, reads 3 scenes from offset 5 and
        // returns at most 3 results.
        w.page_size = *request.limit;
    } else {
        w.page_size = kDefaultPageSize;
    }
    w.page_size = std::max<std::uint64_t>(w.page_size, 1);
    w.limit = request.limit.value_or(kMax);
    w.scene_count = std::min(w.limit, w.page_size);
    // The page is at least 1 here, so the subtraction cannot wrap. Page 3 of size 10 starts at
    // scene 20.
    w.scene_offset = server::saturating_mul(w.page - 1, w.page_size);
    w.result_cap = std::min(w.limit, server::saturating_mul(kResultsPerScene, w.page_size));
    return w;
}

void sort_by_similarity(std::vector<SearchResult>& results) {
    // Unranked results (null or NaN) are never compared by value, so the order stays strict
    // and weak.
    std::stable_sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
        // Two unranked results fall out as equal, which the sort needs: 0.4, null, 0.9, NaN
        // becomes 0.9, 0.4, null, NaN.
        if (!ranked(a)) return false;
        if (!ranked(b)) return true;
        return *a.similarity > *b.similarity;
    });
}

http::Response smart_search(http::RequestContext& ctx) {
    const auto request = http::read_body<SmartSearchRequest>(ctx);
    if (auto too_long = server::too_long_for_model("query", request.query)) {
        return server::json_error_reply(400, *too_long);
    }
    const server::AppState& state = ctx.state();
    const SmartSearchWindow window = derive_window(request);

    std::vector<float> query_vector;
    try {
        const core::embedding::Embedder embedder(core::embedding::kMainEmbeddingModel);
        query_vector = embedder.embed_query(request.query);
    } catch (const std::exception& e) {
        return logged_500_reply("Embedding failed: {}", e);
    }

    std::vector<db::SemanticSearchResult> scenes;
    try {
        // Thrown inside the try so that an absent store is logged and answered like a failed
        // search. The later use of the store for the children relies on this check.
        if (!state.db) throw Error("The server holds no database store");
        scenes = state.db->search_scenes_by_sentences(request.uuid, query_vector, as_bigint(window.scene_count),
                                                      as_bigint(window.scene_offset));
    } catch (const std::exception& e) {
        return logged_500_reply("DB search failed: {}", e);
    }

    SmartSearchResponse response;
    response.query = request.query;
    response.page = window.page;
    response.page_size = window.page_size;
    if (scenes.empty()) {
        response.strategy = "semantic_vector_search";
        return http::json_response(response);
    }

    std::vector<std::int32_t> scene_ids;
    scene_ids.reserve(scenes.size());
    for (const auto& s : scenes) scene_ids.push_back(s.id);
    std::vector<db::ChildChunkResult> children;
    try {
        children = children_of(*state.db, scene_ids);
    } catch (const std::exception& e) {
        return logged_500_reply("Fetching children failed: {}", e);
    }

    // The map points into scenes, which must not be changed while the results are built.
    std::unordered_map<std::int32_t, const db::SemanticSearchResult*> by_id;
    for (const auto& s : scenes) by_id.emplace(s.id, &s);
    response.results.reserve(children.size());
    for (auto& c : children) {
        SearchResult r;
        r.id = c.id;
        r.parent_id = c.parent_id;
        r.start_frame = c.start_frame;
        r.end_frame = c.end_frame;
        r.fps = c.fps;
        r.start_time = c.start_time;
        r.end_time = c.end_time;
        r.raw_text = std::move(c.raw_text);
        // The scene's texts are copied, not moved, because several children can share one scene. A
        // child whose scene is not found keeps these fields null and sorts last.
        if (auto it = by_id.find(c.parent_id); it != by_id.end()) {
            r.scene_order = it->second->scene_order;
            r.summary = it->second->summary;
            r.metadata = it->second->metadata;
            r.similarity = it->second->similarity;
        }
        response.results.push_back(std::move(r));
    }
    // The children arrive by parent id, not by rank. Those of one scene share its similarity, so
    // the stable sort moves them as a block in their existing order.
    sort_by_similarity(response.results);
    // Cut only after sorting, so the lowest ranked go. With page size 5 and no limit, 50 children
    // shrink to 25.
    if (response.results.size() > window.result_cap) response.results.resize(window.result_cap);
    response.strategy = "drill_down_semantic_search";
    return http::json_response(response);
}

http::RouteSet search_routes() {
    return {
        http::post("/api/v1/search/smart", smart_search),
    };
}

}  // namespace quorvane::api::routes::search
