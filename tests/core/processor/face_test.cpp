// test-labels: modules
#include "core/processor/face.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/processor/module_scripts.hpp"
#include "support/log_capture.hpp"

namespace json = quorvane::core::json;
namespace proc = quorvane::core::processor;

namespace {

// Checks how face detection results are read from JSON and written back, then how process_face
// behaves around a script run. The JSON tests mostly wrap one face in a complete result with this
// helper, so a face is read at its real depth, inside a frame inside a file. The adapter tests use
// ModuleScriptRoot, whose fake script copies a prepared payload to the output path for
// process_face to parse. Together they fix which inputs are accepted, what precision survives, and
// what the caller gets when the script is absent or its output is broken.
std::string file_with_face(const std::string& face) {
    return R"({"frame_count": 100, "fps": 25, "frames": [{"frame": 3, "timestamp": 0.12, "faces": [)" +
           face + "]}]}";
}

// Holds just the keys a face cannot do without. The negative x and the whole-number confidence are
// deliberate: both must be accepted.
constexpr const char* kMinimalFace = R"({"x": -4, "y": 2, "width": 30, "height": 40, "confidence": 1})";

// Keys missing on input become empty optionals and are written as null rather than left out, so
// readers of the output find the same keys in every face.
TEST(FaceResultJson, ReadsAFaceWithOnlyItsRequiredKeysAndWritesEveryKey) {
    auto r = json::from_string<proc::FaceResult>(file_with_face(kMinimalFace));
    const auto& f = r.frames.at(0).faces.at(0);
    EXPECT_EQ(f.x, -4);
    EXPECT_EQ(f.confidence, 1.0f);
    EXPECT_FALSE(f.face_id || f.embedding || f.landmarks || f.attributes);
    EXPECT_EQ(json::to_string(f),
              R"({"face_id":null,"x":-4,"y":2,"width":30,"height":40,"confidence":1.0,)"
              R"("embedding":null,"landmarks":null,"attributes":null})");
    // The first 32 characters reach just past fps and show that the count stays an integer while
    // 25 is written as 25.0.
    EXPECT_EQ(json::to_string(r).substr(0, 32), R"({"frame_count":100,"fps":25.0,"f)");
}

// Unknown keys are dropped at both levels, "quality" in the face and "mood" in its attributes.
// Known values are not judged: an age of -1 is kept as read.
TEST(FaceResultJson, ReadsOptionalPartsAndDropsUnknownKeys) {
    auto r = json::from_string<proc::FaceResult>(file_with_face(
        R"({"face_id": "7", "x": 1, "y": 2, "width": 3, "height": 4, "confidence": 0.1,
            "embedding": [0.5, 1, -2], "landmarks": [[10.0, 20.0], [], [30.5, 40.5]],
            "attributes": {"age": -1, "gender": null, "mood": "calm"}, "quality": 0.9})"));
    const auto& f = r.frames.at(0).faces.at(0);
    EXPECT_EQ(f.face_id, "7");
    EXPECT_EQ(*f.embedding, (std::vector<float>{0.5f, 1.0f, -2.0f}));
    ASSERT_EQ(f.landmarks->size(), 3u);
    // An empty landmark keeps its place, so the third point is still found at index 2.
    EXPECT_TRUE((*f.landmarks)[1].empty());
    EXPECT_EQ((*f.landmarks)[2], (std::vector<float>{30.5f, 40.5f}));
    EXPECT_EQ(f.attributes->age, -1);
    EXPECT_FALSE(f.attributes->gender.has_value());
    const auto text = json::to_string(f);
    EXPECT_EQ(text.find("quality"), std::string::npos);
    EXPECT_EQ(text.find("mood"), std::string::npos);
    EXPECT_NE(text.find(R"("attributes":{"age":-1,"gender":null})"), std::string::npos) << text;

    // Empty attributes stay an object of nulls; null attributes stay null.
    auto empty = json::from_string<proc::Face>(
        R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": 0, "attributes": {}})");
    EXPECT_NE(json::to_string(empty).find(R"("attributes":{"age":null,"gender":null})"), std::string::npos);
}

// The nearest float to 0.1 becomes 0.10000000149011612 when widened to double, and the value tree
// shows that number. The text writer prints the short form 0.1 instead, which reads back to the
// same float, so the round trip compares equal.
TEST(FaceResultJson, WidensSinglePrecisionInTheValueTreeOnly) {
    auto r = json::from_string<proc::FaceResult>(file_with_face(
        R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": 0.1, "embedding": [0.1],
            "landmarks": [[0.1]]})"));
    const auto v = json::to_value(r);
    const auto& face = v["frames"][0]["faces"][0];
    EXPECT_EQ(face["confidence"].dump(), "0.10000000149011612");
    EXPECT_EQ(face["embedding"][0].dump(), "0.10000000149011612");
    EXPECT_EQ(face["landmarks"][0][0].dump(), "0.10000000149011612");
    const auto pretty = json::to_pretty_string(r);
    EXPECT_NE(pretty.find("\"confidence\": 0.1,"), std::string::npos) << pretty;
    EXPECT_EQ(json::from_string<proc::FaceResult>(pretty), r);
}

TEST(FaceResultJson, RejectsFormsThatAreNotFaces) {
    struct Case {
        std::string face;
        const char* message;
    };
    // Integers are neither rounded nor wrapped: 12.5 is refused, and so is 2147483648, one above
    // the largest i32. The repeated face_id is refused although the first one is null, so looking
    // for an already filled value would not be enough. The array with 6 items ends after
    // confidence; unlike the object form, the array form may not leave out its trailing optional
    // parts.
    const Case cases[] = {
        {R"({"x": 1, "y": 2, "width": 3, "height": 4})", "missing field `confidence`"},
        {R"({"x": 12.5, "y": 2, "width": 3, "height": 4, "confidence": 1})", "expected i32"},
        {R"({"x": 2147483648, "y": 2, "width": 3, "height": 4, "confidence": 1})", "expected i32"},
        {R"({"face_id": 7, "x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1})",
         "expected a string"},
        {R"({"face_id": null, "face_id": "a", "x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1})",
         "duplicate field `face_id`"},
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1, "landmarks": [10.0, 20.0]})",
         "expected a sequence"},
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1, "embedding": [0.1, null]})",
         "expected f32"},
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": null})", "expected f32"},
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1, "attributes": {"age": 31.5}})",
         "expected i32"},
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1, "attributes": {"age": "31"}})",
         "expected i32"},
        {R"([null, 1, 2, 3, 4, 1])", "invalid length 6, expected struct Face with 9 elements"},
        {R"("face")", "expected struct Face"},
    };
    for (const auto& c : cases) {
        try {
            json::from_string<proc::FaceResult>(file_with_face(c.face));
            ADD_FAILURE() << "accepted: " << c.face;
        } catch (const json::ReadError& e) {
            // Looks for the message anywhere in the text, since the error may also carry the field
            // and position.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << "\nexpected: " << c.message;
        }
    }
    // A frame must have its faces key, even if the list would be empty.
    EXPECT_THROW(json::from_string<proc::FaceResult>(
                     R"({"frame_count": 1, "fps": 1, "frames": [{"frame": 1, "timestamp": 0}]})"),
                 json::ReadError);
    // The frame count is unsigned, so a negative number is an error and not a huge count.
    EXPECT_THROW(json::from_string<proc::FaceResult>(R"({"frame_count": -1, "fps": 1, "frames": []})"),
                 json::ReadError);
}

