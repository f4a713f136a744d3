#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/json_value.hpp"

namespace quorvane::core::processor {

// The counts the story script reports; never recomputed from the lists. A plain record.
struct StoryStats {
    std::uint64_t total_child_chunks = 0;
    std::uint64_t total_parent_chunks = 0;
    std::uint64_t asr_children = 0;
    std::uint64_t cut_children = 0;

    bool operator==(const StoryStats&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<StoryStats>("StoryStats", j::field("total_child_chunks", &StoryStats::total_child_chunks),
                                     j::field("total_parent_chunks", &StoryStats::total_parent_chunks),
                                     j::field("asr_children", &StoryStats::asr_children),
                                     j::field("cut_children", &StoryStats::cut_children));
    }
};

// A chunk of the lower level; its text may be absent. Links are kept, never followed.
struct StoryChildChunk {
    std::string chunk_id;
    std::string chunk_type;
    std::string source;
    double start_time = 0.0;
    double end_time = 0.0;
    std::optional<std::string> text_content;
    nlohmann::ordered_json content;  // any value, key order kept
    std::vector<std::string> child_chunk_ids;
    std::optional<std::string> parent_chunk_id;

    bool operator==(const StoryChildChunk&) const = default;
    static auto json_record() {
        namespace j = core::json;
        using C = StoryChildChunk;
        return j::record<C>("StoryChildChunk", j::field("chunk_id", &C::chunk_id),
                            j::field("chunk_type", &C::chunk_type), j::field("source", &C::source),
                            j::field("start_time", &C::start_time), j::field("end_time", &C::end_time),
                            j::field("text_content", &C::text_content), j::field("content", &C::content),
                            j::field("child_chunk_ids", &C::child_chunk_ids),
                            j::field("parent_chunk_id", &C::parent_chunk_id));
    }
};

// A chunk of the upper level, grouping child chunks; its text is required.
struct StoryParentChunk {
    std::string chunk_id;
    std::string chunk_type;
    std::string source;
    double start_time = 0.0;
    double end_time = 0.0;
    std::string text_content;
    nlohmann::ordered_json content;
    std::vector<std::string> child_chunk_ids;
    std::optional<std::string> parent_chunk_id;

    bool operator==(const StoryParentChunk&) const = default;
    static auto json_record() {
        namespace j = core::json;
        using C = StoryParentChunk;
        return j::record<C>("StoryParentChunk", j::field("chunk_id", &C::chunk_id),
                            j::field("chunk_type", &C::chunk_type), j::field("source", &C::source),
                            j::field("start_time", &C::start_time), j::field("end_time", &C::end_time),
                            j::field("text_content", &C::text_content), j::field("content", &C::content),
                            j::field("child_chunk_ids", &C::child_chunk_ids),
                            j::field("parent_chunk_id", &C::parent_chunk_id));
    }
};

// The story result ({uuid}.story.json). A plain record.
struct StoryResult {
    std::vector<StoryChildChunk> child_chunks;
    std::vector<StoryParentChunk> parent_chunks;
    StoryStats stats;
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();  // any value, key order kept
    std::uint64_t parent_chunk_size = 5;

    bool operator==(const StoryResult&) const = default;
    static auto json_record() {
        namespace j = core::json;
        using R = StoryResult;
        return j::record<R>("StoryResult", j::field("child_chunks", &R::child_chunks),
                            j::field("parent_chunks", &R::parent_chunks), j::field("stats", &R::stats),
                            j::field("metadata", &R::metadata),
                            j::field("parent_chunk_size", &R::parent_chunk_size));
    }
};

// Runs story_processor.py (label STORY, 3600 s) and reads its result; the empty result (no
// chunks, zero counts, metadata {}, parent_chunk_size 5) when the script is missing. Throws
// quorvane::Error: the runner's construction error unchanged, "Failed to run {:?}",
// "Failed to read STORY output", "Failed to parse STORY output".
StoryResult process_story(const std::string& video_path, const std::string& output_path,
                          const std::optional<std::string>& file_uuid, const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
