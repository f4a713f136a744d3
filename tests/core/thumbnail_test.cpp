// test-labels: workbench
#include "core/thumbnail.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/processor/fake_root.hpp"
#include "support/media_fixtures.hpp"
#include "support/store_fixture.hpp"
#include "support/what_of.hpp"

namespace fs = std::filesystem;
using quorvane::core::thumbnail::parse_thumbnail_result;
using quorvane::core::thumbnail::run_thumbnails_command;
using quorvane::core::thumbnail::ThumbnailExtractor;
using quorvane::core::thumbnail::ThumbnailResult;
using quorvane::core::thumbnail::ThumbnailsCommandPaths;
using quorvane::testing::FakeProjectRoot;
using quorvane::testing::read_text;
using quorvane::testing::what_of;
using quorvane::testing::write_text;

namespace {

// Two well-formed UUIDs, so that an answer prepared for one leaves the other to the script's
// normal work.
const std::string kUuid = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// The thumbnail script of a fake project root (the interpreter is /bin/sh). It appends its
// arguments to runs.log, one per line and "--" after each run. When answers/<uuid>.out exists it
// prints that instead of working, and when answers/<uuid>.err exists it prints that on standard
// error and exits with status 3; otherwise it writes the images and prints the JSON answer.
constexpr const char* kFakeScript = R"SH(root=$(dirname "$0")/..
{ printf '%s\n' "$@"; echo --; } >> "$root/runs.log"
uuid=$2; dir=$4; n=$6
if [ -f "$root/answers/$uuid.err" ]; then cat "$root/answers/$uuid.err" >&2; exit 3; fi
if [ -f "$root/answers/$uuid.out" ]; then cat "$root/answers/$uuid.out"; exit 0; fi
mkdir -p "$dir/$uuid"
files=""; i=0
while [ "$i" -lt "$n" ]; do
  f="$dir/$uuid/$(printf 'thumb_%03d.jpg' "$i")"
  echo jpeg > "$f"
  files="$files${files:+,}\"$f\""
  i=$((i + 1))
done
printf '{"uuid": "%s", "count": %s, "files": [%s]}\n' "$uuid" "$n" "$files"
)SH";

// Tests steer the script and watch it through files alone: answer() and fail() choose what it does
// for a UUID, leave_set() puts images on disk without it, and runs() reads back how it was called.
class ThumbnailRoot : public FakeProjectRoot {
public:
    ThumbnailRoot() {
        // The file keeps the .py name the extractor asks for, though its text is shell.
        script("thumbnail_extractor.py", kFakeScript);
        // Made beforehand, so that answer() and fail() have a directory to write into.
        fs::create_directories(root() / "answers");
    }
    fs::path thumbs() const { return out_dir(); }
    // The root tells the extractor where its interpreter and script are. Each call gives a new
    // extractor, so a set reused between two of them has to come from the disk.
    ThumbnailExtractor extractor(std::uint32_t count) const { return {thumbs(), count, root()}; }

    // Each run's arguments.
    std::vector<std::vector<std::string>> runs() const {
        // Starts with one empty entry for the first run, and each "--" opens the next, so one
        // entry too many is left and dropped at the end. The log "a", "b", "--", "c", "--" gives
        // {a, b} and {c}; an empty log gives no runs. A test must not pass "--" or a line break as
        // an argument, because the log could not tell it from its own marks.
        std::vector<std::vector<std::string>> out(1);
        std::istringstream in(read_text(root() / "runs.log"));
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                out.emplace_back();
            } else {
                out.back().push_back(line);
            }
        }
        out.pop_back();
        return out;
    }
    // The script prints this text, exits with status 0 and makes no images.
    void answer(const std::string& uuid, const std::string& stdout_text) const {
        write_text(root() / "answers" / (uuid + ".out"), stdout_text);
    }
    // The script looks for the .err file first, so this wins over answer() for the same UUID.
    void fail(const std::string& uuid, const std::string& stderr_text) const {
        write_text(root() / "answers" / (uuid + ".err"), stderr_text);
    }
    // A set of `n` images as an earlier run left it.
    void leave_set(const std::string& uuid, std::uint32_t n) const {
        // The directory is made even when n is 0; that is how an empty set differs from no set.
        fs::create_directories(thumbs() / uuid);
        for (std::uint32_t i = 0; i < n; ++i) write_text(file(uuid, i), "jpeg");
    }
    std::string file(const std::string& uuid, std::uint32_t i) const {
        // Takes the name from the library while the script formats its own, so comparing the two
        // also checks that they agree.
        return (thumbs() / uuid / quorvane::core::thumbnail::thumbnail_file_name(i)).string();
    }
};

