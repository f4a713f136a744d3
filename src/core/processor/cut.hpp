#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"

namespace quorvane::core::processor {

// One scene between two cuts, as the script numbers and times it. A plain record.
struct CutScene {
    std::uint32_t scene_number = 0;
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;
    double start_time = 0.0;
    double end_time = 0.0;

    bool operator==(const CutScene&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<CutScene>("CutScene", j::field("scene_number", &CutScene::scene_number),
                                   j::field("start_frame", &CutScene::start_frame),
                                   j::field("end_frame", &CutScene::end_frame),
                                   j::field("start_time", &CutScene::start_time),
                                   j::field("end_time", &CutScene::end_time));
    }
};

// The scene-cut result ({uuid}.cut.json). A plain record; the empty result is all zero.
struct CutResult {
    std::uint64_t frame_count = 0;
    double fps = 0.0;
    std::vector<CutScene> scenes;

    bool operator==(const CutResult&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<CutResult>("CutResult", j::field("frame_count", &CutResult::frame_count),
                                    j::field("fps", &CutResult::fps), j::field("scenes", &CutResult::scenes));
    }
};

// Runs cut_processor.py (label CUT, 3600 s) and reads its result; the empty result when the
// script is missing. Throws quorvane::Error: the runner's construction error unchanged,
// "Failed to run {:?}", "Failed to read CUT output", "Failed to parse CUT output".
CutResult process_cut(const std::string& video_path, const std::string& output_path,
                      const std::optional<std::string>& file_uuid, const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
