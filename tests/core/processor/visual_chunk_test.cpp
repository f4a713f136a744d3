// test-labels: modules
#include "core/processor/visual_chunk.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/processor/module_scripts.hpp"
#include "support/log_capture.hpp"

namespace json = quorvane::core::json;
namespace proc = quorvane::core::processor;

namespace {

// Checks the JSON form of visual chunk results and the adapter that runs
// visual_chunk_processor.py. Two builders supply the documents: one makes a chunk, with or without
// its type, and the other wraps chunks in a result with fixed counts. The same texts go straight
// to the reader in the JSON tests and through a fake script in the adapter tests, so a reader's
// error can be seen both bare and wrapped in the adapter's context. The adapter tests also follow
// the log, where a result line may appear only after success.
std::string chunk(const std::string& id, bool with_type = true) {
    return R"({"file_id": 7, "uuid": "0123456789abcdef0123456789abcdef", "chunk_id": ")" + id + "\", " +
           (with_type ? R"("chunk_type": "visual", )" : "") +
           R"("rule": "rule1", "fps": 25, "start_frame": 0, "end_frame": 50, "content": {"objects": ["person"]},
              "frame_count": 50, "pre_chunk_ids": [], "child_chunk_ids": [], "visual_stats": {"n": 1}})";
}

// chunk_count stays at 5 whatever chunks are passed, so a test with two chunks can tell a count
// read from the file from one taken from the list. total_objects is text so that values such as -1
// or 1.5 can be put in unquoted.
std::string result_file(const std::string& chunks, const std::string& total_objects = "3") {
    return R"({"chunk_count": 5, "total_frames": 250, "total_objects": )" + total_objects +
           R"(, "unique_classes": 1, "chunks": [)" + chunks + "]}";
}

TEST(VisualChunkResultJson, ReadsCountsAsWrittenAndChunksInTheirOwnForm) {
    auto r = json::from_string<proc::VisualChunkResult>(result_file(chunk("a") + "," + chunk("b")));
    EXPECT_EQ(r.chunk_count, 5u);  // not the number of chunks
    ASSERT_EQ(r.chunks.size(), 2u);
    EXPECT_EQ(r.chunks[1].chunk_id, "b");
    EXPECT_EQ(r.chunks[0].chunk_type, quorvane::core::chunk::ChunkType::visual);
    EXPECT_FALSE(r.chunks[0].metadata.has_value());

    const auto v = json::to_value(r);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"chunk_count", "total_frames", "total_objects",
                                              "unique_classes", "chunks"}));
    // The input chunk has 13 keys and the written one 17, because fields that were absent are
    // still written; metadata, for one, comes out as null.
    EXPECT_EQ(v["chunks"][0].size(), 17u);
    EXPECT_TRUE(v["chunks"][0]["metadata"].is_null());
    EXPECT_EQ(v["chunks"][0]["chunk_type"], "visual");
}

TEST(VisualChunkResultJson, RejectsABadCountOrChunk) {
    struct Case {
        std::string doc;
        const char* message;
    };
    // In the first case chunk a is sound and chunk b lacks its type: one bad chunk rejects the
    // whole document instead of being skipped. The value 4294967296 is 2^32, one more than a u32
    // can hold, and must fail rather than wrap round to 0.
    const Case cases[] = {
        {result_file(chunk("a") + "," + chunk("b", false)), "missing field `chunk_type`"},
        {result_file("", "-1"), "expected u32"},
        {result_file("", "4294967296"), "expected u32"},
        {result_file("", "1.5"), "expected u32"},
        {R"({"chunk_count": 0, "total_frames": 0, "total_objects": 0, "unique_classes": 0})",
         "missing field `chunks`"},
        {R"([0, 0, 0, 0])", "invalid length 4, expected struct VisualChunkResult with 5 elements"},
    };
    for (const auto& c : cases) {
        try {
            json::from_string<proc::VisualChunkResult>(c.doc);
            ADD_FAILURE() << "accepted: " << c.doc;
        } catch (const json::ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << "\nexpected: " << c.message;
        }
    }
    // Five values in field order are a complete result, which shows that the four-element array
    // above failed for its length and not for being an array.
    EXPECT_EQ(json::from_string<proc::VisualChunkResult>(R"([0, 0, 0, 0, []])"),
              proc::VisualChunkResult::default_result());
}

// --- the adapter, on fake scripts -------------------------------------------------------------

