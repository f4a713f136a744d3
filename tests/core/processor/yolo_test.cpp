// test-labels: modules
#include "core/processor/yolo.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/processor/module_scripts.hpp"
#include "support/log_capture.hpp"

namespace json = quorvane::core::json;
namespace proc = quorvane::core::processor;

namespace {

constexpr const char* kMetadata = R"({"video_path": "/v/a.mp4", "fps": 30, "width": 640,
  "height": 360, "total_frames": 900, "total_duration": 30.0, "processed_at": "t0",
  "auto_save_interval": 60, "auto_save_frames": 500, "status": "completed",
  "last_saved_at": "t1", "last_saved_frame": 880, "detector": "hog"})";

// The extra text lands after the last field, so it must start with a comma. It can add a class_id
// or repeat a field that is already there.
std::string detection(const std::string& extra = "") {
    return R"({"class_name": "person", "confidence": 0.5, "x1": 1.5, "y1": 2.5, "x2": 11.5,
      "y2": 22.5, "width": 10, "height": 20)" + extra + "}";
}

// The number is signed so that a test can produce a negative frame_number, which the reader has to
// reject.
std::string frame(int number, const std::string& detections) {
    return "{\"frame_number\": " + std::to_string(number) + R"(, "time_seconds": 1.25,
      "time_formatted": "00:00:01.250", "detections": [)" + detections + "]}";
}

// Takes map entries of the form "key": frame, joined by commas. An empty string gives an empty
// map, which is valid.
std::string file_with_frames(const std::string& frames) {
    return std::string("{\"metadata\": ") + kMetadata + ", \"frames\": {" + frames + "}}";
}

// Frames of the converted result, by their record's frame number.
std::vector<std::uint64_t> frame_numbers(const proc::YoloResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& f : r.frames) out.push_back(f.frame);
    return out;
}

