#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chunk/types.hpp"
#include "core/json/record.hpp"

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// Questions about the visual chunks of one video: the rows of the chunk table whose chunk_type
// is "visual". One loader, four searches that filter the loaded list in memory, and one
// aggregate statement. No state and no HTTP knowledge; safe to call from any number of
// threads at once (each call borrows pooled connections for its statement only).
//
// Every search and the statistics read the chunk's own content: the "data" member under the
// store's {"rule", "data"} envelope, the stored value otherwise (core/db/chunk_content.hpp);
// the loaded chunks carry that content too. `visual_stats` is read as stored.
//
// JSON kinds used by the tests below: "a number" is any JSON number taken as a double; "an
// unsigned integer" is a JSON integer from 0 to 18446744073709551615 (3.0, -1 and "3" are
// not); "the content's metadata" is content -> "metadata" when content is an object.
//
// Errors: a failing statement (connection, pool time-out, SQL or conversion error) propagates
// unchanged as core::db::DatabaseError (or PoolTimeoutError), nothing logged and no partial
// list returned; a visual row with NULL in file_id, file_uuid, chunk_id, chunk_type, fps,
// start_frame, end_frame or content fails the whole load. Missing or mistyped JSON members
// never raise an error in the searches.
namespace quorvane::api::routes::visual_chunk_search {

// The largest unsigned 32-bit count: as a class_counts maximum it sets no upper bound.
inline constexpr std::uint32_t kNoUpperBound = 4294967295u;

// The filter of the plain search. JSON: required_classes and class_counts must be present
// (may be empty), the others may be absent or null; unknown members are ignored; the array
// form takes all six in order. Written with all six members in this order, absent values as
// null, class_counts sorted by class name, min_avg_confidence as its float widened to double.
struct VisualChunkSearchCriteria {
    std::optional<float> min_avg_confidence;
    std::optional<std::uint32_t> min_frames_with_objects;
    std::optional<std::uint32_t> min_unique_classes;
    std::vector<std::string> required_classes;
    // Class name -> (minimum, maximum). Sorted, so equal criteria always write alike.
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> class_counts;
    // (from, to) in seconds.
    std::optional<std::pair<double, double>> time_range;

    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkSearchCriteria;
        return j::record<T>("VisualChunkSearchCriteria", j::field("min_avg_confidence", &T::min_avg_confidence),
                            j::field("min_frames_with_objects", &T::min_frames_with_objects),
                            j::field("min_unique_classes", &T::min_unique_classes),
                            j::field("required_classes", &T::required_classes),
                            j::field("class_counts", &T::class_counts), j::field("time_range", &T::time_range));
    }
};

// The six statistics: total_chunks and total_objects (integers), avg_confidence,
// min_confidence, max_confidence and avg_density (doubles, 0.0 when no chunk has the member).
using VisualChunkStatistics = std::map<std::string, nlohmann::json>;

// Every visual chunk of the video in start-frame order (ties as the database returns them):
// chunk_type visual, rule rule2, frame_count end - start (low 32 bits), content the chunk's own
// content, empty id lists, no parent.
std::vector<core::chunk::Chunk> get_visual_chunks_by_uuid(const core::db::PostgresDb& db,
                                                          std::string_view file_uuid);

// The loaded chunks that pass all six tests, in load order (an absent criterion, an empty
// list or an empty map passes):
//   min_avg_confidence:      metadata.avg_confidence (a number) below the widened minimum drops;
//   min_frames_with_objects: visual_stats.frames_with_objects (an unsigned integer) below drops;
//   min_unique_classes:      metadata.unique_classes (an array) shorter drops;
//   required_classes:        content.keyframe_objects (an array) naming no element's string
//                            class_name equal to some required class drops; no array passes;
//   class_counts:            per (class, min, max) on metadata.object_counts: an unsigned count
//                            below a min > 0, or above a max other than kNoUpperBound, drops;
//                            a count of another kind is not compared; a missing class (or
//                            object_counts missing or not an object) drops when min > 0;
//                            content without metadata passes;
//   time_range:              start_frame / fps below `from`, or not end_frame / fps <= `to`,
//                            drops.
// Any other member missing or of another kind passes.
std::vector<core::chunk::Chunk> search_visual_chunks(const core::db::PostgresDb& db,
                                                     std::string_view file_uuid,
                                                     VisualChunkSearchCriteria criteria);

// One aggregate statement over the video's visual rows; see VisualChunkStatistics. A member
// missing or JSON null adds nothing; a numeric string counts like the number; a member that
// does not convert (an object_count of 2.5, an avg_confidence of true) fails the statement.
VisualChunkStatistics get_visual_chunk_statistics(const core::db::PostgresDb& db,
                                                  std::string_view file_uuid);

// Chunks whose content.keyframe_objects has an element with the string class_name
// `object_class`, and, when visual_stats holds an unsigned integer count under a member named
// like the class, whose count lies within the given bounds.
std::vector<core::chunk::Chunk> search_visual_chunks_by_class(const core::db::PostgresDb& db,
                                                              std::string_view file_uuid,
                                                              const std::string& object_class,
                                                              std::optional<std::uint32_t> min_count,
                                                              std::optional<std::uint32_t> max_count);

// Chunks whose metadata.spatial_density is a number within [min_density, max_density] (both
// widened to double; no maximum when absent). A chunk without the number is dropped.
std::vector<core::chunk::Chunk> search_visual_chunks_by_density(const core::db::PostgresDb& db,
                                                                std::string_view file_uuid,
                                                                float min_density,
                                                                std::optional<float> max_density);

// Chunks whose visual_stats.object_counts holds, for every (class, minimum), an unsigned
// integer count not below the minimum; a chunk without the count is dropped even for a
// minimum of 0. An empty list keeps every chunk.
std::vector<core::chunk::Chunk> search_visual_chunks_by_combination(
    const core::db::PostgresDb& db, std::string_view file_uuid,
    const std::vector<std::pair<std::string, std::uint32_t>>& combination);

}  // namespace quorvane::api::routes::visual_chunk_search
