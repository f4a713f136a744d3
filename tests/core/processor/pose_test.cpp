// test-labels: modules
#include "core/processor/pose.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/processor/module_scripts.hpp"
#include "support/log_capture.hpp"

namespace json = quorvane::core::json;
namespace proc = quorvane::core::processor;

namespace {

// Checks how pose results are read from JSON and written back, and then how process_pose runs a
// script and reads its output. The JSON tests wrap one person in a one-frame document, so an
// accepted or rejected form can be traced to that person alone. The adapter tests build a
// temporary project with a fake pose_processor.py, call process_pose on it, and examine the
// recorded arguments, the log and the returned frames or error chain. A log capture has to exist
// before the call whose lines it counts.
std::string file_with_person(const std::string& person) {
    return R"({"frame_count": 100, "fps": 30, "frames": [{"frame": 3, "timestamp": 0.1, "persons": [)" +
           person + "]}]}";
}

// The bbox is a plain array here, while the writer emits an object with x, y, width and height, so
// reading and writing differ in form. The visibility key is unknown to the reader and must be
// dropped without an error.
constexpr const char* kPerson =
    R"({"keypoints": [{"name": "nose", "x": 0.1, "y": 12, "confidence": 0.9, "visibility": 1}],
        "bbox": [10, 20, 30, 40]})";

TEST(PoseResultJson, ReadsPersonsAndWritesEveryKeyInOrder) {
    auto r = json::from_string<proc::PoseResult>(file_with_person(kPerson));
    const auto& p = r.frames.at(0).persons.at(0);
    EXPECT_EQ(p.bbox, (proc::Bbox{10, 20, 30, 40}));
    EXPECT_EQ(p.keypoints.at(0).y, 12.0f);
    EXPECT_EQ(json::to_string(p),
              R"({"keypoints":[{"name":"nose","x":0.1,"y":12.0,"confidence":0.9}],)"
              R"("bbox":{"x":10,"y":20,"width":30,"height":40}})");
    const auto v = json::to_value(r);
    // The value tree holds doubles, so the float nearest 0.1 shows its widened digits here,
    // whereas the direct text writer above gives the short 0.1.
    EXPECT_EQ(v["frames"][0]["persons"][0]["keypoints"][0]["x"].dump(), "0.10000000149011612");
    EXPECT_EQ(v["fps"].dump(), "30.0");
    // The written text has the object form of bbox, so the round trip also proves that the reader
    // takes both forms.
    EXPECT_EQ(json::from_string<proc::PoseResult>(json::to_pretty_string(r)), r);
}

TEST(PoseResultJson, RejectsFormsThatAreNotPersons) {
    struct Case {
        std::string person;
        const char* message;
    };
    // Structs may also come as arrays with their fields by position, which is why a short array
    // gives a length error instead of a missing field. The last person, [[]], has one element
    // where keypoints and bbox are needed.
    const Case cases[] = {
        {R"({"keypoints": []})", "missing field `bbox`"},
        {R"({"keypoints": [{"name": "a", "x": 1, "y": 1}], "bbox": [1, 2, 3, 4]})",
         "missing field `confidence`"},
        {R"({"keypoints": [], "bbox": [1, 2, 12.5, 4]})", "expected i32"},
        {R"({"keypoints": [], "bbox": [1, 2, 3]})", "invalid length 3, expected struct Bbox with 4 elements"},
        {R"({"keypoints": [{"name": 1, "x": 1, "y": 1, "confidence": 1}], "bbox": [1, 2, 3, 4]})",
         "expected a string"},
        {R"({"keypoints": [{"name": "a", "x": null, "y": 1, "confidence": 1}], "bbox": [1, 2, 3, 4]})",
         "expected f32"},
        {R"({"keypoints": [], "bbox": [1, 2, 3, 4], "bbox": [1, 2, 3, 4]})", "duplicate field `bbox`"},
        {R"([[]])", "invalid length 1, expected struct PersonPose with 2 elements"},
    };
    for (const auto& c : cases) {
        try {
            json::from_string<proc::PoseResult>(file_with_person(c.person));
            ADD_FAILURE() << "accepted: " << c.person;
        } catch (const json::ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << "\nexpected: " << c.message;
        }
    }
}

// Frames own their persons and keypoints by value. Shared storage would let the edits to the copy
// show up in the parsed result.
TEST(PoseResultJson, CopiedFramesShareNothing) {
    auto r = json::from_string<proc::PoseResult>(file_with_person(kPerson));
    proc::PoseFrame copy = r.frames[0];
    copy.persons[0].keypoints[0].name = "ear";
    copy.persons[0].bbox.x = 99;
    EXPECT_EQ(r.frames[0].persons[0].keypoints[0].name, "nose");
    EXPECT_EQ(r.frames[0].persons[0].bbox.x, 10);
}

TEST(ProcessPose, ReturnsTheFileAsReadAndCountsItsFrames) {
    quorvane::testing::ModuleScriptRoot project;
    project.add_script("pose_processor.py",
                       R"({"frame_count": 100, "fps": 30, "frames": [
                           {"frame": 2, "timestamp": 0.1, "persons": []},
                           {"frame": 2, "timestamp": 0.1, "persons": [)" + std::string(kPerson) + R"(]},
                           {"frame": 1, "timestamp": 0.0, "persons": []}]})");
    quorvane::testing::LogCapture log;
    const auto out = project.output("v.pose.json");
    auto r = proc::process_pose("/v.mp4", out, "0123456789ABCDEF0123456789abcdef", {.project_root = project.root()});
    EXPECT_EQ(project.last_args(),
              (std::vector<std::string>{"/v.mp4", out, "--uuid", "0123456789abcdef0123456789abcdef"}))
        << "the UUID reaches the script folded to lower case";
    // The count of 100 comes from the file and is not corrected to the three frames present.
    EXPECT_EQ(r.frame_count, 100u);
    ASSERT_EQ(r.frames.size(), 3u);
    // Index 1 shows that file order and the repeated frame 2 survive. A stable sort by frame
    // number would put frame 1 first and leave the frame without persons at index 1.
    EXPECT_EQ(r.frames[1].persons.size(), 1u);
    EXPECT_EQ(log.count_starting_with("[POSE] Starting pose estimation: /v.mp4"), 1);
    EXPECT_EQ(log.count_starting_with("[POSE] Result: 3 frames"), 1);
}

TEST(ProcessPose, FailsWithItsParseContextOnABrokenFile) {
    quorvane::testing::ModuleScriptRoot project;
    project.add_script("pose_processor.py", file_with_person(R"({"keypoints": []})"));
    try {
        proc::process_pose("/v.mp4", project.output("v.pose.json"), std::nullopt,
                           {.project_root = project.root()});
        FAIL() << "no error";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().at(0), "Failed to parse POSE output");
        EXPECT_NE(e.chain().at(1).find("missing field `bbox` at line 1 column"), std::string::npos) << e.what();
    }
}

TEST(ProcessPose, ReturnsTheEmptyResultWithoutTheScript) {
    quorvane::testing::ModuleScriptRoot project;
    quorvane::testing::LogCapture log;
    auto r = proc::process_pose("/v.mp4", project.output("v.pose.json"), std::nullopt,
                                {.project_root = project.root()});
    // A missing script is no error: the caller gets a default result and a log line.
    EXPECT_EQ(r, proc::PoseResult{});
    EXPECT_EQ(log.count_starting_with("[POSE] Script not found, returning empty result"), 1);
}

}  // namespace
