// test-labels: pool
#include "verification/verifier.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::core::db::ProcessorType;
using quorvane::testing::LogCapture;
using quorvane::testing::TempDir;
using quorvane::verification::cleanup_temp_files;
using quorvane::verification::verify_output;
using quorvane::verification::VerificationResult;

// 32 hexadecimal digits without dashes, a form that verify_output accepts. The tests build each
// file name from it.
const std::string kUuid = "0123456789abcdef0123456789abcdef";

// The temporary stream is destroyed at the end of the statement, so the file is closed and
// complete before the next call reads it. An existing file is emptied and rewritten in place,
// which the cache tests below depend on; binary mode keeps every byte as given.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Case {
    ProcessorType type;
    // An empty string is not the same as nullptr: it creates a file of no bytes, which is found
    // and then fails as JSON.
    const char* content;  // nullptr: no file
    // Compared as a prefix, so a row may stop at "invalid JSON: " and leave the parser's own
    // wording open.
    const char* message;  // "verification passed" when it passes
};

// The kinds differ in what they accept as empty. An empty segments array passes, while an empty
// scenes or frames value fails as 0 found. For scene a missing field passes but an empty list does
// not. yolo needs frames to be an object, whereas face accepts an array. For face a faces field
// that is present decides, so a null there fails even beside good frames.
const Case kCases[] = {
    {ProcessorType::asr, R"({"segments":[{"text":"a"}]})", "verification passed"},
    // A video without speech: no segments, and still a result.
    {ProcessorType::asr, R"({"language":null,"language_probability":null,"segments":[]})", "verification passed"},
    {ProcessorType::asrx, R"({"segments":[]})", "verification passed"},
    {ProcessorType::asr, R"({"segments":{}})", "missing 'segments' field"},
    {ProcessorType::asr, R"({"language":null})", "missing 'segments' field"},
    {ProcessorType::asr, R"({"segments":null})", "missing 'segments' field"},
    {ProcessorType::asr, R"({"segments":[)", "invalid JSON: "},
    {ProcessorType::asr, nullptr, "output file not found"},
    {ProcessorType::asrx, R"([1,2])", "missing 'segments' field"},
    {ProcessorType::cut, R"({"scenes":[{}]})", "verification passed"},
    {ProcessorType::cut, R"({"scenes":[]})", "0 scenes"},
    {ProcessorType::cut, R"({})", "missing 'scenes' field"},
    {ProcessorType::yolo, R"({"frames":{"1":[]}})", "verification passed"},
    {ProcessorType::yolo, R"({"frames":{}})", "0 frames"},
    {ProcessorType::yolo, R"({"frames":[1]})", "missing 'frames' field"},
    {ProcessorType::ocr, R"({})", "missing 'frames'"},
    {ProcessorType::pose, R"({"frames":[]})", "0 frames"},
    {ProcessorType::face, R"({"frames":[{}]})", "verification passed"},
    {ProcessorType::face, R"({"faces":null,"frames":[{}]})", "missing 'faces'/'frames'"},
    {ProcessorType::face, R"({"faces":[]})", "0 faces"},
    {ProcessorType::scene, R"({})", "verification passed"},
    {ProcessorType::scene, R"({"scenes":[]})", "0 scenes"},
    {ProcessorType::visual_chunk, R"([])", "verification passed"},
    {ProcessorType::visual_chunk, nullptr, "output file not found"},
    {ProcessorType::asr, "", "invalid JSON: "},
    {ProcessorType::asr, "{\"segments\":[\"\xff\"]}", "unreadable: stream did not contain valid UTF-8"},
    // The story step's result is the narrative script's file.
    {ProcessorType::story, R"(["One.","Two."])", "verification passed"},
    {ProcessorType::story, R"([])", "verification passed"},
    {ProcessorType::story, R"([{"text":"x"}])", "narratives must be an array of texts"},
    {ProcessorType::story, nullptr, "output file not found"},
};

