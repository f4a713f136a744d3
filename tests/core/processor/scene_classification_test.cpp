// test-labels: modules
#include "core/processor/scene_classification.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/processor/module_scripts.hpp"
#include "support/log_capture.hpp"

namespace json = quorvane::core::json;
namespace proc = quorvane::core::processor;

namespace {

// Checks the JSON form of scene classification results, the lookup of the model package, the
// script adapter and the loader for an existing scene file. The JSON tests read literal documents
// and compare fields, the written tree or the reader's message. The adapter tests put a fake
// scene_classifier.py in a temporary project and look at the arguments it received, the log lines
// and the result or error chain. The loader tests need no script: they write files to a temporary
// directory and read them directly. Both paths wrap failures in a context that tells reading from
// parsing.
constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

// The segment is inserted as raw JSON, so it may be an object, a positional array or something
// malformed. The text around it is valid, which leaves the segment as the only cause of a
// rejection.
std::string file_with_segment(const std::string& segment) {
    return R"({"frame_count": 900, "fps": 30, "scenes": [)" + segment + "]}";
}

// The first segment carries an unknown model key that must be ignored, and the second a null
// scene_type_zh and an empty top_5, so one document covers both the full and the sparse case.
constexpr const char* kTwoSegments = R"({"frame_count": 900, "fps": 30, "scenes": [
  {"start_time": 0, "end_time": 2.5, "scene_type": "office", "scene_type_zh": "办公室",
   "confidence": 0.95, "top_5": [{"scene_type": "office", "confidence": 0.95}], "model": "x"},
  {"start_time": 2.5, "end_time": 5, "scene_type": "street", "scene_type_zh": null,
   "confidence": 0.5, "top_5": []}]})";

TEST(SceneResultJson, ReadsSegmentsAndWritesTheirValueTree) {
    auto r = json::from_string<proc::SceneClassificationResult>(kTwoSegments);
    ASSERT_EQ(r.scenes.size(), 2u);
    EXPECT_EQ(r.fps, 30.0);
    EXPECT_EQ(r.scenes[0].scene_type_zh, "办公室");
    EXPECT_FALSE(r.scenes[1].scene_type_zh.has_value());
    EXPECT_TRUE(r.scenes[1].top_5.empty());
    const auto v = json::to_value(r);
    // Comparing the whole dump fixes key order and number form together. Confidence is single
    // precision, so 0.95 widens to 0.949999988079071 while 0.5 is exact and stays 0.5. The absent
    // scene_type_zh is written as null, not left out, and the model key is gone.
    EXPECT_EQ(v.dump(),
              R"({"frame_count":900,"fps":30.0,"scenes":[{"start_time":0.0,"end_time":2.5,)"
              R"("scene_type":"office","scene_type_zh":"办公室","confidence":0.949999988079071,)"
              R"("top_5":[{"scene_type":"office","confidence":0.949999988079071}]},)"
              R"({"start_time":2.5,"end_time":5.0,"scene_type":"street","scene_type_zh":null,)"
              R"("confidence":0.5,"top_5":[]}]})");
    // A missing scene_type_zh reads as absent too.
    auto missing = json::from_string<proc::SceneSegment>(
        R"({"start_time": 0, "end_time": 1, "scene_type": "a", "confidence": 1, "top_5": []})");
    EXPECT_FALSE(missing.scene_type_zh.has_value());
}

