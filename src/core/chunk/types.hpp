#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/time.hpp"

// The chunk model: one span of one video in frames at a frame rate, with its kind, the rule
// that made it, its text and its JSON payloads.
//
// JSON form: an object with all seventeen fields in declaration order, read and written through
// core/json/record.hpp:
//     Chunk c = json::from_string<Chunk>(text);   // throws json::ReadError
//     nlohmann::ordered_json v = json::to_value(c);
//     std::string text = json::to_pretty_string(c);
// chunk_type and rule use their JSON texts there ("time_based", "rule1"); as_str gives the
// store texts ("time", "rule_1").
namespace quorvane::core::chunk {

enum class ChunkType { time_based, sentence, cut, trace, story, visual };
enum class ChunkRule { rule1, rule2 };

// Store texts: "time", "sentence", "cut", "trace", "story", "visual".
std::string_view as_str(ChunkType type) noexcept;
// Store texts: "rule_1", "rule_2".
std::string_view as_str(ChunkRule rule) noexcept;

inline constexpr json::EnumTexts<ChunkType, 6> kChunkTypeJsonTexts{
    "ChunkType",
    {{{ChunkType::time_based, "time_based"},
      {ChunkType::sentence, "sentence"},
      {ChunkType::cut, "cut"},
      {ChunkType::trace, "trace"},
      {ChunkType::story, "story"},
      {ChunkType::visual, "visual"}}}};

inline constexpr json::EnumTexts<ChunkRule, 2> kChunkRuleJsonTexts{
    "ChunkRule", {{{ChunkRule::rule1, "rule1"}, {ChunkRule::rule2, "rule2"}}}};

// A plain value that owns all its texts, lists and JSON values. No invariant is enforced:
// end_frame may precede start_frame, fps may be zero, frame_count need not match the span.
struct Chunk {
    std::int32_t file_id = 0;
    std::string uuid;
    std::string chunk_id;
    ChunkType chunk_type = ChunkType::time_based;
    ChunkRule rule = ChunkRule::rule1;
    double fps = 0.0;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    std::optional<std::string> text_content;
    nlohmann::json content;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> vector_id;
    std::int32_t frame_count = 0;
    std::vector<std::int32_t> pre_chunk_ids;
    std::optional<std::string> parent_chunk_id;
    std::vector<std::string> child_chunk_ids;
    std::optional<nlohmann::json> visual_stats;

    // A chunk holding these values, frame_count = end_frame − start_frame (in 64 bits, keeping
    // the low 32), the optional fields empty and the lists empty. Checks nothing.
    static Chunk create(std::int32_t file_id, std::string uuid, std::string chunk_id,
                        ChunkType chunk_type, ChunkRule rule, std::int64_t start_frame,
                        std::int64_t end_frame, nlohmann::json content, double fps);

    // As create, with each time converted by seconds_to_frames at `fps` as given (a frame rate
    // of 0 gives frames 0; no replacement rate applies here).
    static Chunk from_seconds(std::int32_t file_id, std::string uuid, std::string chunk_id,
                              ChunkType chunk_type, ChunkRule rule, nlohmann::json content,
                              double start_seconds, double end_seconds, double fps);

    // start_frame and end_frame at fps, by FrameTime::from_frames (so a rate that is not a
    // positive finite number counts as 30 here).
    FrameTime start_time() const noexcept;
    FrameTime end_time() const noexcept;

    // Builders: the chunk with one field replaced.
    Chunk with_metadata(nlohmann::json metadata) &&;
    Chunk with_metadata(nlohmann::json metadata) const&;
    Chunk with_text_content(std::string text) &&;
    Chunk with_text_content(std::string text) const&;
    Chunk with_frame_count(std::int32_t frame_count) &&;
    Chunk with_frame_count(std::int32_t frame_count) const&;
    Chunk with_pre_chunk_ids(std::vector<std::int32_t> ids) &&;
    Chunk with_pre_chunk_ids(std::vector<std::int32_t> ids) const&;

    bool operator==(const Chunk&) const = default;

    static auto json_record() {
        namespace j = json;
        return j::record<Chunk>(
            "Chunk", j::field("file_id", &Chunk::file_id), j::field("uuid", &Chunk::uuid),
            j::field("chunk_id", &Chunk::chunk_id), j::field("chunk_type", &Chunk::chunk_type),
            j::field("rule", &Chunk::rule), j::field("fps", &Chunk::fps),
            j::field("start_frame", &Chunk::start_frame), j::field("end_frame", &Chunk::end_frame),
            j::field("text_content", &Chunk::text_content), j::field("content", &Chunk::content),
            j::field("metadata", &Chunk::metadata), j::field("vector_id", &Chunk::vector_id),
            j::field("frame_count", &Chunk::frame_count),
            j::field("pre_chunk_ids", &Chunk::pre_chunk_ids),
            j::field("parent_chunk_id", &Chunk::parent_chunk_id),
            j::field("child_chunk_ids", &Chunk::child_chunk_ids),
            j::field("visual_stats", &Chunk::visual_stats));
    }
};

}  // namespace quorvane::core::chunk

template <>
struct quorvane::core::json::Codec<quorvane::core::chunk::ChunkType>
    : TextEnumCodec<quorvane::core::chunk::ChunkType, quorvane::core::chunk::kChunkTypeJsonTexts> {};
template <>
struct quorvane::core::json::Codec<quorvane::core::chunk::ChunkRule>
    : TextEnumCodec<quorvane::core::chunk::ChunkRule, quorvane::core::chunk::kChunkRuleJsonTexts> {};