TEST(VerifyOutput, OneRulePerModuleKind) {
    for (const auto& c : kCases) {
        // A new directory for each row, so a row without a file cannot find the one left by the
        // row before.
        TempDir dir;
        const std::string module(quorvane::core::db::as_str(c.type));
        // The story kind is the one whose file name is not built from its module name.
        const std::string file = c.type == ProcessorType::story ? kUuid + ".narratives.json"
                                                                : kUuid + "." + module + ".json";
        if (c.content) write(dir.path() / file, c.content);
        VerificationResult r = verify_output(c.type, kUuid, dir.path());
        // Must stop the test if there is no message, because messages[0] is read below.
        ASSERT_EQ(r.messages.size(), 1u);
        const std::string expected = c.message;
        // The expected flag is derived from the message, so a row cannot ask for a pass with a
        // failure text.
        EXPECT_EQ(r.passed, expected == "verification passed") << module << " " << (c.content ? c.content : "-");
        EXPECT_EQ(r.messages[0].substr(0, expected.size()), expected) << module << " " << (c.content ? c.content : "-");
        // The result carries the module name even for story, whose file is named after the
        // narratives.
        EXPECT_EQ(r.processor, module);
        EXPECT_EQ(r.file_uuid, kUuid);
    }
}

// The file under the story name is present and valid JSON, so the "not found" answer shows that
// only the narratives file is looked up.
TEST(VerifyOutput, StoryIgnoresAStoryJsonThatNothingWrites) {
    TempDir dir;
    write(dir.path() / (kUuid + ".story.json"), R"({"segments":[1]})");
    EXPECT_EQ(verify_output(ProcessorType::story, kUuid, dir.path()).messages[0], "output file not found");
}

// The message is the point here: "invalid file UUID" and not "output file not found" means the
// name was turned down before any lookup.
TEST(VerifyOutput, AUuidThatCouldLeaveTheDirectoryIsRefused) {
    TempDir dir;
    write(dir.path() / "x.asr.json", R"({"segments":[1]})");
    EXPECT_EQ(verify_output(ProcessorType::asr, "../x", dir.path()).messages[0], "invalid file UUID");
}

TEST(VerificationResult, MessagesAreWrittenAsAQuotedList) {
    // The text holds both characters that need escaping: each quote gets a backslash and the
    // backslash is doubled, as the raw string below shows.
    auto r = VerificationResult::fail("asr", kUuid, "say \"hi\" \\ bye");
    EXPECT_EQ(r.messages_text(), R"(["say \"hi\" \\ bye"])");
    // ok() supplies the pass message itself; callers do not give one.
    EXPECT_EQ(VerificationResult::ok("asr", kUuid).messages_text(), R"(["verification passed"])");
}

// Files are matched by the UUID and the module name followed by a dot, and the result file itself
// is spared. Without the dot, cleaning up asr would also take the files of asrx, whose name starts
// with the same letters.
TEST(CleanupTempFiles, RemovesTheModulesOtherFilesOnly) {
    TempDir dir;
    const auto& d = dir.path();
    // For asr the second and third names are leftovers, the first is the result to keep, and the
    // rest belong to other modules.
    for (const char* name : {".asr.json", ".asr.json.tmp", ".asr.20240101_120000.json", ".asrx.json",
                             ".asrx.json.tmp", ".cut.json.err"}) {
        write(d / (kUuid + name), "{}");
    }
    // Has a matching name but is a directory, so it gives the cleanup something it does not remove
    // and must report.
    fs::create_directory(d / (kUuid + ".asr.dir"));
    LogCapture log;
    cleanup_temp_files(ProcessorType::asr, kUuid, d);
    EXPECT_TRUE(fs::exists(d / (kUuid + ".asr.json")));
    EXPECT_FALSE(fs::exists(d / (kUuid + ".asr.json.tmp")));
    EXPECT_FALSE(fs::exists(d / (kUuid + ".asr.20240101_120000.json")));
    EXPECT_TRUE(fs::exists(d / (kUuid + ".asrx.json.tmp")));
    EXPECT_TRUE(fs::exists(d / (kUuid + ".cut.json.err")));
    EXPECT_TRUE(fs::exists(d / (kUuid + ".asr.dir")));
    // The count covers what was really removed, the .tmp and the dated file; the directory is
    // reported on its own line below.
    EXPECT_EQ(log.count_starting_with("Cleaned up 2 temp files for " + kUuid + ".asr"), 1);
    EXPECT_EQ(log.count_starting_with("Failed to cleanup " + kUuid + ".asr.dir"), 1);

    // A second capture, so that the line of the first run is not counted again.
    LogCapture again;
    cleanup_temp_files(ProcessorType::asr, kUuid, d);
    // Only the directory still matches now, and a run that removes nothing writes no summary.
    EXPECT_EQ(again.count_starting_with("Cleaned up"), 0);
}

// ---- kept verdicts ----------------------------------------------------------------------------

using quorvane::verification::VerdictCache;

// Long enough after a change that a verdict of the file may be kept (the cache's margin).
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(VerdictCache::kSettledNs / 1'000'000 + 150)); }

