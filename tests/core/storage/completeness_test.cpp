// test-labels: workbench
#include "core/storage/completeness.hpp"

#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/storage/backup_fixtures.hpp"
#include "support/test_env.hpp"

namespace st = quorvane::core::storage;
namespace fs = std::filesystem;
using quorvane::testing::TempDir;
using quorvane::testing::write_all;
using Kind = st::JsonCompleteness::Kind;
using Decision = st::ProcessingDecision;

namespace {

// Marks the rows that need a directory at the path. Comparing it with the optional content
// compares text, not pointers, and a row without content never equals it.
const char* const kDirectory = "<directory>";

// Builds the whole expected message, leading blank line included, so that the test can compare the
// complete output. The progress text arrives already formatted, such as "2/3 (66.7%)".
std::string warning(const fs::path& path, const std::string& progress) {
    return "\n⚠️  Found incomplete JSON file: " + path.string() + "\n    Progress: " + progress +
           "\n    Use --resume to continue from checkpoint\n"
           "    Use --force to reprocess from scratch\n";
}

}  // namespace

// Runs both functions on the same path for each row: check_json_completeness for the verdict on
// the content, and decide_processing for what to do given the flags. Force wins over resume, but
// either flag counts only when something exists at the path; a directory is enough for that.
TEST(Completeness, VerdictAndDecisionTable) {
    struct Case {
        std::optional<std::string> content;  // nullopt: no file; kDirectory: a directory
        bool force, resume;
        // Left unset in rows where a flag settles the decision and the verdict isn't what is being
        // tested.
        std::optional<st::JsonCompleteness> verdict;  // checked when set
        Decision decision;
        std::string progress;  // the warning's progress text, empty for no output
    };
    const st::JsonCompleteness complete{Kind::Complete};
    const st::JsonCompleteness invalid{Kind::Invalid};
    // Columns are content, force, resume, verdict, decision and progress. A file is incomplete
    // only if its top level is an object whose "segments" is an object with current below total:
    // 30 of 120 is incomplete, while 10 of 10, 12 of 10 and 5 of 0 are complete. A current that is
    // missing, negative or not an integer counts as 0. The percentage has one decimal, so 2 of 3
    // gives 66.7. Without flags an incomplete file is still skipped, and the warning is the only
    // difference from a complete one.
    const Case cases[] = {
        // No file: run, whatever the flags say.
        {std::nullopt, false, false, invalid, Decision::Run, ""},
        {std::nullopt, true, true, invalid, Decision::Run, ""},
        {std::nullopt, false, true, invalid, Decision::Run, ""},
        // The flags decide before the file is read.
        {R"({"segments":{"current":1,"total":9}})", true, true, std::nullopt, Decision::Force, ""},
        {"not json", false, true, invalid, Decision::Resume, ""},
        // Finished or silent about progress: skip.
        {"[]", false, false, complete, Decision::Skip, ""},
        {"{}", false, false, complete, Decision::Skip, ""},
        {"null", false, false, complete, Decision::Skip, ""},
        {R"({"text":"x"})", false, false, complete, Decision::Skip, ""},
        {R"({"segments":[]})", false, false, complete, Decision::Skip, ""},
        {R"({"segments":[{"start":0},{"start":1}]})", false, false, complete, Decision::Skip, ""},
        {R"({"segments":null})", false, false, complete, Decision::Skip, ""},
        {R"({"segments":"3/10"})", false, false, complete, Decision::Skip, ""},
        {R"([{"segments":{"current":1,"total":9}}])", false, false, complete, Decision::Skip, ""},
        {R"({"segments":{"current":10,"total":10}})", false, false, complete, Decision::Skip, ""},
        {R"({"segments":{"current":12,"total":10}})", false, false, complete, Decision::Skip, ""},
        {R"({"segments":{"current":5,"total":0}})", false, false, complete, Decision::Skip, ""},
        // Unfinished: the four lines, then skip.
        {R"({"segments":{"current":30,"total":120}})", false, false,
         st::JsonCompleteness{Kind::Incomplete, 30, 120}, Decision::Skip, "30/120 (25.0%)"},
        {R"({"segments":{"current":2,"total":3}})", false, false,
         st::JsonCompleteness{Kind::Incomplete, 2, 3}, Decision::Skip, "2/3 (66.7%)"},
        {R"({"segments":{"total":10}})", false, false,
         st::JsonCompleteness{Kind::Incomplete, 0, 10}, Decision::Skip, "0/10 (0.0%)"},
        {R"({"segments":{"current":-3,"total":10}})", false, false,
         st::JsonCompleteness{Kind::Incomplete, 0, 10}, Decision::Skip, "0/10 (0.0%)"},
        {R"({"segments":{"current":5.0,"total":10}})", false, false,
         st::JsonCompleteness{Kind::Incomplete, 0, 10}, Decision::Skip, "0/10 (0.0%)"},
        {R"({"segments":{"current":"5","total":10}})", false, false,
         st::JsonCompleteness{Kind::Incomplete, 0, 10}, Decision::Skip, "0/10 (0.0%)"},
        // Counts keep their low 32 bits: 4294967306 is 10, 4294967297 is 1.
        {R"({"segments":{"current":4294967297,"total":4294967306}})", false, false,
         st::JsonCompleteness{Kind::Incomplete, 1, 10}, Decision::Skip, "1/10 (10.0%)"},
        // A fractional total counts 0: nothing to do.
        {R"({"segments":{"current":1,"total":10.0}})", false, false, complete, Decision::Skip, ""},
        // Unreadable, blank or not JSON: run, silently.
        {"", false, false, invalid, Decision::Run, ""},
        {"  \n\t\r\n ", false, false, invalid, Decision::Run, ""},
        {"\xe3\x80\x80\xc2\xa0", false, false, invalid, Decision::Run, ""},  // Unicode spaces
        {"{\"segments\":[\"\xff\"]}", false, false, invalid, Decision::Run, ""},
        {R"({"segments":{"current":1,"total":9})", false, false, invalid, Decision::Run, ""},
        {"{} {}", false, false, invalid, Decision::Run, ""},
        {"\xef\xbb\xbf{}", false, false, invalid, Decision::Run, ""},  // byte-order mark
        {kDirectory, false, false, invalid, Decision::Run, ""},
        {kDirectory, true, false, std::nullopt, Decision::Force, ""},
        {kDirectory, false, true, std::nullopt, Decision::Resume, ""},
    };
    for (const auto& c : cases) {
        // A new directory per row keeps the "no file" rows true, as nothing from an earlier row
        // can be at the path.
        TempDir tmp;
        fs::path path = tmp.path() / "3c027bfd26d566e7a938016b88064fff.asr.json";
        // This has to be tested before the next branch: the marker is also a set optional and
        // would otherwise be written to a regular file as its text.
        if (c.content == kDirectory) {
            fs::create_directory(path);
        } else if (c.content) {
            // The branch asks whether content is present, not whether it is non-empty, so a row
            // with "" gets an empty file, which is a different case from no file.
            write_all(path, *c.content);
        }
        // Rows have no names, so a failure is identified by its content and flags. The trace lasts
        // until the end of this round.
        SCOPED_TRACE(c.content.value_or("<no file>") + (c.force ? " force" : "") +
                     (c.resume ? " resume" : ""));
        if (c.verdict) {
            EXPECT_EQ(st::check_json_completeness(path), *c.verdict);
        }
        std::ostringstream err;
        EXPECT_EQ(st::decide_processing(path, c.force, c.resume, err), c.decision);
        // The full output is compared, so a row without progress text also fails if anything at
        // all is printed.
        EXPECT_EQ(err.str(), c.progress.empty() ? "" : warning(path, c.progress));
    }
}

TEST(Completeness, ModeNames) {
    struct Case {
        bool force, resume;
        const char* name;
    };
    // All four combinations are covered. With both flags set the name is that of force, in line
    // with the decision table, where force also wins.
    const Case cases[] = {
        {true, true, "FORCE (reprocess all)"},
        {true, false, "FORCE (reprocess all)"},
        {false, true, "RESUME (continue from checkpoint)"},
        {false, false, "SMART (skip complete, resume partial)"},
    };
    for (const auto& c : cases) EXPECT_EQ(st::processing_mode_name(c.force, c.resume), c.name);
}
