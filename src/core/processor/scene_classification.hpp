#pragma once

// Scene classification: the scene script's result file (SceneClassificationResult and its
// nested records), the adapter that runs the script with the scene model, and reading a scene
// result file that already exists.
//
// JSON forms through core/json/record.hpp, read and written with every key in declaration
// order and an absent scene_type_zh written as null:
//     auto result = json::from_string<SceneClassificationResult>(text);  // json::ReadError
//     nlohmann::ordered_json v = json::to_value(result);  // confidence widened to f64
//
// The records are plain values (copies share nothing; reading one from several threads is
// safe, changing it is not). The adapter keeps no state: any number of calls may run at once,
// each blocking its calling thread until its script has ended.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/confidence.hpp"

namespace quorvane::core::processor {

// One ranked category with its score. A plain value.
struct ScenePrediction {
    std::string scene_type;
    Confidence confidence;

    bool operator==(const ScenePrediction&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<ScenePrediction>("ScenePrediction",
                                          j::field("scene_type", &ScenePrediction::scene_type),
                                          j::field("confidence", &ScenePrediction::confidence));
    }
};

// One classified stretch of the video (times in seconds from the start), taken as written.
// A plain value.
struct SceneSegment {
    double start_time = 0.0;
    double end_time = 0.0;
    std::string scene_type;
    std::optional<std::string> scene_type_zh;
    Confidence confidence;
    std::vector<ScenePrediction> top_5;

    bool operator==(const SceneSegment&) const = default;

    static auto json_record() {
        namespace j = core::json;
        using S = SceneSegment;
        return j::record<S>("SceneSegment", j::field("start_time", &S::start_time),
                            j::field("end_time", &S::end_time), j::field("scene_type", &S::scene_type),
                            j::field("scene_type_zh", &S::scene_type_zh),
                            j::field("confidence", &S::confidence), j::field("top_5", &S::top_5));
    }
};

// The scene result file: the script's frame count and rate and the classified segments in the
// script's order. A plain value.
struct SceneClassificationResult {
    std::uint64_t frame_count = 0;
    double fps = 0.0;
    std::vector<SceneSegment> scenes;

    // The empty result: frame_count 0, fps 0.0, no scenes.
    static SceneClassificationResult default_result() { return {}; }

    bool operator==(const SceneClassificationResult&) const = default;

    static auto json_record() {
        namespace j = core::json;
        using R = SceneClassificationResult;
        return j::record<R>("SceneClassificationResult", j::field("frame_count", &R::frame_count),
                            j::field("fps", &R::fps), j::field("scenes", &R::scenes));
    }
};

// The scene model under a project root: models/resnet18_places365.mlpackage. The system's
// scene model is the one under the project root fixed at build time.
std::filesystem::path scene_model_path(
    const std::filesystem::path& project_root = PythonExecutor::default_project_root());

// Runs scene_classifier.py (label SCENE, 7200 s) on the video and returns the result file at
// `output_path` as read; the empty result when the script is missing. The script gets "--model"
// and the scene model path (under the options' project root) when something exists there,
// looked for afresh on every call. Throws quorvane::Error: the runner's construction error
// unchanged, "Failed to run {:?}", "Failed to read scene classification output" (also for text
// that is not UTF-8), "Failed to parse scene classification output".
SceneClassificationResult process_scene_classification(const std::string& video_path,
                                                       const std::string& output_path,
                                                       const std::optional<std::string>& file_uuid,
                                                       const AdapterOptions& options = {});

// Reads an existing scene result file; starts no process and changes no file. Logs "[SCENE]
// Loaded {} scenes from {}". Throws quorvane::Error with the context "Failed to read scene
// JSON file" when the file cannot be read or is not UTF-8, and "Failed to parse scene JSON"
// (over the reader's positioned message) when it is not a scene result.
SceneClassificationResult load_scene_from_file(const std::filesystem::path& path);

}  // namespace quorvane::core::processor