TEST(FaceResultJson, ReadsTheArrayFormOfAFace) {
    // Items follow the order in which the keys are written, from face_id to attributes, and the
    // nested attributes may take the array form too: 30 is the age and "f" the gender.
    auto f = json::from_string<proc::Face>(R"([null, 1, 2, 3, 4, 0.5, null, null, [30, "f"]])");
    EXPECT_EQ(f.height, 4);
    EXPECT_EQ(f.attributes->gender, "f");
}

TEST(FaceResultJson, ConfidenceBeyondFloatRangeStaysFinite) {
    auto f = json::from_string<proc::Face>(R"({"x": 1, "y": 2, "width": 3, "height": 4, "confidence": -1e39})");
    // The value -1e39 lies beyond the float range of about 3.4e38 and is held at the lowest finite
    // float. JSON has no way to write infinity, so an infinite value could not survive the round
    // trip below.
    EXPECT_EQ(f.confidence, -std::numeric_limits<float>::max());
    EXPECT_EQ(json::from_string<proc::Face>(json::to_pretty_string(f)), f);
}

TEST(FaceResultJson, CopiedFramesShareNothing) {
    auto r = json::from_string<proc::FaceResult>(file_with_face(
        R"({"face_id": "a", "x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1, "embedding": [1],
            "attributes": {"age": 3}})"));
    // The changes below touch a vector, a nested struct and a string, each held in an optional;
    // the original must keep its own value of all three.
    proc::FaceFrame copy = r.frames[0];
    copy.faces[0].embedding->push_back(2.0f);
    copy.faces[0].attributes->age = 4;
    *copy.faces[0].face_id = "b";
    EXPECT_EQ(r.frames[0].faces[0].embedding->size(), 1u);
    EXPECT_EQ(r.frames[0].faces[0].attributes->age, 3);
    EXPECT_EQ(r.frames[0].faces[0].face_id, "a");
}

