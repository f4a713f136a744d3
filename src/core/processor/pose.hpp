#pragma once

// Pose estimation: the pose script's result file (PoseResult and its nested records) and the
// adapter that runs the script and reads the file back.
//
// JSON forms through core/json/record.hpp, read and written with every key in declaration
// order (every key is required):
//     auto result = json::from_string<PoseResult>(text);   // throws json::ReadError
//     std::string pretty = json::to_pretty_string(result);
//     nlohmann::ordered_json v = json::to_value(result);   // 32-bit floats widened to f64
//
// The records are plain values (copies share nothing; reading one from several threads is
// safe, changing it is not). The adapter keeps no state: any number of calls may run at once,
// each blocking its calling thread until its script has ended.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/confidence.hpp"

namespace quorvane::core::processor {

// One named body point. Names, order and units are the script's. A plain value.
struct Keypoint {
    std::string name;
    float x = 0.0f;
    float y = 0.0f;
    Confidence confidence;

    bool operator==(const Keypoint&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<Keypoint>("Keypoint", j::field("name", &Keypoint::name),
                                   j::field("x", &Keypoint::x), j::field("y", &Keypoint::y),
                                   j::field("confidence", &Keypoint::confidence));
    }
};

// The box around one person, in whole numbers. A plain value.
struct Bbox {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const Bbox&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<Bbox>("Bbox", j::field("x", &Bbox::x), j::field("y", &Bbox::y),
                               j::field("width", &Bbox::width), j::field("height", &Bbox::height));
    }
};

// One person in a frame. A plain value.
struct PersonPose {
    std::vector<Keypoint> keypoints;
    Bbox bbox;

    bool operator==(const PersonPose&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<PersonPose>("PersonPose", j::field("keypoints", &PersonPose::keypoints),
                                     j::field("bbox", &PersonPose::bbox));
    }
};

// One analysed frame with its persons in file order. A plain value; a copy owns copies of all
// its persons.
struct PoseFrame {
    std::uint64_t frame = 0;
    double timestamp = 0.0;  // seconds
    std::vector<PersonPose> persons;

    bool operator==(const PoseFrame&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<PoseFrame>("PoseFrame", j::field("frame", &PoseFrame::frame),
                                    j::field("timestamp", &PoseFrame::timestamp),
                                    j::field("persons", &PoseFrame::persons));
    }
};

// The pose result file: the script's frame count and rate (taken as written) and the analysed
// frames in file order. A plain value.
struct PoseResult {
    std::uint64_t frame_count = 0;
    double fps = 0.0;
    std::vector<PoseFrame> frames;

    bool operator==(const PoseResult&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<PoseResult>("PoseResult", j::field("frame_count", &PoseResult::frame_count),
                                     j::field("fps", &PoseResult::fps),
                                     j::field("frames", &PoseResult::frames));
    }
};

// Runs pose_processor.py (label POSE, 7200 s) on the video and returns the result file at
// `output_path` as read; the empty result when the script is missing. Throws quorvane::Error:
// the runner's construction error unchanged, "Failed to run {:?}", "Failed to read POSE
// output", "Failed to parse POSE output".
PoseResult process_pose(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid,
                        const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
