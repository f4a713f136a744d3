/*
 * Implements the chunk value: the texts its enums have in the store, its construction from frames
 * or from seconds, and copies with one field replaced. from_seconds converts its bounds and hands
 * over to create, so frame_count is derived in one place. Frames are the stored truth; times are
 * worked out from them on request.
 */
#include "core/chunk/types.hpp"

#include <utility>

namespace quorvane::core::chunk {

std::string_view as_str(ChunkType type) noexcept {
    switch (type) {
        case ChunkType::time_based: return "time";
        case ChunkType::sentence: return "sentence";
        case ChunkType::cut: return "cut";
        case ChunkType::trace: return "trace";
        case ChunkType::story: return "story";
        case ChunkType::visual: return "visual";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "time";
}

std::string_view as_str(ChunkRule rule) noexcept {
    switch (rule) {
        case ChunkRule::rule1: return "rule_1";
        case ChunkRule::rule2: return "rule_2";
    }
    return "rule_1";
}

Chunk Chunk::create(std::int32_t file_id, std::string uuid, std::string chunk_id,
                    ChunkType chunk_type, ChunkRule rule, std::int64_t start_frame,
                    std::int64_t end_frame, nlohmann::json content, double fps) {
    Chunk c;
    c.file_id = file_id;
    c.uuid = std::move(uuid);
    c.chunk_id = std::move(chunk_id);
    c.chunk_type = chunk_type;
    c.rule = rule;
    c.fps = fps;
    c.start_frame = start_frame;
    c.end_frame = end_frame;
    c.content = std::move(content);
    // Wrapping subtraction, then the low 32 bits: well defined for any pair of frames.
    std::uint64_t span = static_cast<std::uint64_t>(end_frame) - static_cast<std::uint64_t>(start_frame);
    // Start 10 and end 4 wrap to 2^64 - 6, whose low 32 bits read as -6. A span of 2^32 + 5 is cut
    // to 5.
    c.frame_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(span));
    return c;
}

// Each bound is converted on its own, and the frame count is the difference of the converted
// frames, not a conversion of the duration.
Chunk Chunk::from_seconds(std::int32_t file_id, std::string uuid, std::string chunk_id,
                          ChunkType chunk_type, ChunkRule rule, nlohmann::json content,
                          double start_seconds, double end_seconds, double fps) {
    return create(file_id, std::move(uuid), std::move(chunk_id), chunk_type, rule,
                  seconds_to_frames(start_seconds, fps), seconds_to_frames(end_seconds, fps),
                  std::move(content), fps);
}

// Computed on each call, so a later change of fps or of the frames shows at once.
FrameTime Chunk::start_time() const noexcept { return FrameTime::from_frames(start_frame, fps); }
FrameTime Chunk::end_time() const noexcept { return FrameTime::from_frames(end_frame, fps); }

// Moves out of the chunk it is called on. Returning a value, not a reference, keeps a chain on a
// temporary valid.
Chunk Chunk::with_metadata(nlohmann::json m) && {
    metadata = std::move(m);
    return std::move(*this);
}
// The copy is a temporary, so this picks the && overload instead of calling itself.
Chunk Chunk::with_metadata(nlohmann::json m) const& { return Chunk(*this).with_metadata(std::move(m)); }

Chunk Chunk::with_text_content(std::string text) && {
    text_content = std::move(text);
    return std::move(*this);
}
Chunk Chunk::with_text_content(std::string text) const& {
    return Chunk(*this).with_text_content(std::move(text));
}

// Leaves start_frame and end_frame alone, so the count may differ from the span.
Chunk Chunk::with_frame_count(std::int32_t count) && {
    frame_count = count;
    return std::move(*this);
}
Chunk Chunk::with_frame_count(std::int32_t count) const& { return Chunk(*this).with_frame_count(count); }

Chunk Chunk::with_pre_chunk_ids(std::vector<std::int32_t> ids) && {
    pre_chunk_ids = std::move(ids);
    return std::move(*this);
}
Chunk Chunk::with_pre_chunk_ids(std::vector<std::int32_t> ids) const& {
    return Chunk(*this).with_pre_chunk_ids(std::move(ids));
}

}  // namespace quorvane::core::chunk
