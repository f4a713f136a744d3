#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"

namespace quorvane::core::processor {

// One caption of one frame. A plain record.
struct FrameCaption {
    std::uint32_t index = 0;
    double timestamp = 0.0;
    std::string caption;
    std::string source;

    bool operator==(const FrameCaption&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<FrameCaption>("FrameCaption", j::field("index", &FrameCaption::index),
                                       j::field("timestamp", &FrameCaption::timestamp),
                                       j::field("caption", &FrameCaption::caption),
                                       j::field("source", &FrameCaption::source));
    }
};

// The counts the script reports for the whole video. A plain record.
struct CaptionSummary {
    double avg_caption_length = 0.0;
    std::uint64_t gpt4v_count = 0;
    std::uint64_t llava_count = 0;
    std::uint64_t metadata_count = 0;

    bool operator==(const CaptionSummary&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<CaptionSummary>("CaptionSummary",
                                         j::field("avg_caption_length", &CaptionSummary::avg_caption_length),
                                         j::field("gpt4v_count", &CaptionSummary::gpt4v_count),
                                         j::field("llava_count", &CaptionSummary::llava_count),
                                         j::field("metadata_count", &CaptionSummary::metadata_count));
    }
};

// The caption result ({uuid}.caption.json). A plain record; every field required.
struct CaptionResult {
    std::string video_path;
    std::uint64_t total_frames = 0;
    std::vector<FrameCaption> captions;
    CaptionSummary summary;

    bool operator==(const CaptionResult&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<CaptionResult>("CaptionResult", j::field("video_path", &CaptionResult::video_path),
                                        j::field("total_frames", &CaptionResult::total_frames),
                                        j::field("captions", &CaptionResult::captions),
                                        j::field("summary", &CaptionResult::summary));
    }
};

// Runs caption_processor.py (label CAPTION, 7200 s) and reads its result; when the script is
// missing, the empty result carrying `video_path`. Throws quorvane::Error: the runner's
// construction error unchanged, "Failed to run {:?}", "Failed to read CAPTION output",
// "Failed to parse CAPTION output".
CaptionResult process_caption(const std::string& video_path, const std::string& output_path,
                              const std::optional<std::string>& file_uuid,
                              const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
