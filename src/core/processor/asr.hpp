#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"

namespace quorvane::core::processor {

// One transcribed span of the sound track. A plain record.
struct AsrSegment {
    double start = 0.0;  // seconds from the start of the video
    double end = 0.0;
    std::string text;

    bool operator==(const AsrSegment&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<AsrSegment>("AsrSegment", j::field("start", &AsrSegment::start),
                                     j::field("end", &AsrSegment::end), j::field("text", &AsrSegment::text));
    }
};

// The speech recognition result ({uuid}.asr.json). A plain record.
struct AsrResult {
    std::optional<std::string> language;
    std::optional<double> language_probability;
    std::vector<AsrSegment> segments;

    bool operator==(const AsrResult&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<AsrResult>("AsrResult", j::field("language", &AsrResult::language),
                                    j::field("language_probability", &AsrResult::language_probability),
                                    j::field("segments", &AsrResult::segments));
    }
};

// Runs asr_processor.py (label ASR, no time-out) and reads its result. There is no empty
// result: a missing script fails the run. Throws quorvane::Error: the runner's construction
// error unchanged, "Failed to run {:?}", "Failed to read ASR output", "Failed to parse ASR
// output". Blocks until the script ends.
AsrResult process_asr(const std::string& video_path, const std::string& output_path,
                      const std::optional<std::string>& file_uuid, const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