TEST(SceneResultJson, RejectsFormsThatAreNotSceneResults) {
    struct Case {
        std::string doc;
        const char* message;
    };
    // Objects are checked by field name and arrays by length. The positional segment has five
    // values and lacks top_5; its null still fills the slot of the optional scene_type_zh, so
    // optional fields count towards the six. A frame_count must be a whole number from zero up,
    // which rules out both -1 and 100.5.
    const Case cases[] = {
        {file_with_segment(R"({"start_time": 0, "end_time": 1, "scene_type": "a", "confidence": 1})"),
         "missing field `top_5`"},
        {file_with_segment(R"({"start_time": 0, "end_time": 1, "scene_type": "a", "confidence": 1,
                               "top_5": [{"scene_type": "a"}]})"),
         "missing field `confidence`"},
        {file_with_segment(R"({"start_time": 0, "end_time": 1, "scene_type": "a", "scene_type": "b",
                               "confidence": 1, "top_5": []})"),
         "duplicate field `scene_type`"},
        {file_with_segment(R"([0, 1, "a", null, 1])"),
         "invalid length 5, expected struct SceneSegment with 6 elements"},
        {R"({"frame_count": -1, "fps": 30, "scenes": []})", "expected u64"},
        {R"({"frame_count": 100.5, "fps": 30, "scenes": []})", "expected u64"},
        {R"([1, 2])", "invalid length 2, expected struct SceneClassificationResult with 3 elements"},
        {R"({"frame_count": 1, "fps": 30, "scenes": [{"start_time": 0, "end_time": 1, "scene_type": "a",
            "confidence": 1, "top_5": [["a"]]}]})",
         "invalid length 1, expected struct ScenePrediction with 2 elements"},
    };
    for (const auto& c : cases) {
        try {
            json::from_string<proc::SceneClassificationResult>(c.doc);
            ADD_FAILURE() << "accepted: " << c.doc;
        } catch (const json::ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << "\nexpected: " << c.message;
        }
    }
}

// The adapter returns this value when its script is absent, so it must hold no scenes and zero
// counts.
TEST(SceneResultJson, DefaultIsTheEmptyResult) {
    const auto r = proc::SceneClassificationResult::default_result();
    EXPECT_EQ(r.frame_count, 0u);
    EXPECT_EQ(r.fps, 0.0);
    EXPECT_TRUE(r.scenes.empty());
}

TEST(SceneModelPath, EndsInTheModelsPackage) {
    // Called without a root, the function must still give an absolute path, so the lookup does not
    // depend on the working directory.
    const auto p = proc::scene_model_path();
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.filename(), "resnet18_places365.mlpackage");
    EXPECT_EQ(p.parent_path().filename(), "models");
}

// --- the adapter, on fake scripts -------------------------------------------------------------

TEST(ProcessSceneClassification, PassesTheModelWhenItExists) {
    quorvane::testing::ModuleScriptRoot project;
    project.add_script("scene_classifier.py", kTwoSegments);
    const auto out = project.output("v.scene.json");
    // The model path is derived from the same root that goes into the options. With another root
    // the test would create the model where the adapter does not look.
    const auto model = proc::scene_model_path(project.root());
    const proc::AdapterOptions options{.project_root = project.root()};

    // Absent: only video and output, then the UUID pair.
    proc::process_scene_classification("/v.mp4", out, std::string(kUuid), options);
    EXPECT_EQ(project.last_args(), (std::vector<std::string>{"/v.mp4", out, "--uuid", kUuid}));

    // A directory (a model package) counts, and is looked for afresh on every call.
    std::filesystem::create_directories(model);
    // The capture starts after the first call, so the counts of 1 below belong to the second call
    // alone.
    quorvane::testing::LogCapture log;
    auto r = proc::process_scene_classification("/v.mp4", out, std::string(kUuid), options);
    // The model pair comes before the UUID pair, and the vector comparison holds the adapter to
    // that order.
    EXPECT_EQ(project.last_args(),
              (std::vector<std::string>{"/v.mp4", out, "--model", model.string(), "--uuid", kUuid}));
    EXPECT_EQ(r.scenes.size(), 2u);
    EXPECT_EQ(log.count_starting_with("[SCENE] Starting scene classification: /v.mp4"), 1);
    EXPECT_EQ(log.count_starting_with("[SCENE] Result: 2 scenes detected"), 1);

    // So does a plain file.
    std::filesystem::remove(model);
    // The directory had to be removed first, since a file cannot be written under a name a
    // directory holds. Its parent, made by the earlier create_directories, is still there.
    quorvane::testing::write_text(model, "weights");
    proc::process_scene_classification("/v.mp4", out, std::nullopt, options);
    EXPECT_EQ(project.last_args(), (std::vector<std::string>{"/v.mp4", out, "--model", model.string()}));
}