// --- the adapter, on fake scripts -------------------------------------------------------------

TEST(ProcessFace, ReturnsTheFileAsReadAndCountsItsFrames) {
    quorvane::testing::ModuleScriptRoot project;
    // Frame 5 appears twice and frame 1 comes last, so sorting or merging frames would show in the
    // checks below. The logged count is that of the list, 3, not the frame_count of 100.
    project.add_script("face_processor.py",
                       R"({"frame_count": 100, "fps": 25, "frames": [
                           {"frame": 5, "timestamp": 0.2, "faces": []},
                           {"frame": 5, "timestamp": 0.2, "faces": [)" + std::string(kMinimalFace) + R"(]},
                           {"frame": 1, "timestamp": 0.04, "faces": []}]})");
    quorvane::testing::LogCapture log;
    const auto out = project.output("v.face.json");
    auto r = proc::process_face("/v.mp4", out, std::nullopt, {.project_root = project.root()});
    // With no value for the third parameter the script receives just the two paths.
    EXPECT_EQ(project.last_args(), (std::vector<std::string>{"/v.mp4", out}));
    EXPECT_EQ(r.frame_count, 100u);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0].frame, 5u);
    EXPECT_EQ(r.frames[2].frame, 1u);
    EXPECT_EQ(log.count_starting_with("[FACE] Starting face detection: /v.mp4"), 1);
    EXPECT_EQ(log.count_starting_with("[FACE] Result: 3 frames"), 1);
}

TEST(ProcessFace, FailsWithItsParseContextOnABrokenFile) {
    quorvane::testing::ModuleScriptRoot project;
    project.add_script("face_processor.py", file_with_face(R"({"x": 1, "y": 2, "width": 3, "height": 4})"));
    try {
        proc::process_face("/v.mp4", project.output("v.face.json"), std::nullopt,
                           {.project_root = project.root()});
        FAIL() << "no error";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().at(0), "Failed to parse FACE output");
        EXPECT_EQ(e.chain().at(1).rfind("missing field `confidence` at line 1 column ", 0), 0u) << e.what();
    }
}

TEST(ProcessFace, FailsWithItsParseContextOnWhiteSpace) {
    quorvane::testing::ModuleScriptRoot project;
    // The script succeeds and its file is not empty, but white space alone holds no JSON value, so
    // this must surface as a parse failure.
    project.add_script("face_processor.py", " \n ");
    try {
        proc::process_face("/v.mp4", project.output("v.face.json"), std::nullopt,
                           {.project_root = project.root()});
        FAIL() << "no error";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().at(0), "Failed to parse FACE output") << e.what();
    }
}

TEST(ProcessFace, ReturnsTheEmptyResultWithoutTheScriptAndLeavesTheFileUnread) {
    quorvane::testing::ModuleScriptRoot project;
    const auto out = project.output("v.face.json");
    // Leaves a valid file with one face at the output path while no script is installed. An empty
    // result then proves that stale output is not taken for a new one.
    quorvane::testing::ModuleScriptRoot::write_file(out, file_with_face(kMinimalFace));
    quorvane::testing::LogCapture log;
    auto r = proc::process_face("/v.mp4", out, std::nullopt, {.project_root = project.root()});
    EXPECT_EQ(r, proc::FaceResult{});
    EXPECT_EQ(log.count_starting_with("[FACE] Script not found, returning empty result"), 1);
    EXPECT_EQ(log.count_starting_with("[FACE] Result"), 0);
}

}  // namespace
