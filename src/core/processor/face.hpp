#pragma once

// Face detection: the face script's result file (FaceResult and its nested records) and the
// adapter that runs the script and reads the file back.
//
// JSON forms through core/json/record.hpp, read and written with every key in declaration
// order and an absent optional value written as null:
//     auto result = json::from_string<FaceResult>(text);   // throws json::ReadError
//     std::string pretty = json::to_pretty_string(result);
//     nlohmann::ordered_json v = json::to_value(result);   // 32-bit floats widened to f64
//
// The records are plain values (copies share nothing; reading one from several threads is
// safe, changing it is not). The adapter keeps no state: any number of calls may run at once,
// each blocking its calling thread until its script has ended.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/confidence.hpp"

namespace quorvane::core::processor {

// What the script reports about the person of one face. A plain value.
struct FaceAttributes {
    std::optional<std::int32_t> age;
    std::optional<std::string> gender;  // in the script's own words

    bool operator==(const FaceAttributes&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<FaceAttributes>("FaceAttributes", j::field("age", &FaceAttributes::age),
                                         j::field("gender", &FaceAttributes::gender));
    }
};

// One detected face: box, confidence and, where the script gives them, an identifier, an
// embedding of any length, landmark points of any layout and attributes. A plain value.
struct Face {
    std::optional<std::string> face_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Confidence confidence;
    std::optional<std::vector<float>> embedding;
    std::optional<std::vector<std::vector<float>>> landmarks;
    std::optional<FaceAttributes> attributes;

    bool operator==(const Face&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<Face>("Face", j::field("face_id", &Face::face_id), j::field("x", &Face::x),
                               j::field("y", &Face::y), j::field("width", &Face::width),
                               j::field("height", &Face::height),
                               j::field("confidence", &Face::confidence),
                               j::field("embedding", &Face::embedding),
                               j::field("landmarks", &Face::landmarks),
                               j::field("attributes", &Face::attributes));
    }
};

// One analysed frame with its faces in file order. A plain value; a copy owns copies of all
// its faces.
struct FaceFrame {
    std::uint64_t frame = 0;
    double timestamp = 0.0;  // seconds
    std::vector<Face> faces;

    bool operator==(const FaceFrame&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<FaceFrame>("FaceFrame", j::field("frame", &FaceFrame::frame),
                                    j::field("timestamp", &FaceFrame::timestamp),
                                    j::field("faces", &FaceFrame::faces));
    }
};

// The face result file: the script's frame count and rate (taken as written, never compared
// with `frames`) and the analysed frames in file order. A plain value.
struct FaceResult {
    std::uint64_t frame_count = 0;
    double fps = 0.0;
    std::vector<FaceFrame> frames;

    bool operator==(const FaceResult&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<FaceResult>("FaceResult", j::field("frame_count", &FaceResult::frame_count),
                                     j::field("fps", &FaceResult::fps),
                                     j::field("frames", &FaceResult::frames));
    }
};

// Runs face_processor.py (label FACE, 7200 s) on the video and returns the result file at
// `output_path` as read; the empty result when the script is missing. Throws quorvane::Error:
// the runner's construction error unchanged, "Failed to run {:?}", "Failed to read FACE
// output", "Failed to parse FACE output".
FaceResult process_face(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid,
                        const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