// A blank line is kept as an empty string, but the final newline adds no entry, and empty text
// gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(ThumbnailResultReader, IsStrict) {
    // The same value is read from both forms: an object, with its fields in any order and unknown
    // ones ignored, and an array, where the position decides.
    const ThumbnailResult two{kUuid, 2, {"a/thumb_000.jpg", "a/thumb_001.jpg"}};
    EXPECT_EQ(parse_thumbnail_result(R"({"files": ["a/thumb_000.jpg", "a/thumb_001.jpg"], "count": 2,
                                        "uuid": "0123456789abcdef0123456789abcdef", "note": {"x": 1}})"),
              two);
    EXPECT_EQ(parse_thumbnail_result(R"(["0123456789abcdef0123456789abcdef", 2,
                                        ["a/thumb_000.jpg", "a/thumb_001.jpg"]])"),
              two);

    struct Case {
        const char* text;
        const char* cause;
    };
    // The count is unsigned, so -1 is refused. Progress text before the JSON is refused as well,
    // so the script's standard output has to be the answer alone.
    const Case kCases[] = {
        {R"({"uuid": "u", "count": 1, "count": 1, "files": []})", "duplicate field `count`"},
        {R"({"uuid": "u", "count": 0})", "missing field `files`"},
        {R"({"uuid": "u", "count": -1, "files": []})", "expected u64"},
        {R"("done")", "expected struct ThumbnailResult"},
        {R"(["u", 0])", "invalid length 2, expected struct ThumbnailResult with 3 elements"},
        {"Extracting...\n{\"uuid\": \"u\", \"count\": 0, \"files\": []}", "expected value"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : kCases) {
        std::string what = what_of([&] { parse_thumbnail_result(c.text); });
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(what.rfind("Failed to parse thumbnail result: ", 0), 0u) << what;
        EXPECT_NE(what.find(c.cause), std::string::npos) << what << " lacks " << c.cause;
        EXPECT_NE(what.find(" at line "), std::string::npos) << what;
    }
}

TEST(ThumbnailExtractor, ReusesACompleteSetAndRunsTheScriptOtherwise) {
    struct Case {
        std::uint32_t left;  // images left by an earlier run; -1: no directory
        std::uint32_t count;
        bool runs;
    };
    constexpr std::uint32_t kNoDirectory = ~0u;
    // A larger set serves a smaller request: with 6 images left and 3 wanted, the first 3 are
    // returned without a run. With 8 wanted the 6 do not suffice and the script makes the whole
    // set. A count of 0 needs no image, only the directory.
    const Case kCases[] = {
        {6, 6, false}, {6, 3, false}, {6, 8, true}, {6, 0, false},
        {0, 0, false},             // an empty directory holds the whole empty set
        {0, 2, true},              // an empty directory
        {kNoDirectory, 0, true},   // no directory: the script runs with "-c" "0"
        {kNoDirectory, 4, true},
    };
    for (const auto& c : kCases) {
        // A new root for each case, so that neither images nor the run log carry over.
        ThumbnailRoot root;
        if (c.left != kNoDirectory) root.leave_set(kUuid, c.left);
        auto result = root.extractor(c.count).get_or_create("/videos/clip.mp4", kUuid);

        std::vector<std::string> expected_files;
        // The expected answer is the same whether it comes from the disk or from the script; only
        // the run log tells the two apart.
        for (std::uint32_t i = 0; i < c.count; ++i) expected_files.push_back(root.file(kUuid, i));
        EXPECT_EQ(result, (ThumbnailResult{kUuid, c.count, expected_files})) << c.left << " left, count " << c.count;
        auto runs = root.runs();
        // Has to stop the test on failure, because runs[0] is read next.
        ASSERT_EQ(runs.size(), c.runs ? 1u : 0u) << c.left << " left, count " << c.count;
        if (c.runs) {
            // The order matters to the script: it takes the UUID from $2, the directory from $4
            // and the count from $6.
            EXPECT_EQ(runs[0], (std::vector<std::string>{"/videos/clip.mp4", kUuid, "-o", root.thumbs().string(),
                                                         "-c", std::to_string(c.count)}));
        }
    }
}

TEST(ThumbnailExtractor, ReturnsTheScriptsAnswerUnchanged) {
    ThumbnailRoot root;
    // Neither the UUID nor the count matches the request for 6 images, which shows that extract
    // does not compare the answer with what was asked.
    root.answer(kUuid, R"({"uuid": "something else", "count": 1, "files": ["x.jpg"]})");
    EXPECT_EQ(root.extractor(6).extract("/v/a.mp4", kUuid), (ThumbnailResult{"something else", 1, {"x.jpg"}}));
}

