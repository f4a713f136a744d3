// test-labels: modules
#include "core/processor/ocr.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/processor/module_scripts.hpp"
#include "support/log_capture.hpp"

namespace json = quorvane::core::json;
namespace proc = quorvane::core::processor;

namespace {

// Checks the reading and writing of text recognition results, then process_ocr around a fake
// script. The helper wraps one or more comma-separated texts in a complete result, so each is read
// inside its frame. The adapter tests let ModuleScriptRoot place a payload at the output path and
// compare what process_ocr returns, logs or throws.
std::string file_with_text(const std::string& text) {
    return R"({"frame_count": 100, "fps": 25, "frames": [{"frame": 3, "timestamp": 0.12, "texts": [)" +
           text + "]}]}";
}

TEST(OcrResultJson, KeepsTextExactlyAndWritesEveryKeyInOrder) {
    auto r = json::from_string<proc::OcrResult>(file_with_text(
        R"({"text": "  \u4e2d Sale ", "x": -4, "y": 2, "width": 3, "height": 4, "confidence": 1,
            "lang": "en"}, ["", 1, 2, 3, 4, 0.1])"));
    const auto& texts = r.frames.at(0).texts;
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "  \xE4\xB8\xAD Sale ");
    EXPECT_EQ(texts[1].text, "");
    EXPECT_EQ(json::to_string(texts[0]),
              "{\"text\":\"  \xE4\xB8\xAD Sale \",\"x\":-4,\"y\":2,\"width\":3,\"height\":4,\"confidence\":1.0}");
    const auto pretty = json::to_pretty_string(r);
    EXPECT_NE(pretty.find("\"fps\": 25.0,"), std::string::npos) << pretty;
    // Confidence is the last key of a text, so a newline follows it and not a comma. The value
    // tree below shows the same float widened to double.
    EXPECT_NE(pretty.find("\"confidence\": 0.1\n"), std::string::npos) << pretty;
    EXPECT_EQ(json::to_value(r)["frames"][0]["texts"][1]["confidence"].dump(), "0.10000000149011612");
    EXPECT_EQ(json::from_string<proc::OcrResult>(pretty), r);
}

TEST(OcrResultJson, RejectsFormsThatAreNotTexts) {
    struct Case {
        std::string text;
        const char* message;
    };
    // A text must be a string: neither a number nor null is converted. The array with 5 items
    // lacks only its confidence, and the count is reported rather than the missing field.
    const Case cases[] = {
        {R"({"text": "a", "x": 1, "y": 2, "width": 3, "height": 4})", "missing field `confidence`"},
        {R"({"text": 42, "x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1})", "expected a string"},
        {R"({"text": null, "x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1})", "expected a string"},
        {R"({"text": "a", "x": 12.5, "y": 2, "width": 3, "height": 4, "confidence": 1})", "expected i32"},
        {R"(["a", 1, 2, 3, 4])", "invalid length 5, expected struct OcrText with 6 elements"},
        {R"(null)", "expected struct OcrText"},
    };
    for (const auto& c : cases) {
        try {
            json::from_string<proc::OcrResult>(file_with_text(c.text));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const json::ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << "\nexpected: " << c.message;
        }
    }
    EXPECT_THROW(json::from_string<proc::OcrResult>(
                     R"({"frame_count": 1, "fps": 1, "frames": [{"frame": 1, "timestamp": 0}]})"),
                 json::ReadError);
}

TEST(OcrResultJson, CopiedFramesShareNothing) {
    auto r = json::from_string<proc::OcrResult>(
        file_with_text(R"({"text": "a", "x": 1, "y": 2, "width": 3, "height": 4, "confidence": 1})"));
    // Changes go both ways, first in the copy and then in the original, so sharing in either
    // direction would show.
    proc::OcrFrame copy = r.frames[0];
    copy.texts[0].text = "b";
    copy.texts.clear();
    r.frames[0].texts[0].text = "c";
    EXPECT_TRUE(copy.texts.empty());
    EXPECT_EQ(r.frames[0].texts.size(), 1u);
}

TEST(ProcessOcr, ReturnsTheFileAsReadAndCountsItsFrames) {
    quorvane::testing::ModuleScriptRoot project;
    // Frame 1 appears twice and must be kept twice, giving 3 frames. The extra "engine" key at the
    // top level is ignored.
    project.add_script("ocr_processor.py", R"({"frame_count": 100, "fps": 25, "frames": [
        {"frame": 1, "timestamp": 0.0, "texts": []}, {"frame": 1, "timestamp": 0.0, "texts": []},
        {"frame": 9, "timestamp": 0.3, "texts": []}], "engine": "tesseract"})");
    quorvane::testing::LogCapture log;
    const auto out = project.output("v.ocr.json");
    auto r = proc::process_ocr("/v.mp4", out, std::nullopt, {.project_root = project.root()});
    EXPECT_EQ(project.last_args(), (std::vector<std::string>{"/v.mp4", out}));
    EXPECT_EQ(r.frame_count, 100u);
    EXPECT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(log.count_starting_with("[OCR] Starting text recognition: /v.mp4"), 1);
    EXPECT_EQ(log.count_starting_with("[OCR] Result: 3 frames"), 1);
}

TEST(ProcessOcr, FailsWithItsParseContextOnABrokenFile) {
    quorvane::testing::ModuleScriptRoot project;
    project.add_script("ocr_processor.py", file_with_text(R"({"text": 42})"));
    try {
        proc::process_ocr("/v.mp4", project.output("v.ocr.json"), std::nullopt, {.project_root = project.root()});
        FAIL() << "no error";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().at(0), "Failed to parse OCR output");
        // The text also lacks its other keys, but the wrong type is met first, so the error names
        // the field text and not a missing one.
        EXPECT_NE(e.chain().at(1).find("expected a string in field `text` at line 1 column"), std::string::npos) << e.what();
    }
}

// With no script installed the caller gets a default-constructed result instead of an error, and
// the log line is the sign that nothing was run.
TEST(ProcessOcr, ReturnsTheEmptyResultWithoutTheScript) {
    quorvane::testing::ModuleScriptRoot project;
    quorvane::testing::LogCapture log;
    auto r = proc::process_ocr("/v.mp4", project.output("v.ocr.json"), std::nullopt,
                               {.project_root = project.root()});
    EXPECT_EQ(r, proc::OcrResult{});
    EXPECT_EQ(log.count_starting_with("[OCR] Script not found, returning empty result"), 1);
}

}  // namespace