TEST(ProcessSceneClassification, FailsWithItsContexts) {
    struct Case {
        std::string payload;
        int exit_code;
        const char* context;
    };
    // The cases separate three stages. A blank file is valid text but not JSON, so it fails in
    // parsing. The byte FF can never occur in UTF-8, so that file fails in reading, although the
    // key it belongs to would be ignored. A nonzero exit fails the run even though the payload is
    // a valid result.
    const Case cases[] = {
        {file_with_segment(R"({"start_time": 0})"), 0, "Failed to parse scene classification output"},
        {" ", 0, "Failed to parse scene classification output"},
        {"{\"frame_count\": 1, \"fps\": 1, \"scenes\": [], \"x\": \"\xFF\"}", 0,
         "Failed to read scene classification output"},
        {kTwoSegments, 1, "Failed to run \""},
    };
    for (const auto& c : cases) {
        // A new project for each case keeps the output of one script run from being found by the
        // next.
        quorvane::testing::ModuleScriptRoot project;
        project.add_script("scene_classifier.py", c.payload, c.exit_code);
        try {
            proc::process_scene_classification("/v.mp4", project.output("v.scene.json"), std::nullopt,
                                               {.project_root = project.root()});
            ADD_FAILURE() << "no error for " << c.payload;
        } catch (const quorvane::Error& e) {
            // rfind with position 0 tests for a prefix. The run context goes on with more text
            // after the quote, so equality would not do. The size check below then requires a
            // cause beneath the context.
            EXPECT_EQ(e.chain().at(0).rfind(c.context, 0), 0u) << e.what();
            EXPECT_GE(e.chain().size(), 2u) << e.what();
        }
    }
}

TEST(ProcessSceneClassification, ReturnsTheEmptyResultWithoutTheScript) {
    quorvane::testing::ModuleScriptRoot project;
    quorvane::testing::LogCapture log;
    auto r = proc::process_scene_classification("/v.mp4", project.output("v.scene.json"), std::nullopt,
                                                {.project_root = project.root()});
    EXPECT_EQ(r, proc::SceneClassificationResult::default_result());
    const auto entries = log.entries();
    // The exact count also rules out a result line, which would be misleading when nothing ran.
    // ASSERT is needed because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "[SCENE] Starting scene classification: /v.mp4");
    EXPECT_EQ(entries[1].message, "[SCENE] Script not found, returning empty result");
    EXPECT_EQ(entries[1].level, spdlog::level::warn);
}

// --- an existing scene file -------------------------------------------------------------------

TEST(LoadSceneFromFile, ReadsAndLogsTheNumberOfScenes) {
    quorvane::testing::TempDir dir;
    const auto path = dir.path() / "u.scene.json";
    quorvane::testing::write_text(path, kTwoSegments);
    quorvane::testing::LogCapture log;
    auto r = proc::load_scene_from_file(path);
    EXPECT_EQ(r.scenes.size(), 2u);
    EXPECT_EQ(log.count_starting_with("[SCENE] Loaded 2 scenes from " + path.string()), 1);
    // Loading must leave the file as it was, byte for byte, and not write it back in the
    // normalised form.
    EXPECT_EQ(quorvane::testing::read_text(path), kTwoSegments);
}

TEST(LoadSceneFromFile, FailsWithItsContexts) {
    quorvane::testing::TempDir dir;
    const auto bad = dir.path() / "bad.json";
    quorvane::testing::write_text(bad, R"({"frame_count": 1, "fps": 1})");
    const auto not_utf8 = dir.path() / "latin1.json";
    // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is
    // invalid before any JSON is looked at.
    quorvane::testing::write_text(not_utf8, "{\"a\": \"caf\xE9\"}");
    struct Case {
        std::filesystem::path path;
        const char* context;
        const char* cause;
    };
    // An empty cause is found in any string, so the two read failures only need some second link,
    // whose wording is left open. The parse failure must name the missing field and its place.
    const Case cases[] = {
        {dir.path() / "missing.json", "Failed to read scene JSON file", ""},
        {not_utf8, "Failed to read scene JSON file", ""},
        {bad, "Failed to parse scene JSON", "missing field `scenes` at line 1 column"},
    };
    for (const auto& c : cases) {
        try {
            proc::load_scene_from_file(c.path);
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const quorvane::Error& e) {
            ASSERT_GE(e.chain().size(), 2u) << e.what();
            EXPECT_EQ(e.chain()[0], c.context) << e.what();
            EXPECT_NE(e.chain()[1].find(c.cause), std::string::npos) << e.what();
        }
    }
}

}  // namespace