TEST(ThumbnailExtractor, PassesAVideoPathThatLooksLikeAnOptionAsAPath) {
    ThumbnailRoot root;
    root.extractor(1).extract("-c.mp4", kUuid);
    // The first call has already left a complete set of one image for this UUID, yet two runs are
    // expected: extract does not look for a set to reuse.
    root.extractor(1).extract("--help", kUuid);
    auto runs = root.runs();
    ASSERT_EQ(runs.size(), 2u);
    // With "./" in front the path names the same file, but an argument parser no longer takes it
    // for an option.
    EXPECT_EQ(runs[0][0], "./-c.mp4");
    EXPECT_EQ(runs[1][0], "./--help");
}

TEST(ThumbnailExtractor, RefusesAUuidThatIsNot32HexCharacters) {
    ThumbnailRoot root;
    // In turn: a path that climbs out, 31 characters, an option, nothing, 32 characters with a
    // final g, and 33 with a slash at the end.
    for (const char* bad : {"../../etc", "0123456789abcdef0123456789abcde", "-o", "",
                            "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef/"}) {
        for (bool reuse : {true, false}) {
            // A count of 0 is the hardest case for reuse, because an existing directory is then
            // enough. The empty UUID would name the thumbnail directory itself, so the check has
            // to come before the lookup.
            auto extractor = root.extractor(reuse ? 0 : 2);
            std::string what = what_of([&] {
                reuse ? extractor.get_or_create("/v/a.mp4", bad) : extractor.extract("/v/a.mp4", bad);
            });
            EXPECT_EQ(what.rfind("Invalid video UUID", 0), 0u) << bad << ": " << what;
        }
    }
    EXPECT_TRUE(root.runs().empty());
    // A refused UUID leaves nothing behind on disk either.
    EXPECT_TRUE(fs::is_empty(root.thumbs()));
}

TEST(ThumbnailExtractor, ErrorTexts) {
    ThumbnailRoot root;
    root.fail(kUuid, "no video stream\n");
    // What the script wrote to standard error is passed on whole, with its final newline.
    EXPECT_EQ(what_of([&] { root.extractor(2).extract("/v/a.mp4", kUuid); }),
              "Thumbnail extraction failed: no video stream\n");

    // Here the script exits with status 0, so the error has to come from reading its output.
    root.answer(kOther, "Extracted 2 thumbnails\n");
    std::string what = what_of([&] { root.extractor(2).extract("/v/a.mp4", kOther); });
    EXPECT_EQ(what.rfind("Failed to parse thumbnail result: ", 0), 0u) << what;

    // Without the interpreter the process cannot even start. No set can be reused either, because
    // the failing run above ended before making a directory. The UUID's .err file plays no part,
    // since the script never gets to read it.
    fs::remove(root.root() / "venv" / "bin" / "python");
    // The error is caught here rather than through what_of, because the test needs its chain: the
    // outer context first, then the system's cause.
    try {
        root.extractor(2).get_or_create("/v/a.mp4", kUuid);
        FAIL() << "ran without an interpreter";
    } catch (const quorvane::Error& e) {
        ASSERT_EQ(e.chain().size(), 2u) << e.what();
        EXPECT_EQ(e.chain()[0], "Failed to run thumbnail extractor");
        EXPECT_NE(e.chain()[1].find("No such file"), std::string::npos) << e.what();
    }
}

TEST(ThumbnailExtractor, TheProjectScriptMakesASetThatIsThenReused) {
    quorvane::testing::TempDir out;
    const auto video = quorvane::testing::media_fixtures() / "cuts.mp4";
    // Uses the project's own script and interpreter in place of the shell one, on a real video.
    ThumbnailExtractor extractor(out.path() / "thumbnails", 3, quorvane::testing::script_root());
    auto made = extractor.get_or_create(video.string(), kUuid);
    std::vector<std::string> files;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto file = out.path() / "thumbnails" / kUuid / quorvane::core::thumbnail::thumbnail_file_name(i);
        files.push_back(file.string());
        // A JPEG begins with the SOI marker.
        EXPECT_EQ(read_text(file).substr(0, 2), "\xFF\xD8") << file;
    }
    EXPECT_EQ(made, (ThumbnailResult{kUuid, 3, files}));

    // The second answer comes from the disk: it survives the script's absence.
    ThumbnailExtractor without_script(out.path() / "thumbnails", 3, out.path() / "no-root");
    EXPECT_EQ(without_script.get_or_create(video.string(), kUuid), made);
}