TEST(YoloKeys, ReadsOnlyPlainDecimalKeys) {
    struct Case {
        const char* key;
        std::uint64_t number;
    };
    // The accepted form is digits with at most one leading plus; leading zeros do not matter, so
    // "+007" is 7. Anything else gives 0 instead of an error, including blanks, signs and
    // fractions. 18446744073709551615 is the largest 64-bit value, and one more gives 0 rather
    // than wrapping or saturating. A result of 0 therefore does not tell the key "0" from an
    // unusable one.
    const Case cases[] = {
        {"0", 0},
        {"9", 9},
        {"000123", 123},
        {"+5", 5},
        {"+007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 0},
        {"99999999999999999999", 0},
        {"", 0},
        {"+", 0},
        {"++5", 0},
        {"-1", 0},
        {" 1", 0},
        {"1 ", 0},
        {"1.5", 0},
        {"1e3", 0},
        {"abc", 0},
        {"12a", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proc::frame_key_number(c.key), c.number) << "key \"" << c.key << "\"";
    }
}

TEST(YoloConversion, OrdersFramesByTheNumberOfTheirKeys) {
    // Each frame's record number differs from its key, so the order shows which one was used.
    auto script = json::from_string<proc::YoloPythonResult>(file_with_frames(
        R"("10": )" + frame(100, "") + R"(, "9": )" + frame(90, "") + R"(, "000123": )" +
        frame(1230, "") + R"(, "abc": )" + frame(5, "") + R"(, "2": )" + frame(20, "")));
    auto result = script.to_yolo_result();
    // The keys become 0 for abc, then 2, 9, 10 and 123, which gives the records 5, 20, 90, 100,
    // 1230. Sorting the keys as text would start with 000123 and put 10 before 2.
    EXPECT_EQ(frame_numbers(result), (std::vector<std::uint64_t>{5, 20, 90, 100, 1230}));
    // The count is the number of map entries, not the 900 of total_frames in the metadata.
    EXPECT_EQ(result.frame_count, 5u);
    EXPECT_EQ(result.fps, 30.0);
}

TEST(YoloConversion, KeysThatAreNoNumbersComeBeforeEveryPositiveKey) {
    auto script = json::from_string<proc::YoloPythonResult>(file_with_frames(
        R"("1": )" + frame(1, "") + R"(, "-1": )" + frame(7, "") + R"(, "x": )" + frame(8, "")));
    auto numbers = frame_numbers(script.to_yolo_result());
    ASSERT_EQ(numbers.size(), 3u);
    // Both -1 and x count as 0 and so tie. Their order between themselves is left open; only the
    // place of key 1 at the end is required.
    EXPECT_EQ(numbers.back(), 1u);
}

TEST(YoloConversion, ConvertsBoxOriginsTowardZeroWithinTheIntegerRange) {
    struct Case {
        const char* value;  // as written in the file
        std::int32_t expected;
    };
    // Conversion cuts off the fraction, so -3.7 becomes -3 where rounding down would give -4.
    // Values outside the 32-bit range stop at its nearest end, because casting such a float to an
    // integer is undefined in C++. 1e39 is also beyond the range of float, and still has to end at
    // the limit. 2147483520 is 2^31 minus 128 and must pass unchanged.
    const Case cases[] = {
        {"12.9", 12},
        {"-3.7", -3},
        {"-0.7", 0},
        {"7", 7},
        {"2147483520", 2147483520},  // the largest float below 2^31
        {"3000000000", std::numeric_limits<std::int32_t>::max()},
        {"1e39", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-3000000000", std::numeric_limits<std::int32_t>::min()},
        {"-1e39", std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) {
        // The same text serves as x1 and y1, so both axes are tested. Width and height contradict
        // x2 and y2 on purpose: getting -4 and 5 back shows that they are copied and not computed
        // from the corners.
        const std::string det = std::string(R"({"class_name": "car", "confidence": 1, "x1": )") +
                                c.value + R"(, "y1": )" + c.value +
                                R"(, "x2": 0, "y2": 0, "width": -4, "height": 5, "class_id": 2})";
        auto result =
            json::from_string<proc::YoloPythonResult>(file_with_frames(R"("1": )" + frame(1, det)))
                .to_yolo_result();
        const auto& o = result.frames.at(0).objects.at(0);
        EXPECT_EQ(o.x, c.expected) << c.value;
        EXPECT_EQ(o.y, c.expected) << c.value;
        EXPECT_EQ(o.width, -4);
        EXPECT_EQ(o.height, 5);
        EXPECT_EQ(o.class_id, 2u);
        EXPECT_EQ(o.class_name, "car");
    }
    // JSON has no way to write NaN, so this case can only be reached by calling the function
    // directly.
    EXPECT_EQ(proc::box_coordinate(std::nanf("")), 0);
}

TEST(YoloConversion, KeepsEmptyFramesAndGivesMissingClassNumbersZero) {
    // The three detections have no class_id, a null one and the largest u32. The first two must
    // both become 0, and the third must survive without passing through a signed type.
    auto script = json::from_string<proc::YoloPythonResult>(file_with_frames(
        R"("1": )" + frame(1, detection() + "," + detection(R"(, "class_id": null)") + "," +
                              detection(R"(, "class_id": 4294967295)")) +
        R"(, "2": )" + frame(2, "")));
    auto result = script.to_yolo_result();
    ASSERT_EQ(result.frames.size(), 2u);
    ASSERT_EQ(result.frames[0].objects.size(), 3u);
    EXPECT_EQ(result.frames[0].objects[0].class_id, 0u);
    EXPECT_EQ(result.frames[0].objects[1].class_id, 0u);
    EXPECT_EQ(result.frames[0].objects[2].class_id, 4294967295u);
    EXPECT_EQ(result.frames[0].timestamp, 1.25);
    // A frame without detections stays in the list, so the frame count covers frames looked at and
    // not only those with objects.
    EXPECT_TRUE(result.frames[1].objects.empty());
    EXPECT_EQ(result.frame_count, 2u);
}

TEST(YoloConversion, EmptyFrameMapKeepsTheFrameRate) {
    auto result = json::from_string<proc::YoloPythonResult>(file_with_frames("")).to_yolo_result();
    EXPECT_TRUE(result.frames.empty());
    EXPECT_EQ(result.frame_count, 0u);
    // The rate comes from the metadata, so it is known even when there is no frame to take it
    // from.
    EXPECT_EQ(result.fps, 30.0);
}

// Map keys follow another rule than struct fields: a repeated key overwrites the earlier entry,
// while a repeated field such as confidence is rejected. The duplicate is gone before conversion,
// so it cannot add to the frame count.
TEST(YoloScriptForm, KeepsTheLastFrameOfARepeatedKey) {
    auto script = json::from_string<proc::YoloPythonResult>(
        file_with_frames(R"("4": )" + frame(1, "") + R"(, "4": )" + frame(2, "")));
    ASSERT_EQ(script.frames.size(), 1u);
    EXPECT_EQ(script.frames.at("4").frame_number, 2u);
}

// The shared metadata leaves out these four fields. Each must read as absent, so that a caller can
// tell "not given" from a zero.
TEST(YoloScriptForm, ReadsMetadataWithoutItsOptionalFields) {
    auto script = json::from_string<proc::YoloPythonResult>(file_with_frames(""));
    EXPECT_FALSE(script.metadata.completed_at.has_value());
    EXPECT_FALSE(script.metadata.processing_time.has_value());
    EXPECT_FALSE(script.metadata.total_detections.has_value());
    EXPECT_FALSE(script.metadata.auto_save_count.has_value());
}

TEST(YoloScriptForm, RejectsFilesThatAreNotTheScriptsForm) {
    struct Case {
        std::string doc;
        const char* message;  // part of the reader's message
    };
    // The 22 characters are the status key, its value and the comma after it. The comma has to go
    // as well, or the text would be broken JSON and fail for another reason. A change to the
    // status text in the metadata has to be matched here.
    const std::string meta_without_status =
        std::string(kMetadata).replace(std::string(kMetadata).find("\"status\""), 22, "");
    // Integer fields refuse 12.0 even though it is whole, and a class_id of 4294967296 is one past
    // the u32 range. Of the two documents in converted form, the first fails at the wrong type of
    // frames, before its missing metadata is noticed, since a missing field can only be found once
    // the object has ended. The second has no frames, so the missing metadata is what gets
    // reported.
    const Case cases[] = {
        {R"({"metadata": )" + meta_without_status + R"(, "frames": {}})", "missing field `status`"},
        {file_with_frames(R"("1": )" + frame(1, detection()).replace(
             frame(1, detection()).find("\"width\": 10"), 11, "\"width\": 12.0")),
         "expected i32"},
        {file_with_frames(R"("1": )" + frame(-1, "")), "expected u64"},
        {file_with_frames(R"("1": )" + frame(1, detection(R"(, "class_id": -1)"))), "expected u32"},
        {file_with_frames(R"("1": )" + frame(1, detection(R"(, "class_id": 4294967296)"))),
         "expected u32"},
        {file_with_frames(R"("1": )" + frame(1, R"({"class_name": "a", "confidence": 1, "x1": 0,
           "y1": 0, "y2": 0, "width": 1, "height": 1})")),
         "missing field `x2`"},
        {file_with_frames(R"("1": {"frame_number": 1, "time_seconds": 0, "detections": []})"),
         "missing field `time_formatted`"},
        {file_with_frames(R"("1": )" + frame(1, detection(R"(, "confidence": 0.9)"))),
         "duplicate field `confidence`"},
        {R"({"metadata": )" + std::string(kMetadata) + R"(, "frames": []})", "expected a map"},
        {"[]", "invalid length 0, expected struct YoloPythonResult with 2 elements"},
        // The converted form, as the workbench writes it back.
        {R"({"frame_count": 0, "fps": 30.0, "frames": []})", "invalid type: sequence, expected a map"},
        {R"({"frame_count": 0, "fps": 30.0})", "missing field `metadata`"},
    };
    for (const auto& c : cases) {
        try {
            json::from_string<proc::YoloPythonResult>(c.doc);
            ADD_FAILURE() << "accepted: " << c.doc;
        } catch (const json::ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << "\nexpected: " << c.message;
            // Every message must also give a position, including those for missing fields and
            // wrong lengths.
            EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos);
        }
    }
}

// The braces fill the fields by position: frame 7 at 0.5 seconds, with class name, class number,
// x, y, width, height and confidence in that order. Reordering the struct's fields would change
// what these values mean. Only the confidence varies, because the tests below are about how floats
// are written.
proc::YoloResult sample_result(float confidence) {
    proc::YoloResult r;
    r.frame_count = 1;
    r.fps = 25.0;
    r.frames.push_back({7, 0.5, {{"dog", 16, -3, 4, 10, 20, confidence}}});
    return r;
}

TEST(YoloResultJson, WritesKeysInDeclarationOrder) {
    EXPECT_EQ(json::to_string(sample_result(0.1f)),
              R"({"frame_count":1,"fps":25.0,"frames":[{"frame":7,"timestamp":0.5,"objects":[)"
              R"({"class_name":"dog","class_id":16,"x":-3,"y":4,"width":10,"height":20,)"
              R"("confidence":0.1}]}]})");
    // The value tree is checked apart from the text because it is built by a different call. A
    // tree with sorted keys would put class_id before class_name.
    auto v = json::to_value(sample_result(0.1f));
    std::vector<std::string> keys;
    for (const auto& [k, _] : v["frames"][0]["objects"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"class_name", "class_id", "x", "y", "width", "height",
                                              "confidence"}));
}

// Text and tree differ by design: the text has the shortest digits that give the float back, 0.1,
// while the tree stores a double and shows 0.10000000149011612. Code that compares the two forms
// has to allow for this.
TEST(YoloResultJson, WidensSinglePrecisionInTheValueTree) {
    auto v = json::to_value(sample_result(0.1f));
    const auto& c = v["frames"][0]["objects"][0]["confidence"];
    ASSERT_TRUE(c.is_number_float());
    EXPECT_EQ(c.get<double>(), 0.10000000149011612);
    EXPECT_EQ(c.dump(), "0.10000000149011612");
}

TEST(YoloResultJson, ReadsBackWhatItWrites) {
    auto written = json::to_pretty_string(sample_result(0.3f));
    // 0.3 has no exact binary form, so equality here shows that the shortened digits lead back to
    // the same float.
    EXPECT_EQ(json::from_string<proc::YoloResult>(written), sample_result(0.3f));
    EXPECT_THROW(json::from_string<proc::YoloResult>(R"({"frame_count": -1, "fps": 1, "frames": []})"),
                 json::ReadError);
}

TEST(YoloResultJson, ConfidenceBeyondFloatRangeStaysFiniteAndReadsBack) {
    // The original confidence has to be cut out, or the added one would be rejected as a duplicate
    // field. Its 18 characters include the comma. The offset found in the plain detection fits the
    // extended one, since the extra text is added after it.
    auto result = json::from_string<proc::YoloPythonResult>(file_with_frames(
                      R"("1": )" + frame(1, detection(R"(, "confidence": 1e39)").replace(
                                                detection().find("\"confidence\": 0.5,"), 18, ""))))
                      .to_yolo_result();
    const float c = result.frames.at(0).objects.at(0).confidence;
    // 1e39 is above the largest float, about 3.4e38, so the reader stops at that maximum instead
    // of yielding infinity.
    EXPECT_EQ(c, std::numeric_limits<float>::max());
    const auto text = json::to_pretty_string(result);
    // JSON has no infinity, and a null in its place could not be read back as a number. The search
    // covers the whole text, which has no other field that may be null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(json::from_string<proc::YoloResult>(text), result);
    EXPECT_TRUE(json::to_value(result)["frames"][0]["objects"][0]["confidence"].is_number_float());

    // An infinity set in code is written the same way.
    auto set = sample_result(-std::numeric_limits<float>::infinity());
    // The writer limits the value as well, so the result read back is the lowest finite float and
    // no longer equals the infinity that was set.
    EXPECT_EQ(json::from_string<proc::YoloResult>(json::to_string(set)).frames[0].objects[0].confidence,
              -std::numeric_limits<float>::max());
}

// A frame owns its objects. Renaming one in the copy and growing the copy's list must leave the
// source with its single dog.
TEST(YoloResultJson, CopiedFramesShareNothing) {
    proc::YoloFrame source = sample_result(0.5f).frames[0];
    proc::YoloFrame copy = source;
    copy.objects[0].class_name = "cat";
    copy.objects.push_back(copy.objects[0]);
    EXPECT_EQ(source.objects.size(), 1u);
    EXPECT_EQ(source.objects[0].class_name, "dog");
}

// --- the adapter, on fake scripts -------------------------------------------------------------

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

TEST(ProcessYolo, RunsTheScriptAndConvertsItsFile) {
    quorvane::testing::ModuleScriptRoot project;
    // The keys stand in the file as 20 and then 3, which is also their order as text. Getting 3
    // first below shows that the adapter returns the converted, sorted result.
    project.add_script("yolo_processor.py",
                       file_with_frames(R"("20": )" + frame(20, detection()) + R"(, "3": )" + frame(3, "")));
    quorvane::testing::LogCapture log;
    const auto out = project.output("v.yolo.json");
    auto result = proc::process_yolo("/videos/v.mp4", out, std::string(kUuid), {.project_root = project.root()});

    EXPECT_EQ(project.last_args(), (std::vector<std::string>{"/videos/v.mp4", out, "--uuid", kUuid}));
    EXPECT_EQ(frame_numbers(result), (std::vector<std::uint64_t>{3, 20}));
    ASSERT_EQ(result.frames[1].objects.size(), 1u);
    // The origin 1.5, 2.5 is cut to 1, 2. Rounding to the nearest whole number would turn 1.5 into
    // 2.
    EXPECT_EQ(result.frames[1].objects[0].x, 1);
    EXPECT_EQ(result.frames[1].objects[0].y, 2);
    EXPECT_EQ(log.count_starting_with("[YOLO] Starting object detection: /videos/v.mp4"), 1);
    EXPECT_EQ(log.count_starting_with("[YOLO] Result: 2 frames, 30.00 fps"), 1);
    // The adapter writes nothing back: the script's own form stays at the output path.
    EXPECT_NO_THROW(json::from_file<proc::YoloPythonResult>(out));
}

TEST(ProcessYolo, FailsWithItsParseContextOnABrokenFile) {
    quorvane::testing::ModuleScriptRoot project;
    // The detection has only a class_name, and the first absent field in order, confidence, is the
    // one named. The map entry and its frame are sound, so the error must come up from the
    // innermost level.
    project.add_script("yolo_processor.py",
                       file_with_frames(R"("1": )" + frame(1, R"({"class_name": "a"})")));
    try {
        proc::process_yolo("/v.mp4", project.output("v.yolo.json"), std::nullopt,
                           {.project_root = project.root()});
        FAIL() << "no error";
    } catch (const quorvane::Error& e) {
        ASSERT_GE(e.chain().size(), 2u);
        EXPECT_EQ(e.chain()[0], "Failed to parse YOLO output");
        EXPECT_NE(e.chain()[1].find("missing field `confidence` at line "), std::string::npos)
            << e.what();
    }
    // The arguments were recorded although the call failed, which proves that the script ran and
    // that the error arose afterwards, when its file was read.
    EXPECT_EQ(project.last_args().size(), 2u);  // no UUID pair
}

TEST(ProcessYolo, FailsWithTheRunContextWhenTheScriptFails) {
    quorvane::testing::ModuleScriptRoot project;
    // The script writes a valid file and then exits with 1. The exit status decides, so the file
    // must not be used as a result.
    project.add_script("yolo_processor.py", file_with_frames(""), 1);
    try {
        proc::process_yolo("/v.mp4", project.output("v.yolo.json"), std::nullopt,
                           {.project_root = project.root()});
        FAIL() << "no error";
    } catch (const quorvane::Error& e) {
        const auto script = (project.root() / "scripts" / "yolo_processor.py").string();
        // The context quotes the full path of the script, so this also fixes where scripts are
        // looked for: in the scripts directory under the project root.
        EXPECT_EQ(e.chain()[0], "Failed to run \"" + script + "\"");
        EXPECT_NE(std::string(e.what()).find("exit status: 1"), std::string::npos) << e.what();
    }
}

TEST(ProcessYolo, ReturnsTheEmptyResultWithoutTheScript) {
    quorvane::testing::ModuleScriptRoot project;
    const auto out = project.output("v.yolo.json");
    // A valid result from an earlier run already lies at the output path. With the script absent
    // it must not be picked up, since the caller would take old detections for new ones.
    quorvane::testing::ModuleScriptRoot::write_file(out, file_with_frames(R"("1": )" + frame(1, "")));
    quorvane::testing::LogCapture log;
    auto result = proc::process_yolo("/v.mp4", out, std::nullopt, {.project_root = project.root()});
    EXPECT_EQ(result, proc::YoloResult{});
    EXPECT_EQ(log.count_starting_with("[YOLO] Starting object detection: /v.mp4"), 1);
    EXPECT_EQ(log.count_starting_with("[YOLO] Script not found, returning empty result"), 1);
    // The start line is logged before the script is looked for, but the result line belongs to a
    // completed run only.
    EXPECT_EQ(log.count_starting_with("[YOLO] Result"), 0);
}

TEST(ProcessYolo, PassesUpTheRunnersErrorWithoutTheInterpreter) {
    quorvane::testing::ModuleScriptRoot project;
    std::filesystem::remove(project.root() / "venv" / "bin" / "python");
    quorvane::testing::LogCapture log;
    try {
        proc::process_yolo("/v.mp4", project.output("v.yolo.json"), std::nullopt,
                           {.project_root = project.root()});
        FAIL() << "no error";
    } catch (const quorvane::Error& e) {
        // A chain of one link means the adapter passes this error on without a context of its own,
        // unlike run and parse failures, which have at least two.
        EXPECT_EQ(e.chain().size(), 1u) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Python venv not found at ", 0), 0u) << e.what();
    }
    // Nothing is logged under this tag, not even the start line, so the interpreter is checked
    // before the adapter announces its work.
    EXPECT_EQ(log.count_starting_with("[YOLO]"), 0);
}

}  // namespace
