#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http/router.hpp"
#include "core/json/record.hpp"

// The smart search: the scenes of one video closest in meaning to a text query, answered as the
// child chunks of those scenes, best scene first. Public and read-only.
//
// The query is embedded with the model that writes the sentence vectors (chunk.embedding), so
// query and stored vectors are comparable. A scene is ranked by its own embedding when set,
// else by the best of its embedded sentences; its children are its child_chunks rows when that
// table holds any for it, else its sentences. Every request makes its own embedding client and
// uses the store held in AppState; nothing is kept between requests.
namespace quorvane::api::routes::search {

struct SmartSearchRequest {
    std::string uuid;
    std::string query;
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> page_size;
    std::optional<std::uint64_t> limit;

    static auto json_record() {
        namespace j = core::json;
        using T = SmartSearchRequest;
        return j::record<T>("SmartSearchRequest", j::field("uuid", &T::uuid), j::field("query", &T::query),
                            j::field("page", &T::page), j::field("page_size", &T::page_size),
                            j::field("limit", &T::limit));
    }
};

// The values derived from one request.
struct SmartSearchWindow {
    std::uint64_t page = 1;          // at least 1
    std::uint64_t page_size = 5;     // at least 1
    std::uint64_t limit = 0;         // the largest 64-bit value when not given
    std::uint64_t scene_count = 0;   // min(limit, page_size)
    std::uint64_t scene_offset = 0;  // (page - 1) x page_size, saturating
    std::uint64_t result_cap = 0;    // min(limit, 5 x page_size), saturating
};
SmartSearchWindow derive_window(const SmartSearchRequest& request);

// One hit: a child chunk with facts of its scene. Members in wire order.
struct SearchResult {
    std::int32_t id = 0;
    std::int32_t parent_id = 0;
    std::optional<std::int32_t> scene_order;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double fps = 0.0;
    double start_time = 0.0;
    double end_time = 0.0;
    std::optional<std::string> raw_text;
    std::optional<std::string> summary;
    std::optional<nlohmann::json> metadata;
    std::optional<double> similarity;

    static auto json_record() {
        namespace j = core::json;
        using T = SearchResult;
        return j::record<T>("SearchResult", j::field("id", &T::id), j::field("parent_id", &T::parent_id),
                            j::field("scene_order", &T::scene_order), j::field("start_frame", &T::start_frame),
                            j::field("end_frame", &T::end_frame), j::field("fps", &T::fps),
                            j::field("start_time", &T::start_time), j::field("end_time", &T::end_time),
                            j::field("raw_text", &T::raw_text), j::field("summary", &T::summary),
                            j::field("metadata", &T::metadata), j::field("similarity", &T::similarity));
    }
};

struct SmartSearchResponse {
    std::string query;
    std::vector<SearchResult> results;
    std::uint64_t page = 1;
    std::uint64_t page_size = 5;
    std::string strategy;  // "drill_down_semantic_search", or "semantic_vector_search" without scenes

    static auto json_record() {
        namespace j = core::json;
        using T = SmartSearchResponse;
        return j::record<T>("SmartSearchResponse", j::field("query", &T::query), j::field("results", &T::results),
                            j::field("page", &T::page), j::field("page_size", &T::page_size),
                            j::field("strategy", &T::strategy));
    }
};

// Sorts by similarity, highest first, stably: results without a similarity, or with NaN, come
// after all others, and equal similarities keep their order.
void sort_by_similarity(std::vector<SearchResult>& results);

// POST /api/v1/search/smart. The body is read as SmartSearchRequest (415, 400, 422 with the
// body reader's texts); a query longer than the model text cap (server::too_long_for_model)
// answers 400 {"error": text naming the cap} before any model call.
// Answers 200 with a SmartSearchResponse, or 500 {"error": message}, where message is the
// failure's own top-level text as server::client_error_text gives it (never a failed
// connection's host, port or user). The failure is logged at error level with its whole text
// and the step that failed: embedding the query, the scene search (also a vector length that
// differs from the stored vectors', with the database's message), or reading the children.
http::Response smart_search(http::RequestContext& ctx);

// The route above, public.
http::RouteSet search_routes();

}  // namespace quorvane::api::routes::search