namespace {

// Joins a video store with a fake project root, so the command runs from the stored videos to the
// printed lines. Each test gets a new fixture object, and with it an empty run log.
class ThumbnailsCommand : public quorvane::testing::StoreFixture {
protected:
    std::int64_t add_video(const std::string& uuid, const std::string& name) {
        quorvane::core::db::VideoRecord video;
        video.file_uuid = uuid;
        video.file_name = name;
        // No such file exists; the shell script only logs the path and does not open it.
        video.file_path = "/videos/" + name;
        return store_->register_video(video);
    }

    struct Output {
        int status;
        std::vector<std::string> out, err;
    };
    Output run(const std::optional<std::string>& uuid, std::uint32_t count) {
        // The two streams are captured apart, so the tests see the order within each but not
        // between them. An exception from the command passes through to the caller.
        std::ostringstream out, err;
        int status = run_thumbnails_command(*store_, uuid, count, out, err,
                                            ThumbnailsCommandPaths{root_.thumbs(), root_.root()});
        return {status, lines_of(out.str()), lines_of(err.str())};
    }

    ThumbnailRoot root_;
};

}  // namespace

TEST_F(ThumbnailsCommand, OneVideoTwiceRunsTheScriptOnce) {
    add_video(kUuid, "clip.mp4");
    // The blank first line belongs to the video's heading, and the command prints it before each
    // video.
    const std::vector<std::string> expected = {"", "Generating thumbnails for: clip.mp4 (" + kUuid + ")",
                                               "  Generated 3 thumbnails"};
    // Both rounds print the same text, so the run log is what shows that the second one reused the
    // set.
    for (int i = 0; i < 2; ++i) {
        auto got = run(kUuid, 3);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, expected) << "run " << i;
        EXPECT_TRUE(got.err.empty());
    }
    EXPECT_EQ(root_.runs().size(), 1u);
    EXPECT_TRUE(fs::exists(root_.file(kUuid, 2)));
}

TEST_F(ThumbnailsCommand, AFailingVideoDoesNotStopTheOthers) {
    // It has the right length of 32, and only the final Z makes it invalid.
    const std::string refused = "0123456789abcdef0123456789abcdeZ";
    add_video(kUuid, "first.mp4");
    add_video(refused, "odd.mp4");
    add_video(kOther, "last.mp4");
    // One video fails on the script's answer and one on its UUID. Both come before the good one in
    // the order of work, so its success shows that the command went on.
    root_.answer(kOther, "not json\n");

    auto got = run(std::nullopt, 2);
    // Failures of single videos are reported as text only and do not change the status.
    EXPECT_EQ(got.status, 0);
    // Highest id first.
    EXPECT_EQ(got.out, (std::vector<std::string>{
                           "", "Generating thumbnails for: last.mp4 (" + kOther + ")",
                           "", "Generating thumbnails for: odd.mp4 (" + refused + ")",
                           "", "Generating thumbnails for: first.mp4 (" + kUuid + ")",
                           "  Generated 2 thumbnails"}));
    // Just the outer message of an error is printed here: the reason why the JSON could not be
    // read is left out. The lines follow the order of the videos.
    EXPECT_EQ(got.err, (std::vector<std::string>{
                           "  Failed to generate thumbnails: Failed to parse thumbnail result",
                           "  Failed to generate thumbnails: Invalid video UUID \"" + refused +
                               "\": expected 32 hexadecimal characters"}));
    // The refused UUID reached neither the script nor a directory name.
    auto runs = root_.runs();
    ASSERT_EQ(runs.size(), 2u);
    // Argument 1 is the UUID, so this shows which videos reached the script.
    EXPECT_EQ(runs[0][1], kOther);
    EXPECT_EQ(runs[1][1], kUuid);
    EXPECT_FALSE(fs::exists(root_.thumbs() / refused));
}

TEST_F(ThumbnailsCommand, AnUnknownUuidEndsTheCommand) {
    add_video(kUuid, "clip.mp4");
    // A UUID asked for by name that is not stored ends in an exception rather than a line on the
    // error stream, and the stored video is not used in its place.
    EXPECT_EQ(what_of([&] { run(kOther, 6); }), "Video not found: " + kOther);
    EXPECT_TRUE(root_.runs().empty());
}

// With an empty store the command succeeds, printing no heading and no notice.
TEST_F(ThumbnailsCommand, NoVideosPrintNothing) {
    auto got = run(std::nullopt, 6);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.out.empty());
    EXPECT_TRUE(got.err.empty());
    EXPECT_TRUE(root_.runs().empty());
}
