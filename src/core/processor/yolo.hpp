#pragma once

// Object detection: the detector script's own result file (YoloPythonResult), the converted
// result (YoloResult) and the adapter that runs the script and converts its file.
//
// JSON forms through core/json/record.hpp: the script's records are only read; the converted
// records are read and written with every key in declaration order:
//     auto script = json::from_string<YoloPythonResult>(text);   // throws json::ReadError
//     YoloResult result = script.to_yolo_result();
//     std::string pretty = json::to_pretty_string(result);
//     nlohmann::ordered_json v = json::to_value(result);          // confidence widened to f64
//
// The records are plain values (copies share nothing; reading one from several threads is
// safe, changing it is not). The adapter keeps no state: any number of calls may run at once,
// each blocking its calling thread until its script has ended.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/confidence.hpp"

namespace quorvane::core::processor {

// One object of a converted frame. A plain value.
struct YoloObject {
    std::string class_name;
    std::uint32_t class_id = 0;  // 0 also stands for a detection that had no class number
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Confidence confidence;

    bool operator==(const YoloObject&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<YoloObject>(
            "YoloObject", j::field("class_name", &YoloObject::class_name),
            j::field("class_id", &YoloObject::class_id), j::field("x", &YoloObject::x),
            j::field("y", &YoloObject::y), j::field("width", &YoloObject::width),
            j::field("height", &YoloObject::height), j::field("confidence", &YoloObject::confidence));
    }
};

// One converted frame with its objects in the detector's order. A plain value; a copy owns
// copies of all its objects.
struct YoloFrame {
    std::uint64_t frame = 0;
    double timestamp = 0.0;  // seconds
    std::vector<YoloObject> objects;

    bool operator==(const YoloFrame&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<YoloFrame>("YoloFrame", j::field("frame", &YoloFrame::frame),
                                    j::field("timestamp", &YoloFrame::timestamp),
                                    j::field("objects", &YoloFrame::objects));
    }
};

// The object-detection result: the listed frames in ascending order of their map keys.
// frame_count is the number of frames listed (not the video's frame count); when a YoloResult
// is read it is taken as written. A plain value.
struct YoloResult {
    std::uint64_t frame_count = 0;
    double fps = 0.0;
    std::vector<YoloFrame> frames;

    bool operator==(const YoloResult&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<YoloResult>("YoloResult", j::field("frame_count", &YoloResult::frame_count),
                                     j::field("fps", &YoloResult::fps),
                                     j::field("frames", &YoloResult::frames));
    }
};

// The script's run facts. Only fps is used; the others are checked for presence and type and
// then dropped.
struct YoloPythonMetadata {
    std::string video_path;
    double fps = 0.0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t total_frames = 0;
    double total_duration = 0.0;
    std::string processed_at;
    std::int32_t auto_save_interval = 0;
    std::int32_t auto_save_frames = 0;
    std::string status;
    std::string last_saved_at;
    std::int64_t last_saved_frame = 0;
    std::optional<std::string> completed_at;
    std::optional<double> processing_time;
    std::optional<std::int64_t> total_detections;
    std::optional<std::int32_t> auto_save_count;

    static auto json_record() {
        namespace j = core::json;
        using M = YoloPythonMetadata;
        return j::record<M>(
            "YoloPythonMetadata", j::field("video_path", &M::video_path), j::field("fps", &M::fps),
            j::field("width", &M::width), j::field("height", &M::height),
            j::field("total_frames", &M::total_frames), j::field("total_duration", &M::total_duration),
            j::field("processed_at", &M::processed_at),
            j::field("auto_save_interval", &M::auto_save_interval),
            j::field("auto_save_frames", &M::auto_save_frames), j::field("status", &M::status),
            j::field("last_saved_at", &M::last_saved_at),
            j::field("last_saved_frame", &M::last_saved_frame),
            j::field("completed_at", &M::completed_at),
            j::field("processing_time", &M::processing_time),
            j::field("total_detections", &M::total_detections),
            j::field("auto_save_count", &M::auto_save_count));
    }
};

// One detection as the script writes it: the box as two corners plus its extent.
struct YoloPythonDetection {
    std::string class_name;
    Confidence confidence;
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<std::uint32_t> class_id;

    static auto json_record() {
        namespace j = core::json;
        using D = YoloPythonDetection;
        return j::record<D>("YoloPythonDetection", j::field("class_name", &D::class_name),
                            j::field("confidence", &D::confidence), j::field("x1", &D::x1),
                            j::field("y1", &D::y1), j::field("x2", &D::x2), j::field("y2", &D::y2),
                            j::field("width", &D::width), j::field("height", &D::height),
                            j::field("class_id", &D::class_id));
    }
};

// One frame as the script writes it.
struct YoloPythonFrame {
    std::uint64_t frame_number = 0;
    double time_seconds = 0.0;
    std::string time_formatted;
    std::vector<YoloPythonDetection> detections;

    static auto json_record() {
        namespace j = core::json;
        using F = YoloPythonFrame;
        return j::record<F>("YoloPythonFrame", j::field("frame_number", &F::frame_number),
                            j::field("time_seconds", &F::time_seconds),
                            j::field("time_formatted", &F::time_formatted),
                            j::field("detections", &F::detections));
    }
};

// The whole result file as the detector script writes it: run facts and a map of frames keyed
// by frame-number text (a key given twice keeps its last frame). Only read, never written.
struct YoloPythonResult {
    YoloPythonMetadata metadata;
    std::map<std::string, YoloPythonFrame> frames;

    // The converted result: one frame per map entry, ordered by the key read as a decimal
    // unsigned 64-bit number (a key that is not one counts as 0; equal numbers keep the map's
    // order), each frame's number taken from its record; boxes from x1/y1 truncated toward zero
    // and clamped to the 32-bit range; a missing class_id as 0; fps from the metadata. Never
    // fails.
    YoloResult to_yolo_result() const;

    static auto json_record() {
        namespace j = core::json;
        return j::record<YoloPythonResult>("YoloPythonResult",
                                           j::field("metadata", &YoloPythonResult::metadata),
                                           j::field("frames", &YoloPythonResult::frames));
    }
};

// The number a frame-map key stands for: decimal digits only, after at most one leading '+',
// leading zeros allowed, at most 18446744073709551615. Any other key gives 0.
std::uint64_t frame_key_number(std::string_view key) noexcept;

// `v` truncated toward zero; beyond the 32-bit range the nearest end of it; NaN gives 0.
std::int32_t box_coordinate(float v) noexcept;

// Runs yolo_processor.py (label YOLO, 7200 s) on the video, reads the script's file at
// `output_path` as a YoloPythonResult and returns it converted; the empty result (no frames,
// fps 0) when the script is missing. Writes no file. Throws quorvane::Error: the runner's
// construction error unchanged, "Failed to run {:?}", "Failed to read YOLO output", "Failed to
// parse YOLO output".
YoloResult process_yolo(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid,
                        const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
