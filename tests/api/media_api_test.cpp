// test-labels: media
#include <cctype>
#include "api/media_api.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/child.hpp"
#include "support/app_state_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace media = quorvane::api::media_api;
namespace process = quorvane::core::process;
using quorvane::testing::AppStateFixture;
using quorvane::testing::HttpReply;
using quorvane::testing::TestServer;

namespace {

// ffmpeg as the handlers see it: a script that logs its argument list and where its standard
// input points, then runs the real ffmpeg. FFMPEG is fixed at the first use in a process, so
// the script is put in place before any test runs.
class FfmpegLogger : public ::testing::Environment {
public:
    // Static, so that ffmpeg_calls() can find the log without holding the environment object; both
    // paths stay empty until SetUp() has run.
    static inline fs::path dir;
    static inline fs::path log;

    void SetUp() override {
        auto found = process::run({.argv = {"sh", "-c", "command -v ffmpeg"}});
        ASSERT_TRUE(found.success()) << "ffmpeg is not installed";
        // `command -v` ends its answer with a newline. It has to go, because the path is put
        // between single quotes in the script's exec line and would otherwise name a file ending
        // in a newline.
        std::string real = found.out;
        while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
        // The process id keeps test processes that run side by side apart: each has its own script
        // and its own log.
        dir = fs::path(QUORVANE_BINARY_DIR) / "test-tmp" / ("media_api_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        log = dir / "ffmpeg.log";
        const fs::path script = dir / "ffmpeg";
        // The script appends one record per run: stdin=, one arg= line per argument, outdir= and a
        // closing end. Then exec replaces the shell with the real ffmpeg, so the caller gets that
        // program's exit status and output directly. When the last argument is "-", dirname gives
        // ".", so outdir= then describes the working directory. The temporary stream closes at the
        // end of the statement, so the script is complete before anything runs it.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "{ echo \"stdin=$(readlink /proc/$$/fd/0)\"; last=;"
                              << " for a in \"$@\"; do echo \"arg=$a\"; last=$a; done;"
                              << " echo \"outdir=$(stat -c %a \"$(dirname \"$last\")\")\";"
                              << " echo end; } >> '" << log.string() << "'\n"
                              << "exec '" << real << "' -hide_banner -loglevel error \"$@\"\n";
        // A newly written file has no execute permission, and the handlers could not start the
        // script without it.
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("QUORVANE_FFMPEG", script.c_str(), 1);
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};
// Initialising this constant registers the environment before main() starts the tests. GoogleTest
// takes ownership of the object and deletes it, so nothing here may do so.
const auto* const kFfmpegLogger = ::testing::AddGlobalTestEnvironment(new FfmpegLogger);

// One run of the script, as read back from its log by ffmpeg_calls().
struct FfmpegCall {
    std::string stdin_target;
    std::string output_dir_mode;  // of the directory of the last argument, as ffmpeg starts
    std::vector<std::string> args;  // without the two quieting options the script adds
};

// Parses the whole log again on each call. Nothing in this file empties the log, so the result
// covers every run since the process started, and the tests that expect no call or exactly one
// rely on no earlier test in the same process having run ffmpeg. Before the first run there is no
// log file; the stream then fails to open and the list is empty.
std::vector<FfmpegCall> ffmpeg_calls() {
    std::vector<FfmpegCall> calls;
    std::ifstream in(FfmpegLogger::log);
    std::string line;
    FfmpegCall current;
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start of the line, so this is a plain
        // "starts with" test.
        if (line.rfind("stdin=", 0) == 0) {
            // Starts from a blank record; otherwise the arguments of the previous run would stay
            // in front of the new ones.
            current = FfmpegCall();
            current.stdin_target = line.substr(6);
        } else if (line.rfind("outdir=", 0) == 0) {
            current.output_dir_mode = line.substr(7);
        } else if (line.rfind("arg=", 0) == 0) {
            current.args.push_back(line.substr(4));
        } else if (line == "end") {
            // A record counts only once its end line is there, so a half-written one at the end of
            // the log is left out.
            calls.push_back(current);
        }
    }
    return calls;
}

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Width and height from the first start-of-frame marker of a JPEG.
std::optional<std::pair<int, int>> jpeg_size(const std::string& jpeg) {
    // A JPEG opens with FF D8. The casts matter where char is signed: there a stored FF would read
    // as -1 and never equal 0xFF.
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8) {
        return std::nullopt;
    }
    std::size_t i = 2;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    // The furthest byte read below is i + 8, so this bound keeps every access inside the string.
    while (i + 9 < jpeg.size()) {
        if (byte(i) != 0xFF) return std::nullopt;
        const unsigned char marker = byte(i + 1);
        // Big-endian, and the length counts its own two bytes but not the two of the marker. FF E0
        // 00 10 gives 16, so the step below is 18 and goes from offset 2 to offset 20.
        const std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
        // C4 is left out because it marks Huffman tables, not a frame. In a frame segment the
        // sample precision sits at i + 4, then the height, then the width, so the pair is read in
        // reverse: 00 F0 01 40 gives {320, 240}.
        if (marker >= 0xC0 && marker <= 0xC3) {
            return std::pair{(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
        }
        i += 2 + length;
    }
    return std::nullopt;
}

const std::string kUuid = "0123456789abcdef0123456789abcdef";

TEST(ParseRange, FollowsTheRangeRulesWithoutWrapping) {
    struct Case {
        const char* value;
        std::uint64_t size;
        std::optional<media::ByteRange> expected;  // nullopt: the whole file, as without Range
    };
    // The table shows how each side is read alone: a start that is no number counts as 0, and an
    // end that is no number as the last byte. So "bytes=abc-5" is 0 to 5, and "bytes=0-1,5-9" runs
    // to 999. Values past the end are pulled back to the last byte, as with 5000 of 1000, and a
    // suffix longer than the file starts at 0 instead of wrapping below it.
    const Case kCases[] = {
        {"bytes=0-499", 1000, media::ByteRange{0, 499}},
        {"bytes=500-", 1000, media::ByteRange{500, 999}},
        {"bytes=-200", 1000, media::ByteRange{800, 999}},
        {"bytes=900-5000", 1000, media::ByteRange{900, 999}},
        {"bytes=5000-", 1000, media::ByteRange{999, 999}},
        {"bytes=0-1,5-9", 1000, media::ByteRange{0, 999}},  // "1,5" is no number
        {"0-9", 1000, media::ByteRange{0, 9}},
        {"bytes=bytes=10-20", 1000, media::ByteRange{10, 20}},
        {"bytes=0-0", 1000, media::ByteRange{0, 0}},
        {"bytes=-200", 100, media::ByteRange{0, 99}},
        {"bytes=-", 1000, media::ByteRange{0, 999}},
        {"bytes=abc-5", 1000, media::ByteRange{0, 5}},
        {"bytes=5-6-7", 1000, media::ByteRange{5, 6}},
        // Numbers beyond 64 bits read as no number.
        {"bytes=1234567890123456789012345-", 1000, media::ByteRange{0, 999}},
        {"bytes=0-1234567890123456789012345", 1000, media::ByteRange{0, 999}},
        {"bytes=-1234567890123456789012345", 1000, media::ByteRange{0, 999}},
        {"bytes=18446744073709551616-", 1000, media::ByteRange{0, 999}},
        {"bytes=18446744073709551615-", 1000, media::ByteRange{999, 999}},
        {"bytes=-18446744073709551615", 1000, media::ByteRange{0, 999}},
        // The whole file instead.
        {"bytes=0-0", 0, std::nullopt},
        {"bytes=-200", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"bytes=500-100", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=-00", 1000, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("'") + c.value + "' of " + std::to_string(c.size));
        auto got = media::parse_range(c.value, c.size);
        // Fatal on purpose: once both sides agree on having a value, reading c.expected below is
        // valid whenever got holds one.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->first, c.expected->first);
            EXPECT_EQ(got->last, c.expected->last);
        }
    }
}

TEST(FmtPlainDouble, ShortestDecimalWithoutExponentOrWholeFraction) {
    struct Case {
        double value;
        const char* text;
    };
    const Case kCases[] = {
        {2.5, "2.5"},     {10.0, "10"},        {0.0, "0"},           {-3.0, "-3"},
        {0.1, "0.1"},     {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
        {12.345, "12.345"}, {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(media::fmt_plain_double(c.value), c.text);
        // The text alone could be short but inexact; reading it back must give the very same
        // double, as for 1.0 / 3.0 with its sixteen digits.
        EXPECT_EQ(std::stod(media::fmt_plain_double(c.value)), c.value);
    }
}

TEST(ParseDouble, ReadsDecimalsAndTheNonFiniteWordsOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;  // NaN checked by isnan below
        bool nan = false;
    };
    // Overflow is not an error: 1e400 reads as infinity and 1e-400 as 0. Spaces on either side,
    // hex, an exponent without digits and a lone dot are refused, so the whole text has to be a
    // number.
    const Case kCases[] = {
        {"2.5", 2.5},       {"+3", 3.0},          {"-1.5e1", -15.0}, {".5", 0.5},   {"5.", 5.0},
        {"1e400", inf},     {"-1e400", -inf},     {"1e-400", 0.0},   {"inf", inf},  {"-Infinity", -inf},
        {"NaN", 0.0, true}, {"nan", 0.0, true},   {"abc", std::nullopt}, {"", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt},
        {".", std::nullopt}, {"nan(1)", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        auto got = media::parse_double(c.text);
        // NaN is unequal even to itself, so the comparison in the other branch would fail for a
        // correct answer.
        if (c.nan) {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(std::isnan(*got));
        } else {
            // Compares the optionals themselves, so a refused text matches only nullopt, and 0.0
            // is not mistaken for a refusal.
            EXPECT_EQ(got, c.value);
        }
    }
}

TEST(Ffmpeg, ResolvesTheSettingAsSetElseThePath) {
    EXPECT_EQ(media::resolve_ffmpeg("/usr/local/bin/ffmpeg"), "/usr/local/bin/ffmpeg");
    EXPECT_EQ(media::resolve_ffmpeg(""), "");  // set, even empty
    EXPECT_EQ(media::resolve_ffmpeg("\xff"), media::resolve_ffmpeg(nullptr));  // not text: unset
    // This path takes part in the default, so the plain name "ffmpeg" can be expected only on
    // machines that lack it.
    if (!fs::exists("/opt/homebrew/opt/ffmpeg-full/bin/ffmpeg")) {
        EXPECT_EQ(media::resolve_ffmpeg(nullptr), "ffmpeg");
    }
    auto cmd = media::ffmpeg_cmd();
    EXPECT_EQ(cmd.argv, std::vector<std::string>{media::FFMPEG()});
    // With no standard input, ffmpeg cannot wait for or swallow what is typed at the server's
    // terminal.
    EXPECT_EQ(cmd.stdin_mode, process::Stdin::Null);
    EXPECT_TRUE(cmd.working_dir.empty());
    if (!fs::exists("/opt/homebrew/opt/ffmpeg-full/lib")) {
        EXPECT_FALSE(cmd.env.has_value());
    }
}

class MediaApi : public AppStateFixture {
protected:
    void SetUp() override {
        AppStateFixture::SetUp();
        // A skip or fatal failure in the base SetUp() leaves only that function, so it must be
        // checked here before state_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        TestServer::Options options;
        options.state = state_;
        server_ = std::make_unique<TestServer>(std::move(options));
        cuts_ = quorvane::testing::media_fixtures() / "cuts.mp4";
    }

    // Duration and frame rate are fixed at 3.0 and 25.0 whatever the file holds. The values are
    // pasted into the SQL text, so a uuid or path must not contain a single quote.
    void add_video(const std::string& uuid, const fs::path& path) {
        schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration, fps) VALUES ('" + uuid + "', '" +
                      path.string() + "', '" + path.filename().string() + "', 3.0, 25.0)");
    }

    HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return server_->request("GET", target, headers);
    }

    // A file of `size` bytes whose every byte differs from its neighbours.
    fs::path pattern_file(const std::string& name, std::size_t size) {
        fs::path p = tmp_.path() / name;
        std::string bytes(size, '\0');
        // Seven times 256 is a multiple of 256, so without i / 256 the pattern would repeat every
        // 256 bytes and a slice shifted by that much would pass. With it, byte 0 is 0 and byte 256
        // is 1.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Declared before server_ and therefore destroyed after it, so the files outlive the server
    // that reads them.
    quorvane::testing::TempDir tmp_;
    std::unique_ptr<TestServer> server_;
    fs::path cuts_;
};

TEST_F(MediaApi, RangesAnswerExactlyTheFilesSlice) {
    const fs::path file = pattern_file("pattern.bin", 1000);
    const std::string bytes = read_file(file);
    add_video(kUuid, file);
    struct Case {
        const char* range;  // nullptr: no Range header
        unsigned status;
        std::uint64_t first;
        std::uint64_t last;
    };
    // The status tells whether a range was accepted, not whether part of the file is missing:
    // "bytes=0-1,5-9" answers 206 with all 1000 bytes, while the refused "bytes=500-100" answers
    // 200 with the same body.
    const Case kCases[] = {
        {"bytes=0-0", 206, 0, 0},          {"bytes=-200", 206, 800, 999}, {"bytes=900-5000", 206, 900, 999},
        {"bytes=0-1,5-9", 206, 0, 999},   {nullptr, 200, 0, 999},        {"bytes=500-100", 200, 0, 999},
        {"bytes=-0", 200, 0, 999},        {"bytes=1234567890123456789012345-3", 206, 0, 3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.range ? c.range : "(no Range)");
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.range) headers.emplace_back("Range", c.range);
        auto reply = get("/api/v1/file/" + kUuid + "/video", headers);
        ASSERT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "video/mp4");
        // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes.
        EXPECT_EQ(reply.body, bytes.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(reply.header("content-length"), std::to_string(c.last - c.first + 1));
        if (c.status == 206) {
            EXPECT_EQ(reply.header("content-range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000");
            EXPECT_FALSE(reply.header("accept-ranges"));
        } else {
            EXPECT_EQ(reply.header("accept-ranges"), "bytes");
            EXPECT_FALSE(reply.header("content-range"));
        }
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
}

TEST_F(MediaApi, StreamsLargeAndEmptyFilesWhole) {
    // 307217 bytes, an odd number, so a copy in even-sized blocks ends with a short one; losing or
    // padding it would show in the comparison.
    const fs::path big = pattern_file("big.bin", 300 * 1024 + 17);
    add_video(kUuid, big);
    auto whole = get("/api/v1/file/" + kUuid + "/video");
    ASSERT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, read_file(big));
    auto tail = get("/api/v1/file/" + kUuid + "/video", {{"Range", "bytes=100000-"}});
    ASSERT_EQ(tail.status, 206u);
    EXPECT_EQ(tail.body, read_file(big).substr(100000));

    const std::string empty_uuid = "ffffffffffffffffffffffffffffffff";
    add_video(empty_uuid, pattern_file("empty.bin", 0));
    // An empty file has no byte a range could name, so every form falls back to the whole file:
    // 200 with length 0.
    for (const char* range : {"bytes=0-0", "bytes=-200", "bytes=0-"}) {
        auto reply = get("/api/v1/file/" + empty_uuid + "/video", {{"Range", range}});
        EXPECT_EQ(reply.status, 200u) << range;
        EXPECT_EQ(reply.header("content-length"), "0");
        EXPECT_EQ(reply.header("accept-ranges"), "bytes");
    }
}

TEST_F(MediaApi, OneByteOfARealVideo) {
    add_video(kUuid, cuts_);
    auto reply = get("/api/v1/file/" + kUuid + "/video", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(reply.status, 206u);
    EXPECT_EQ(reply.body.size(), 1u);
    EXPECT_EQ(reply.header("content-range"), "bytes 0-0/" + std::to_string(fs::file_size(cuts_)));
}

TEST_F(MediaApi, UpperCaseUuidNamesTheSameVideo) {
    add_video(kUuid, cuts_);
    std::string upper = kUuid;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto reply = get("/api/v1/file/" + upper + "/video", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(reply.status, 206u);
}

TEST_F(MediaApi, UuidThatIsNotHexIsNotFoundBeforeAnyLookup) {
    // Rows exist under these names, so only the check itself can answer 404.
    const std::string kBad[] = {"nothex", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                                "0123456789abcdef0123456789abcdeg", "..%2F..%2Fetc%2Fpasswd"};
    // The second name has 31 hex digits, the third 33, and the fourth has the right length but
    // ends in g, so length and alphabet are both tested.
    for (const auto& bad : kBad) {
        SCOPED_TRACE(bad);
        add_video(bad, cuts_);
        for (const std::string suffix : {"/video", "/video?start=0&end=1", "/thumbnail?frame=0"}) {
            EXPECT_EQ(get("/api/v1/file/" + bad + suffix).status, 404u) << suffix;
        }
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
}

TEST_F(MediaApi, UnknownVideoOrMissingFile) {
    for (const std::string suffix : {"/video", "/video?start=0&end=1", "/thumbnail?frame=0"}) {
        EXPECT_EQ(get("/api/v1/file/" + kUuid + suffix).status, 404u) << suffix;
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
    add_video(kUuid, tmp_.path() / "gone.mp4");
    for (const std::string suffix : {"/video", "/video?start=0&end=1"}) {
        EXPECT_EQ(get("/api/v1/file/" + kUuid + suffix).status, 404u) << suffix;
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
    // The thumbnail does not look first; ffmpeg fails to open its input.
    EXPECT_EQ(get("/api/v1/file/" + kUuid + "/thumbnail?frame=0").status, 500u);
    // Unlike the 404 answers above, this failure comes from ffmpeg itself, and the single logged
    // call shows that it was started.
    EXPECT_EQ(ffmpeg_calls().size(), 1u);
}

TEST_F(MediaApi, ClipArgumentsAndItsPrivateFileRemoved) {
    add_video(kUuid, cuts_);
    // 12.5 - 2.5 is passed on as "10", without a fraction. The end lies beyond the 3.0 seconds
    // stored for the video, and the length is not shortened to fit.
    auto reply = get("/api/v1/file/" + kUuid + "/video?start=2.5&end=12.5");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "video/mp4");
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    // An MP4 file starts with a four-byte box size followed by the box type, here ftyp.
    EXPECT_EQ(reply.body.substr(4, 4), "ftyp");
    auto calls = ffmpeg_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stdin_target, "/dev/null");
    const auto& a = calls[0].args;
    ASSERT_EQ(a.size(), 12u);
    // Everything but the last argument, which is a random path checked separately below. Moving
    // the index to the front with +faststart needs an output ffmpeg can seek in, which a pipe is
    // not.
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.end() - 1),
              (std::vector<std::string>{"-ss", "2.5", "-i", cuts_.string(), "-t", "10", "-c", "copy", "-movflags",
                                        "+faststart", "-y"}));
    const fs::path clip = a.back();
    EXPECT_TRUE(std::regex_match(clip.filename().string(),
                                 std::regex("chunk_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.mp4")))
        << clip;
    EXPECT_EQ(clip.parent_path().parent_path(), fs::temp_directory_path());
    // The script noted the mode as ffmpeg started; by now the directory is gone and could not be
    // asked.
    EXPECT_EQ(calls[0].output_dir_mode, "700");
    EXPECT_FALSE(fs::exists(clip.parent_path())) << "the clip's directory is left behind";
}

TEST_F(MediaApi, ClipOfTwoSecondsPlaysForTwoSeconds) {
    add_video(kUuid, cuts_);
    auto reply = get("/api/v1/file/" + kUuid + "/video?start=1&end=3");
    ASSERT_EQ(reply.status, 200u);
    const fs::path out = tmp_.path() / "c.mp4";
    std::ofstream(out, std::ios::binary) << reply.body;
    auto probe = process::run(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out.string()}});
    ASSERT_TRUE(probe.success()) << probe.err;
    // The streams are copied, not encoded again, so the cut falls on existing packets and the
    // length is only near 2 seconds.
    EXPECT_NEAR(std::stod(probe.out), 2.0, 0.3);
}

TEST_F(MediaApi, ClipTimesThatCannotMakeAClip) {
    add_video(kUuid, cuts_);
    // "end=abc" counts as 0, so 5 to 0 runs backwards. In the last query both times are finite,
    // but their difference, 2e308, exceeds the largest double and becomes infinite.
    for (const char* query : {"start=nan&end=5", "start=0&end=NaN", "start=0&end=inf", "start=-inf&end=1",
                              "start=10&end=10", "start=5&end=abc", "start=3&end=1",
                              "start=-1e308&end=1e308"}) {
        EXPECT_EQ(get("/api/v1/file/" + kUuid + "/video?" + std::string(query)).status, 400u) << query;
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
    // A time that does not read counts as 0.
    ASSERT_EQ(get("/api/v1/file/" + kUuid + "/video?start=abc&end=1").status, 200u);
    auto calls = ffmpeg_calls();
    ASSERT_EQ(calls.size(), 1u);
    // Index 1 is the value after -ss and index 5 the one after -t: start 0, length 1 - 0.
    EXPECT_EQ(calls[0].args[1], "0");
    EXPECT_EQ(calls[0].args[5], "1");
}

TEST_F(MediaApi, OneClipTimeAloneServesTheFile) {
    add_video(kUuid, cuts_);
    for (const char* query : {"start=1", "end=2"}) {
        auto reply = get("/api/v1/file/" + kUuid + "/video?" + std::string(query));
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("accept-ranges"), "bytes");
        EXPECT_EQ(reply.body.size(), fs::file_size(cuts_));
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
}

TEST_F(MediaApi, FailedClipIs500AndLeavesNothing) {
    add_video(kUuid, pattern_file("not-a-video.mp4", 4096));
    EXPECT_EQ(get("/api/v1/file/" + kUuid + "/video?start=0&end=1").status, 500u);
    auto calls = ffmpeg_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The logged output path is the only trace of where the clip would have been, so it is used to
    // look for leftovers.
    EXPECT_FALSE(fs::exists(fs::path(calls[0].args.back()).parent_path()));
}

TEST_F(MediaApi, ThumbnailCropsOnlyWithAllFourValues) {
    add_video(kUuid, cuts_);
    struct Case {
        const char* query;
        const char* filter;
        std::pair<int, int> size;
    };
    // The query gives x, y, w, h but the crop filter wants w:h:x:y, so x=10, y=20, w=100, h=50
    // becomes crop=100:50:10:20. The backslash keeps the comma inside eq() from ending the filter.
    // Without h the crop is dropped and the full 320 by 240 frame comes back.
    const Case kCases[] = {
        {"frame=5&x=0&y=0&w=64&h=48", "select=eq(n\\,5),crop=64:48:0:0", {64, 48}},
        {"frame=30&x=10&y=20&w=100&h=50&other=1", "select=eq(n\\,30),crop=100:50:10:20", {100, 50}},
        {"frame=5&x=0&y=0&w=64", "select=eq(n\\,5)", {320, 240}},
        {"frame=0", "select=eq(n\\,0)", {320, 240}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto reply = get("/api/v1/file/" + kUuid + "/thumbnail?" + std::string(c.query));
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "image/jpeg");
        EXPECT_EQ(reply.header("cache-control"), "public, max-age=86400");
        EXPECT_EQ(jpeg_size(reply.body), c.size);
        auto calls = ffmpeg_calls();
        ASSERT_FALSE(calls.empty());
        // The log grows with each case, so the newest call is the one this request made.
        EXPECT_EQ(calls.back().stdin_target, "/dev/null");
        EXPECT_EQ(calls.back().args,
                  (std::vector<std::string>{"-i", cuts_.string(), "-vf", c.filter, "-frames:v", "1", "-f",
                                            "image2pipe", "-vcodec", "mjpeg", "-"}));
    }
}

TEST_F(MediaApi, ThumbnailPastTheEndIsEmptyAndBadQueriesAre400) {
    add_video(kUuid, cuts_);
    auto past = get("/api/v1/file/" + kUuid + "/thumbnail?frame=100000");
    // No frame passes the select filter, so the reply is a success with an empty body, not an
    // error.
    EXPECT_EQ(past.status, 200u);
    EXPECT_EQ(past.body, "");
    EXPECT_EQ(ffmpeg_calls().size(), 1u);
    // 99999999999 does not fit in 32 bits and is refused even though w without x, y and h would
    // not crop. A repeated frame is refused as well, and the unchanged call count below shows that
    // ffmpeg is not started for these.
    for (const char* query : {"", "?x=1", "?frame=abc", "?frame=1&frame=2", "?frame=1&w=99999999999"}) {
        EXPECT_EQ(get("/api/v1/file/" + kUuid + "/thumbnail" + std::string(query)).status, 400u) << query;
    }
    EXPECT_EQ(ffmpeg_calls().size(), 1u);
}

}  // namespace