TEST(ProcessVisualChunk, ReturnsTheFileAsReadAndLogsItsCounts) {
    quorvane::testing::ModuleScriptRoot project;
    project.add_script("visual_chunk_processor.py", result_file(chunk("a") + "," + chunk("b")));
    quorvane::testing::LogCapture log;
    const auto out = project.output("v.visual.json");
    auto r = proc::process_visual_chunk_advanced("/v.mp4", out, "0123456789abcdef0123456789abcdef",
                                                 {.project_root = project.root()});
    // No model or other option is passed: the script gets the video, the output path and the UUID
    // pair.
    EXPECT_EQ(project.last_args(),
              (std::vector<std::string>{"/v.mp4", out, "--uuid", "0123456789abcdef0123456789abcdef"}));
    EXPECT_EQ(r.chunks.size(), 2u);
    EXPECT_EQ(log.count_starting_with("[VisualChunk] Starting advanced visual chunk generation: /v.mp4"), 1);
    // The log repeats the file's own counts, hence 5 chunks although the list holds 2.
    EXPECT_EQ(log.count_starting_with("[VisualChunk] Advanced generation result: 5 chunks, 250 frames"), 1);
}

TEST(ProcessVisualChunk, ReportsAFailedScriptOrAnUnusableResultAsAnError) {
    struct Case {
        std::string payload;
        int exit_code;
        bool write_output;
        const char* context;
        const char* cause;
    };
    // A script that exits with 0 but leaves no output counts as a failed run, not as an empty
    // result. With exit status 1 the run fails even though a valid file was written. The lone byte
    // C3 needs a continuation byte, so that file already fails as text, before parsing.
    const Case cases[] = {
        {result_file(chunk("a")), 1, true, "Failed to run \"", "exit status: 1"},
        {"", 0, false, "Failed to run \"", ""},  // exit 0 without a result file
        {result_file(chunk("a") + "," + chunk("b", false)), 0, true, "Failed to parse VisualChunk output",
         "missing field `chunk_type` at line "},
        {result_file("", "-1"), 0, true, "Failed to parse VisualChunk output", "expected u32"},
        {"{\"x\": \"\xC3\"}", 0, true, "Failed to read VisualChunk output", ""},
    };
    for (const auto& c : cases) {
        quorvane::testing::ModuleScriptRoot project;
        project.add_script("visual_chunk_processor.py", c.payload, c.exit_code, c.write_output);
        quorvane::testing::LogCapture log;
        try {
            proc::process_visual_chunk_advanced("/v.mp4", project.output("v.visual.json"), std::nullopt,
                                                {.project_root = project.root()});
            ADD_FAILURE() << "no error for " << c.payload;
        } catch (const quorvane::Error& e) {
            ASSERT_GE(e.chain().size(), 2u) << e.what();
            EXPECT_EQ(e.chain()[0].rfind(c.context, 0), 0u) << e.what();
            // The cause is looked for in what() and not in a fixed link, so it may lie at any
            // depth. The empty causes match any text.
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
        // Checked after the try block so that it holds for each kind of failure: the result line
        // must not be logged before the file has been parsed.
        EXPECT_EQ(log.count_starting_with("[VisualChunk] Advanced generation result"), 0);
    }
}

TEST(ProcessVisualChunk, ReturnsTheEmptyResultWithoutTheScript) {
    quorvane::testing::ModuleScriptRoot project;
    quorvane::testing::LogCapture log;
    auto r = proc::process_visual_chunk_advanced("/v.mp4", project.output("v.visual.json"), std::nullopt,
                                                 {.project_root = project.root()});
    // Despite the wording of the warning, the adapter generates no chunks in this case; the caller
    // receives the default result.
    EXPECT_EQ(r, proc::VisualChunkResult::default_result());
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message, "[VisualChunk] Script not found, using basic generation");
    EXPECT_EQ(entries[1].level, spdlog::level::warn);
}

TEST(ProcessVisualChunk, PassesUpTheRunnersErrorWithoutTheInterpreter) {
    quorvane::testing::ModuleScriptRoot project;
    // The project has no script either, yet an error is expected and not the empty result, so the
    // interpreter is checked before the script.
    std::filesystem::remove(project.root() / "venv" / "bin" / "python");
    quorvane::testing::LogCapture log;
    EXPECT_THROW(proc::process_visual_chunk_advanced("/v.mp4", project.output("v.visual.json"), std::nullopt,
                                                     {.project_root = project.root()}),
                 quorvane::Error);
    // The start line is missing too, which places the interpreter check ahead of the adapter's
    // first log call.
    EXPECT_EQ(log.count_starting_with("[VisualChunk]"), 0);
}

}  // namespace