// Tells a kept verdict from a new one by the number of checks, since the messages alone would look
// the same. The steps form one sequence on one file: each starts from the state the step before
// left behind.
TEST(VerdictCache, AnUnchangedFileIsNotReadAgainAndAChangedOneIs) {
    struct Step {
        const char* what;
        // An empty body means the file is left as it is, and the count must then stay where it
        // was.
        std::function<void(const fs::path&)> change;  // on the result file
        const char* message;
        // A running total over all steps, not a figure for the one step.
        std::uint64_t checks;  // files read so far
    };
    // The steps cover the ways a result can change: rewritten in place, replaced through a rename,
    // removed and created again. A missing file counts as a check too, which takes the total from
    // 3 to 4.
    const Step steps[] = {
        {"first check", [](const fs::path& p) { write(p, R"({"segments":[1]})"); }, "verification passed", 1},
        {"unchanged: the kept verdict", [](const fs::path&) {}, "verification passed", 1},
        // Same size, new content: the times tell.
        {"rewritten in place", [](const fs::path& p) { write(p, R"({"segments": {}})"); }, "missing 'segments' field", 2},
        {"unchanged again", [](const fs::path&) {}, "missing 'segments' field", 2},
        {"replaced by another file", [](const fs::path& p) {
             // Appending to a copy of the path leaves p itself unchanged. The rename then puts a
             // different file under the old name instead of rewriting the old one.
             write(fs::path(p) += ".new", R"({"segments":[2]})");
             fs::rename(fs::path(p) += ".new", p);
         }, "verification passed", 3},
        {"removed", [](const fs::path& p) { fs::remove(p); }, "output file not found", 4},
        {"back again", [](const fs::path& p) { write(p, R"({"segments":[3]})"); }, "verification passed", 5},
        {"and kept", [](const fs::path&) {}, "verification passed", 5},
    };
    TempDir dir;
    const fs::path file = dir.path() / (kUuid + ".asr.json");
    // One cache for all steps; a new one for each would have nothing kept and would read every
    // time.
    VerdictCache cache;
    for (const auto& s : steps) {
        // Adds the step's name to each failure message below, as the checks themselves do not say
        // which step they belong to.
        SCOPED_TRACE(s.what);
        s.change(file);
        // Must come between the change and the check. A verdict taken too soon is not kept, and
        // the next unchanged step would then read the file again and raise the count.
        settle();
        const VerificationResult r = cache.verify(ProcessorType::asr, kUuid, dir.path());
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], s.message);
        EXPECT_EQ(cache.checks(), s.checks);
    }
    // Each kind has its own rule: the same file checked as another kind is read for that kind.
    write(dir.path() / (kUuid + ".cut.json"), R"({"segments":[3]})");
    settle();
    // The same text passes as an asr result, but the rule for cut asks for scenes.
    EXPECT_EQ(cache.verify(ProcessorType::cut, kUuid, dir.path()).messages[0], "missing 'scenes' field");
}

// The two checks come straight after a write, without settle(), so neither verdict may be kept.
TEST(VerdictCache, AFileJustWrittenIsReadAgainUntilItHasSettled) {
    TempDir dir;
    const fs::path file = dir.path() / (kUuid + ".cut.json");
    VerdictCache cache;
    // This text and the rewrite below have the same length, so the size cannot give the change
    // away.
    write(file, R"({"scenes":[{}]})");
    EXPECT_TRUE(cache.verify(ProcessorType::cut, kUuid, dir.path()).passed);
    // A rewrite within the file times' resolution could keep every time stamp, so a verdict taken
    // so soon after the last change is not trusted.
    write(file, R"({"scenes":[  ]})");
    EXPECT_EQ(cache.verify(ProcessorType::cut, kUuid, dir.path()).messages[0], "0 scenes");
    // Both checks read the file. A verdict kept from the first would have answered the second with
    // a pass and left the count at 1.
    EXPECT_EQ(cache.checks(), 2u);
    settle();
    // The first call after the wait reads the file and keeps the verdict, the second is answered
    // from it, so two calls raise the count by one, from 2 to 3.
    cache.verify(ProcessorType::cut, kUuid, dir.path());
    cache.verify(ProcessorType::cut, kUuid, dir.path());
    EXPECT_EQ(cache.checks(), 3u);
    // An invalid file UUID is refused as verify_output refuses it.
    EXPECT_EQ(cache.verify(ProcessorType::cut, "../x", dir.path()).messages[0], "invalid file UUID");
}

}  // namespace
