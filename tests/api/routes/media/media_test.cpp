// test-labels: media
#include "api/routes/media/media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/media/bbox_overlay.hpp"
#include "api/routes/media/ffmpeg.hpp"
#include "api/routes/media/filters.hpp"
#include "api/routes/media/request.hpp"
#include "api/routes/media/streaming.hpp"
#include "api/routes/media/trace_overlay.hpp"
#include "core/process/child.hpp"
#include "support/api_routes_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace media = quorvane::api::routes::media;
namespace process = quorvane::core::process;
using quorvane::testing::ApiRoutesFixture;
using quorvane::testing::HttpReply;
using quorvane::testing::LogCapture;
using quorvane::testing::read_file;

namespace {

// ffmpeg as the handlers see it: a script that logs its argument list and where its standard
// input points, then runs the real ffmpeg. ffmpeg_binary() is fixed at the first use in a process, so
// the script is put in place before any test runs.
class FfmpegLogger : public ::testing::Environment {
public:
    // Static, because SetUp fills these in and the free function ffmpeg_calls() and the MediaApi
    // fixture read them without holding the environment object.
    static inline fs::path dir;
    static inline fs::path log;
    static inline fs::path tmp;

    // Looks up the real ffmpeg on the PATH, writes the logging script that ends by replacing
    // itself with that program, and then points QUORVANE_FFMPEG and TMPDIR into the build
    // directory. The trailing newline of the lookup has to go, since the path is pasted between
    // quotes into the script's exec line.
    void SetUp() override {
        auto found = process::run({.argv = {"sh", "-c", "command -v ffmpeg"}});
        ASSERT_TRUE(found.success()) << "ffmpeg is not installed";
        std::string real = found.out;
        while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
        // The process number in the name keeps test processes that run at the same time out of
        // each other's log and temporary files.
        dir = fs::path(QUORVANE_BINARY_DIR) / "test-tmp" / ("media_api_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        log = dir / "ffmpeg.log";
        // For each run the script appends one block to the log: a stdin= line, an arg= line per
        // argument, a script= line after a filter script, an outdir= line with the permission bits
        // of the last argument's directory, and end. ffmpeg_calls() depends on these prefixes. The
        // descriptors are read from the shell's own /proc entry, which holds what ffmpeg inherits
        // through exec.
        const fs::path script = dir / "ffmpeg";
        // A filter script is copied aside: the handler removes its own copy.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "{ echo \"stdin=$(readlink /proc/$$/fd/0)\"; last=; prev=;"
                              // A descriptor handed down is logged as the file it is open on.
                              << " for a in \"$@\"; do case \"$a\" in"
                              << " /dev/fd/*) echo \"arg=fd:$(readlink /proc/$$/fd/${a#/dev/fd/})\";;"
                              << " *) echo \"arg=$a\";; esac;"
                              << " if [ \"$prev\" = -filter_complex_script ]; then"
                              << " cp \"$a\" '" << dir.string() << "/script-'$$.txt;"
                              << " echo \"script=" << dir.string() << "/script-$$.txt\"; fi;"
                              << " prev=$a; last=$a; done;"
                              << " echo \"outdir=$(stat -c %a \"$(dirname \"$last\")\")\";"
                              << " echo end; } >> '" << log.string() << "'\n"
                              << "exec '" << real << "' -hide_banner -loglevel error \"$@\"\n";
        // The handlers start this file as a program, so it needs the execute bit that a freshly
        // written file lacks.
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("QUORVANE_FFMPEG", script.c_str(), 1);
        // The handlers' temporary files, and the saved ffmpeg error, stay inside the build.
        tmp = dir / "tmp";
        // Has to exist before TMPDIR names it: fs::temp_directory_path() reports an error when its
        // result is not a directory.
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    // Runs after the last test, when no test needs the log or the copied filter scripts any more.
    // The error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};
// The initializer registers the environment before main runs, and GoogleTest calls its SetUp ahead
// of the first test. GoogleTest owns the object from then on, so it must not be deleted here.
const auto* const kFfmpegLogger = ::testing::AddGlobalTestEnvironment(new FfmpegLogger);

// One block of the script's log, that is, one start of ffmpeg. It records what can no longer be
// looked up once the handler has removed its directory.
struct FfmpegCall {
    std::string stdin_target;
    std::string script;  // the filter script as ffmpeg found it, if one was given
    std::string output_dir_mode;  // of the directory of the last argument, as ffmpeg starts
    std::vector<std::string> args;  // without the two quieting options the script adds
};

// Reads the whole log again on each call and returns the runs in the order they were logged. When
// no ffmpeg has run there is no log file; the stream then yields no lines and the result is empty,
// which is what the tests that expect no run rely on. Runs add up until a test removes the log.
std::vector<FfmpegCall> ffmpeg_calls() {
    std::vector<FfmpegCall> calls;
    std::ifstream in(FfmpegLogger::log);
    std::string line;
    FfmpegCall current;
    while (std::getline(in, line)) {
        if (line.rfind("stdin=", 0) == 0) {
            // A new block starts from an empty record, so arguments of the block before it cannot
            // carry over.
            current = FfmpegCall();
            current.stdin_target = line.substr(6);
        } else if (line.rfind("outdir=", 0) == 0) {
            current.output_dir_mode = line.substr(7);
        } else if (line.rfind("script=", 0) == 0) {
            // Reads the script's copy in full and in binary, because the tests compare the graph
            // byte for byte.
            std::ifstream script(line.substr(7), std::ios::binary);
            current.script.assign(std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>());
        } else if (line.rfind("arg=", 0) == 0) {
            current.args.push_back(line.substr(4));
        } else if (line == "end") {
            // A run counts once its closing line is there, so a half-written block is left out.
            calls.push_back(current);
        }
    }
    return calls;
}

// Width and height from the first start-of-frame marker of a JPEG.
std::optional<std::pair<int, int>> jpeg_size(const std::string& jpeg) {
    // A JPEG opens with the bytes FF D8. The cast matters: a plain char may be signed, and 0xFF
    // would then compare as -1.
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8) {
        return std::nullopt;
    }
    std::size_t i = 2;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    // Walks from segment to segment. The loop condition keeps the furthest read, at i + 8, inside
    // the data.
    while (i + 9 < jpeg.size()) {
        if (byte(i) != 0xFF) return std::nullopt;
        const unsigned char marker = byte(i + 1);
        // The length is big-endian and counts its own two bytes but not the two marker bytes,
        // hence the step of 2 + length below.
        const std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
        // In a frame header the height is stored before the width, so the pair is put together in
        // reverse. Width bytes 01 40 give 1 * 256 + 64 = 320.
        if (marker >= 0xC0 && marker <= 0xC3) {
            return std::pair{(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
        }
        i += 2 + length;
    }
    return std::nullopt;
}

// Thirty-two hexadecimal digits, the form the routes accept; the same text with 31 or 33 digits
// answers 404 further down.
const std::string kUuid = "0123456789abcdef0123456789abcdef";

// How a logged ffmpeg argument reads when ffmpeg was handed `file` as a descriptor.
std::string via_fd(const fs::path& file) { return "fd:" + file.string(); }

TEST(ParseRange, FollowsTheRangeRulesWithoutWrapping) {
    struct Case {
        const char* value;
        std::uint64_t size;
        std::optional<media::ByteRange> expected;  // nullopt: the whole file, as without Range
    };
    // A part that does not read as a number takes its default: 0 for the start and size - 1 for
    // the end. A start past the file is pulled back to the last byte, so 5000 of 1000 gives 999 to
    // 999, and a suffix longer than the file starts at 0. The largest 64-bit number still reads
    // and is then limited by the size; one more counts as unreadable. An empty file, a suffix of
    // zero and an end before the start give no range.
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
        // Presence is compared first and ends the test on a mismatch, because the lines below look
        // into both optionals.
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
    // The exponent is written out for small and large values alike, so 1e-7 becomes 0.0000001 and
    // 1e21 becomes a one with 21 zeros. A whole number loses its fraction: 10.0 is "10".
    const Case kCases[] = {
        {2.5, "2.5"},     {10.0, "10"},        {0.0, "0"},           {-3.0, "-3"},
        {0.1, "0.1"},     {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
        {12.345, "12.345"}, {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(media::ffmpeg_time(c.value), c.text);
        // Reading the text back must give exactly the same double, so shortening may not cost any
        // precision. For one third that takes sixteen digits.
        EXPECT_EQ(std::stod(media::ffmpeg_time(c.value)), c.value);
    }
}

TEST(ParseDouble, ReadsDecimalsAndTheNonFiniteWordsOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;  // NaN checked by isnan below
        bool nan = false;
    };
    // Too large a number reads as infinity and too small a one as 0, not as a failure, so a caller
    // that needs a finite value has to check for that itself. Surrounding blanks, hexadecimal and
    // "nan(1)", which the C function strtod would take, are refused, as is a number with text left
    // over.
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
        // NaN differs from everything, itself included, so the plain comparison in the other
        // branch would fail for it.
        if (c.nan) {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(std::isnan(*got));
        } else {
            // Compares two optionals: a refused text equals nullopt and nothing else, so a parsed
            // 0 would not pass for it.
            EXPECT_EQ(got, c.value);
        }
    }
}

TEST(Ffmpeg, ResolvesTheSettingAsSetElseThePath) {
    EXPECT_EQ(media::resolve_ffmpeg_binary("/usr/local/bin/ffmpeg"), "/usr/local/bin/ffmpeg");
    EXPECT_EQ(media::resolve_ffmpeg_binary(""), "");  // set, even empty
    EXPECT_EQ(media::resolve_ffmpeg_binary("\xff"), media::resolve_ffmpeg_binary(nullptr));  // not text: unset
    // A machine with this installation resolves to another program, so the plain name is expected
    // only where the directory is absent. The line above avoids the question by comparing two
    // resolved results.
    if (!fs::exists("/opt/homebrew/opt/ffmpeg-full/bin/ffmpeg")) {
        EXPECT_EQ(media::resolve_ffmpeg_binary(nullptr), "ffmpeg");
    }
    // The base that commands are built on: just the program, with no input to read and no working
    // directory of its own. The environment is left alone unless the library directory tested for
    // below exists.
    auto cmd = media::ffmpeg_command();
    EXPECT_EQ(cmd.argv, std::vector<std::string>{media::ffmpeg_binary()});
    EXPECT_EQ(cmd.stdin_mode, process::Stdin::Null);
    EXPECT_TRUE(cmd.working_dir.empty());
    if (!fs::exists("/opt/homebrew/opt/ffmpeg-full/lib")) {
        EXPECT_FALSE(cmd.env.has_value());
    }
}

// Every option value ffmpeg logs ("Setting 'name' to value '...'") while it parses `graph`, as
// (name, value) pairs, after a one-frame run on a small generated picture: what each filter
// receives once the graph and option levels are read.
std::vector<std::pair<std::string, std::string>> options_as_parsed(const std::string& graph, const fs::path& dir) {
    const fs::path script = dir / "graph.txt";
    // The temporary stream closes at the end of this statement, so the graph is completely on disk
    // before ffmpeg opens it.
    std::ofstream(script, std::ios::binary) << graph;
    // Starts ffmpeg by name and not through QUORVANE_FFMPEG, so this run does not appear in the
    // script's log. The picture lasts 0.04 s at 25 frames per second, which is one frame, and
    // ffmpeg's debug messages arrive in r.err.
    auto r = process::run({.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "debug", "-f", "lavfi", "-i",
                                    "color=c=black:s=64x48:r=25:d=0.04", "-filter_complex_script", script.string(),
                                    "-frames:v", "1", "-f", "null", "-"}});
    EXPECT_TRUE(r.success()) << r.err;
    std::vector<std::pair<std::string, std::string>> out;
    // The value group is greedy and tied to the end of the line, so quotes inside a value stay
    // part of it and the last quote is the closing one.
    const std::regex setting("Setting '([a-z_]+)' to value '(.*)'$");
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, setting)) out.emplace_back(m[1], m[2]);
    }
    return out;
}

TEST(TraceOverlay, FilterListInDrawingOrder) {
    using media::Box;
    // Trace 7 spans frames 30 to 31 because its boxless row at 29 is left out, and trace 9 spans
    // 30 to 33. Frame 32 of trace 9 comes twice with different boxes; the later box replaces the
    // earlier one in both drawings.
    const std::vector<media::OverlayRow> rows = {
        {7, 29, std::nullopt, "Boxless"},  // draws nothing, names nothing
        {7, 30, Box{10, 20, 40, 50}, std::nullopt},
        {7, 31, Box{12, 22, 40, 50}, "Late"},  // the first row decides: Stranger_007
        {9, 30, Box{100, 20, 30, 30}, "Ann"},
        {9, 32, Box{1, 1, 1, 1}, std::nullopt},
        {9, 32, Box{110, 24, 30, 30}, std::nullopt},  // repeated: drawn twice with this box
        {9, 33, Box{112, 26, 30, 30}, std::nullopt},
    };
    const auto f = media::trace_overlay_filters(rows, kUuid, 240, 3, 20);
    const std::vector<std::string> expected = {
        R"(drawtext=text='Frame %{n}  %{pts}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=210)",
        R"(drawtext=text='Cut\: 3':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=188)",
        R"(drawtext=text='0123456789abcdef0123456789abcdef':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=166)",
        R"(drawtext=text='Trace 7\: start=30  Stranger_007':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=144:enable='between(n,10,11)')",
        R"(drawtext=text='Trace 9\: start=30  Ann':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=122:enable='between(n,10,13)')",
        R"(drawbox=x=10:y=20:w=40:h=50:color=green@0.3:thickness=1:enable='between(n,10,11)')",
        R"(drawbox=x=10:y=20:w=40:h=50:color=green@0.5:thickness=4:enable='between(n,10,10)')",
        R"(drawtext=text='7':x=12:y=22:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,10,10)')",
        R"(drawbox=x=12:y=22:w=40:h=50:color=green@0.5:thickness=4:enable='between(n,11,11)')",
        R"(drawtext=text='7':x=14:y=24:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,11,11)')",
        R"(drawbox=x=100:y=20:w=30:h=30:color=green@0.3:thickness=1:enable='between(n,10,13)')",
        R"(drawbox=x=100:y=20:w=30:h=30:color=green@0.5:thickness=4:enable='between(n,10,10)')",
        R"(drawtext=text='9':x=102:y=22:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,10,10)')",
        R"(drawbox=x=110:y=24:w=30:h=30:color=green@0.5:thickness=4:enable='between(n,12,12)')",
        R"(drawtext=text='9':x=112:y=26:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,12,12)')",
        R"(drawbox=x=110:y=24:w=30:h=30:color=green@0.5:thickness=4:enable='between(n,12,12)')",
        R"(drawtext=text='9':x=112:y=26:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,12,12)')",
        R"(drawbox=x=112:y=26:w=30:h=30:color=green@0.5:thickness=4:enable='between(n,13,13)')",
        R"(drawtext=text='9':x=114:y=28:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,13,13)')",
    };
    EXPECT_EQ(f, expected);

    // Without an offset the clip frame is the source frame.
    const auto at_zero = media::trace_overlay_filters(rows, kUuid, 240, 3, 0);
    // Checked before indexing. Entries 0 to 2 are the information lines, 3 and 4 the trace titles,
    // and 13 is the first strong box for frame 32 of trace 9.
    ASSERT_EQ(at_zero.size(), expected.size());
    EXPECT_EQ(at_zero[3].substr(at_zero[3].rfind(":enable=")), ":enable='between(n,30,31)'");
    EXPECT_EQ(at_zero[13], R"(drawbox=x=110:y=24:w=30:h=30:color=green@0.5:thickness=4:enable='between(n,32,32)')");

    // No rows: the three information lines only, above the picture when the height is unknown.
    const auto bare = media::trace_overlay_filters({}, kUuid, 0, 0, 0);
    // An unknown height is passed as 0, and the same sums run on below zero: 0 - 30 = -30, then
    // -52.
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[0].substr(bare[0].rfind(":y=")), ":y=-30");
    EXPECT_EQ(bare[1], R"(drawtext=text='Cut\: 0':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=-52)");
    // The label is sign-aware and never shorter than three digits.
    const auto labels = media::trace_overlay_filters(
        {{-7, 0, Box{}, std::nullopt}, {1234, 0, Box{}, std::nullopt}}, kUuid, 0, 0, 0);
    // The sign takes one of the three places, so -7 is padded to -07, while 1234 is longer and
    // stays whole. Indexes 3 and 4 follow the three information lines.
    EXPECT_NE(labels[3].find(R"(start=0  Stranger_-07')"), std::string::npos) << labels[3];
    EXPECT_NE(labels[4].find(R"(start=0  Stranger_1234')"), std::string::npos) << labels[4];
}

TEST(TraceOverlay, AnyNameReachesDrawtextAsWritten) {
    struct Case {
        std::string name;
        std::string drawtext_text;  // what drawtext's expansion turns back into the name
    };
    // Percent signs and backslashes mean something to drawtext's own text expansion, so they
    // arrive there still escaped. Quotes, commas, colons and brackets matter to the graph and
    // option syntax; that escaping has been read away by the time the option is set, so they
    // arrive bare. The fifth name tries to end its quotes and set a font size and a position.
    const Case kCases[] = {
        {R"(O'Brien: a,b;c%{n}\)", R"(O'Brien: a,b;c\%{n}\\)"},
        {"[in]x;y,z[out]", "[in]x;y,z[out]"},
        {"it''s", "it''s"},
        {R"(50% \off)", R"(50\% \\off)"},
        {"a':fontsize=99:x='1", "a':fontsize=99:x='1"},
        {"two\nlines\r", "two lines"},  // one title line; the trailing blank is trimmed
        {"Zoë", "Zoë"},
    };
    std::vector<media::OverlayRow> rows;
    // Starts with the three information lines. The loop adds a title and a bare number per name,
    // so seven names give 3 + 7 * 2 = 17 different texts.
    std::set<std::string> expected = {"Frame %{n}  %{pts}", "Cut: 0", kUuid};
    std::int32_t id = 1;
    for (const auto& c : kCases) {
        // Every name gets a trace of its own with a box, since a row without a box would draw
        // nothing and its name would never reach ffmpeg.
        rows.push_back({id, 0, media::Box{1, 1, 4, 4}, c.name});
        expected.insert("Trace " + std::to_string(id) + ": start=0  " + c.drawtext_text);
        expected.insert(std::to_string(id));
        ++id;
    }
    quorvane::testing::TempDir dir;
    const auto parsed =
        options_as_parsed(media::filter_graph(media::trace_overlay_filters(rows, kUuid, 48, 0, 0)), dir.path());
    std::set<std::string> texts;
    for (const auto& [name, value] : parsed) {
        if (name == "text") texts.insert(value);
        // No name may add or change an option.
        if (name == "fontsize") {
            // The overlay writes in sizes 14 and 16. The value 99 from the fifth name would show
            // up here if its quote had ended the text.
            EXPECT_TRUE(value == "14" || value == "16") << value;
        }
    }
    // Compared as sets, so neither the order of the log nor a repeated text matters. A name cut
    // short, altered or split would leave an unexpected or a lacking entry.
    EXPECT_EQ(texts, expected);
}

TEST(TraceClip, StartDurationAndOffset) {
    const double kHuge = 1e300;
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* what;
        std::int32_t first, last;
        double fps, padding;
        media::TraceClip expected;
    };
    // The start is first / fps - padding, but not below 0; the duration is twice the padding plus
    // the frames' own span. For frames 48 to 96 at 24 per second with padding 0.5 that is 2 - 0.5
    // = 1.5 and 1 + 2 = 3, so rows run from 1.5 * 24 = 36 to 4.5 * 24 = 108. Near the start the
    // clip begins at 0 and keeps its full duration of 4 + 2 = 6. Frame numbers stop at the 32-bit
    // maximum.
    const Case kCases[] = {
        {"one detection", 100, 100, 25, 2, {2, 4, 50, 50, 150}},
        {"near the start", 10, 60, 25, 2, {0, 6, 0, 0, 150}},
        {"at 24 frames per second", 48, 96, 24, 0.5, {1.5, 3, 36, 36, 108}},
        {"no padding", 50, 75, 25, 0, {2, 1, 50, 50, 75}},
        {"endless padding saturates", 50, 75, 25, kHuge, {0, 2 * kHuge + 1, 0, 0, kMax}},
        {"frames at the top of the range", kMax, kMax, 1, 0, {double(kMax), 0, kMax, kMax, kMax}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto got = media::trace_clip(c.first, c.last, c.fps, c.padding);
        EXPECT_EQ(got.start, c.expected.start);
        EXPECT_EQ(got.duration, c.expected.duration);
        EXPECT_EQ(got.offset, c.expected.offset);
        EXPECT_EQ(got.row_first, c.expected.row_first);
        EXPECT_EQ(got.row_last, c.expected.row_last);
    }
}

TEST(TraceClip, PaddingThatIsNoLengthCountsAsTwo) {
    struct Case {
        std::optional<std::string> text;
        double padding;
    };
    // Absent, unreadable, negative and non-finite padding falls back to 2 seconds. "1e400" belongs
    // here because it reads as infinity. Zero is a real choice and is kept, also when written
    // "-0".
    const Case kCases[] = {
        {std::nullopt, 2}, {"abc", 2}, {"", 2},  {"-1", 2}, {"-0.5", 2}, {"nan", 2}, {"inf", 2},
        {"1e400", 2},      {"0.5", 0.5}, {"0", 0}, {"+3", 3}, {"1e0", 1}, {"-0", 0},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(media::trace_padding(c.text), c.padding) << c.text.value_or("(absent)");
    }
}

TEST(RenderText, GlyphSquaresAdvanceNineteenPixels) {
    std::vector<std::string> f;
    // The return value is the cursor after the text, which moves by 19 per character whatever is
    // drawn: 16 + 57 = 73.
    EXPECT_EQ(media::render_text(f, "t12", 16, 26, false, 0), 16 + 3 * 19);
    ASSERT_EQ(f.size(), 36u);  // t: 12, 1: 10, 2: 14
    // Each set bit of a glyph becomes a square of 3 by 3 pixels, with the highest of five bits on
    // the left and rows three pixels apart. The top row of 't' is 0x04, the third column, so x =
    // 16 + 2 * 3 = 22. The third row, 0x1F, fills all five columns from 16 to 28, and the last,
    // 0x06, gives 22 and 25 at y = 26 + 6 * 3 = 44.
    const std::vector<std::pair<int, int>> t_squares = {{22, 26}, {22, 29}, {16, 32}, {19, 32}, {22, 32}, {25, 32},
                                                        {28, 32}, {22, 35}, {22, 38}, {22, 41}, {22, 44}, {25, 44}};
    for (std::size_t i = 0; i < t_squares.size(); ++i) {
        EXPECT_EQ(f[i], "drawbox=x=" + std::to_string(t_squares[i].first) + ":y=" +
                            std::to_string(t_squares[i].second) + ":w=3:h=3:color=white@1.0:t=fill");
    }
    // '1' and '2' lie in the cells at 35 and 54.
    const std::regex square("drawbox=x=(-?\\d+):y=(-?\\d+):w=3:h=3:color=white@1\\.0:t=fill");
    for (std::size_t i = 12; i < f.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(f[i], m, square)) << f[i];
        const int x = std::stoi(m[1]);
        // Squares 12 to 21 belong to '1' and the rest to '2'. The fifth column starts 4 * 3 = 12
        // pixels into its cell, which is the upper limit checked below.
        const int cell = i < 22 ? 35 : 54;
        EXPECT_TRUE(x >= cell && x <= cell + 12) << f[i];
    }

    std::vector<std::string> framed;
    // A position left of the picture is allowed: the top square of '1' lies in the third column,
    // at -5 + 6 = 1. Passing true adds the condition that ties each square to frame 7.
    media::render_text(framed, "1", -5, 0, true, 7);
    ASSERT_EQ(framed.size(), 10u);
    EXPECT_EQ(framed[0], "drawbox=x=1:y=0:w=3:h=3:color=white@1.0:t=fill:enable='eq(n,7)'");

    // Upper case draws as lower case; anything outside the font is a blank cell.
    std::vector<std::string> upper, lower, blank;
    media::render_text(upper, "T12ABCDEF", 0, 0, false, 0);
    media::render_text(lower, "t12abcdef", 0, 0, false, 0);
    EXPECT_EQ(upper, lower);
    // These are five characters in six bytes: the two bytes of the accented letter share one cell,
    // and the stray last byte takes a cell of its own. Nothing is drawn, yet the cursor still
    // moves on, to 100 + 95 = 195.
    EXPECT_EQ(media::render_text(blank, " -\xc3\xa9z\xff", 100, 0, false, 0), 100 + 5 * 19);
    EXPECT_TRUE(blank.empty());
    // The cursor saturates instead of wrapping.
    std::vector<std::string> edge;
    // The first letter brings the cursor to one below the maximum, and the second would pass it,
    // so it stops there.
    EXPECT_EQ(media::render_text(edge, "tt", std::numeric_limits<std::int32_t>::max() - 20, 0, false, 0),
              std::numeric_limits<std::int32_t>::max());
}

TEST(RenderText, FontTable) {
    struct Case {
        char32_t c;
        media::Glyph glyph;
    };
    // A glyph is seven rows from top to bottom, of which the low five bits count. In '4' the fifth
    // row, 0x1F, is the crossbar. A letter the font lacks, such as 'g', gives seven empty rows,
    // the same as a space.
    const Case kCases[] = {
        {U'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {U'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
        {U'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x11, 0x0E}}, {U'_', {0, 0, 0, 0, 0, 0, 0x1F}},
        {U'd', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}}, {U'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
        {U't', {0x04, 0x04, 0x1F, 0x04, 0x04, 0x04, 0x06}}, {U'g', {}},
        {U' ', {}}, {U'\u00c4', {}},
    };
    for (const auto& c : kCases) EXPECT_EQ(media::bitmap_char(c.c), c.glyph) << static_cast<std::uint32_t>(c.c);
}

TEST(BboxFilters, FirstBoxStaysLaterOnesShowOnTheirFrame) {
    using media::Box;
    // The last argument is the clip's first frame, so source frame 13 becomes clip frame 3. The
    // first box has no frame condition and stays for the whole clip, fainter and thinner than the
    // later ones.
    const auto f = media::bbox_filters({{12, Box{10, 20, 30, 40}, 12},
                                        {12, std::nullopt, 5},  // no box: nothing drawn
                                        {13, Box{50, 60, 10, 10}, std::nullopt}},
                                       10);
    // 't' has 12 squares, '1' 10, '2' 14 and '0' 19, so "t12" takes 36 and "t0" 31. A row without
    // a trace is labelled 0.
    ASSERT_EQ(f.size(), 1u + 36 + 1 + 31u);  // box and "t12"; box and "t0"
    EXPECT_EQ(f[0], "drawbox=x=10:y=20:w=30:h=40:color=red@0.3:thickness=4");
    // The text begins six pixels inside the box, at 16, and the top of 't' is its third column: 16
    // + 6 = 22.
    EXPECT_EQ(f[1], "drawbox=x=22:y=26:w=3:h=3:color=white@1.0:t=fill");  // 't' at x + 6, y + 6
    EXPECT_EQ(f[37], "drawbox=x=50:y=60:w=10:h=10:color=red@0.8:thickness=8:enable='eq(n,3)'");
    EXPECT_EQ(f[38], "drawbox=x=62:y=66:w=3:h=3:color=white@1.0:t=fill:enable='eq(n,3)'");
    for (std::size_t i = 1; i < 37; ++i) EXPECT_EQ(f[i].find("enable"), std::string::npos) << f[i];
    for (std::size_t i = 37; i < f.size(); ++i) EXPECT_NE(f[i].find(":enable='eq(n,3)'"), std::string::npos) << f[i];

    // Far frames and boxes saturate instead of wrapping.
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    // The difference between the highest and the lowest frame number does not fit in 32 bits, and
    // neither does a label six pixels beyond the highest coordinate. Both have to stop at the
    // maximum.
    const auto far = media::bbox_filters({{0, Box{0, 0, 1, 1}, 1}, {kMax, Box{kMax, kMax, 1, 1}, 1}}, kMin);
    // The first box and its label "t1" take 1 + 12 + 10 = 23 entries, so the second box is at
    // index 23 and its first letter square at 24.
    EXPECT_EQ(far[23], "drawbox=x=2147483647:y=2147483647:w=1:h=1:color=red@0.8:thickness=8:enable='eq(n,2147483647)'");
    EXPECT_NE(far[24].find("y=2147483647:"), std::string::npos) << far[24];

    // With nothing to draw the result is ffmpeg's pass-through filter, so a render always has a
    // valid graph. Otherwise the filters are joined by commas unchanged, and any escaping has to
    // be done before this point.
    EXPECT_EQ(media::filter_graph({}), "null");
    EXPECT_EQ(media::filter_graph({"a=1", "b='x,y'"}), "a=1,b='x,y'");
}

TEST(BboxFilters, FrameWindowOfTheClip) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::int32_t start, end;
        double duration, fps;
        media::FrameWindow window;
    };
    // The window ends at start + ceil(duration * fps) or at the asked end, whichever is earlier.
    // 250 + 2 * 25 = 300 beats 1000, and 0.01 s at 25 is a quarter of a frame, rounded up to 1. A
    // reversed pair such as 100 to 50 comes back as it is and matches no frame. Sums past the
    // 32-bit range stop at the limit.
    const Case kCases[] = {
        {0, kMax, 10, 25, {0, 250}},       {250, 1000, 2, 25, {250, 300}},   {0, 40, 10, 25, {0, 40}},
        {0, 100, 0.01, 25, {0, 1}},        {10, 100, 1.5, 24, {10, 46}},     {100, 50, 10, 25, {100, 50}},
        {kMax - 5, kMax, 10, 25, {kMax - 5, kMax}}, {0, kMax, 1e300, 25, {0, kMax}},
        {kMin, kMax, 10, 25, {kMin, kMin + 250}},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(media::bbox_frame_window(c.start, c.end, c.duration, c.fps), c.window)
            << c.start << ".." << c.end << " for " << c.duration << " s";
    }
}

// Adds video rows, detections and test files to the server and database schema of
// ApiRoutesFixture. Tests insert what they need, send requests with get() and then read the ffmpeg
// runs from the log, which starts out absent for each test.
class MediaApi : public ApiRoutesFixture {
protected:
    void SetUp() override {
        ApiRoutesFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so this one
        // has to stop by itself before it goes on without a usable base.
        if (IsSkipped() || HasFatalFailure()) return;
        cuts_ = quorvane::testing::media_fixtures() / "cuts.mp4";
        std::error_code ignored;
        fs::remove(FfmpegLogger::log, ignored);  // each test sees only its own ffmpeg runs
    }

    void add_video(const std::string& uuid, const fs::path& path) {
        // Stores 3 s and 25 frames per second whatever the file holds. The routes cut clips
        // against this stored length, and the expected times in the tests are worked out from both
        // numbers.
        schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration, fps) VALUES ('" + uuid + "', '" +
                      path.string() + "', '" + path.filename().string() + "', 3.0, 25.0)");
    }

    // A video row without stored height; fps NULL when `fps` is.
    void add_video_fps(const std::string& uuid, const fs::path& path, std::optional<double> fps) {
        schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration, fps) VALUES ('" + uuid + "', '" +
                      path.string() + "', 'v.mp4', 3.0, " + (fps ? std::to_string(*fps) : "NULL") + ")");
    }

    // One face detection; `box` "x, y, w, h" or "NULL, NULL, NULL, NULL" as SQL text.
    void add_detection(const std::string& uuid, const std::string& trace, int frame, const std::string& box,
                       const std::string& identity = "NULL") {
        // The uuid is put in quotes, while trace, box and identity go in as bare SQL. That is how
        // the text "NULL" becomes a real null.
        schema_->exec("INSERT INTO face_detections (file_uuid, trace_id, frame_number, x, y, width, height, "
                      "confidence, identity_id) VALUES ('" + uuid + "', " + trace + ", " + std::to_string(frame) +
                      ", " + box + ", 0.9, " + identity + ")");
    }

    HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return server_->request("GET", target, headers);
    }

    // A file of `size` bytes whose every byte differs from its neighbours.
    fs::path pattern_file(const std::string& name, std::size_t size) {
        fs::path p = tmp_.path() / name;
        std::string bytes(size, '\0');
        // Steps of 7 repeat after 256 bytes, so i / 256 shifts every block by one more. A slice
        // read 256 bytes too early or too late therefore still differs from the right one.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    quorvane::testing::TempDir tmp_;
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
    // first and last name the slice the body must hold. A list of ranges is not split into parts:
    // it is answered as one range over the whole file, still with 206. A range that parse_range
    // rejects is ignored and gives a plain 200.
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
        EXPECT_EQ(reply.body, bytes.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(reply.header("content-length"), std::to_string(c.last - c.first + 1));
        // The two headers exclude each other here: a partial answer states its slice and the
        // total, a whole one announces that ranges are accepted.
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
    // The 17 extra bytes keep the size from being a multiple of 1024, so a last, shorter block has
    // to be sent as well.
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
    // No range can lie in an empty file, so even a well-formed Range header gets the whole file of
    // zero bytes with 200, and no error.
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
    // The cast to unsigned char is required, because toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto reply = get("/api/v1/file/" + upper + "/video", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(reply.status, 206u);
}

TEST_F(MediaApi, UuidThatIsNotHexIsNotFoundBeforeAnyLookup) {
    // Rows exist under these names, so only the check itself can answer 404.
    const std::string kBad[] = {"nothex", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                                "0123456789abcdef0123456789abcdeg", "..%2F..%2Fetc%2Fpasswd"};
    for (const auto& bad : kBad) {
        SCOPED_TRACE(bad);
        add_video(bad, cuts_);
        // The same resource answers in three ways, as whole file, clip and picture, and each has
        // to refuse the name by itself.
        for (const std::string suffix : {"/video", "/video?start=0&end=1", "/thumbnail?frame=0"}) {
            EXPECT_EQ(get("/api/v1/file/" + bad + suffix).status, 404u) << suffix;
        }
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
}

TEST_F(MediaApi, UnknownVideoOrMissingFile) {
    for (const std::string suffix : {"/video", "/video?start=0&end=1", "/thumbnail?frame=0"}) {
        // No row exists for this video yet, so these 404s come from the lookup. The second loop
        // repeats the requests with a row whose file is absent.
        EXPECT_EQ(get("/api/v1/file/" + kUuid + suffix).status, 404u) << suffix;
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
    // A file that is gone: every route opens the stored path itself before any child runs.
    add_video(kUuid, tmp_.path() / "gone.mp4");
    for (const std::string suffix : {"/video", "/video?start=0&end=1", "/thumbnail?frame=0"}) {
        EXPECT_EQ(get("/api/v1/file/" + kUuid + suffix).status, 404u) << suffix;
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
}

TEST_F(MediaApi, AStoredPathThatIsNoRegularFileIsNotFound) {
    add_video(kUuid, tmp_.path());  // a directory: it exists, but has no bytes to serve
    // Gives trace 7 a clip, so the trace route's 404 below comes from the file and not from an
    // unknown trace.
    add_detection(kUuid, "7", 25, "10, 10, 40, 40");
    for (const std::string suffix : {"/video", "/video?start=0&end=1", "/thumbnail?frame=0", "/trace/7/video",
                                     "/video/bbox"}) {
        const auto reply = get("/api/v1/file/" + kUuid + suffix);
        EXPECT_EQ(reply.status, 404u) << suffix;
        EXPECT_EQ(reply.body, "") << suffix;
    }
    EXPECT_EQ(get("/api/v1/file/" + kUuid + "/video", {{"Range", "bytes=0-0"}}).status, 404u);
    EXPECT_TRUE(ffmpeg_calls().empty());
}

// An upload user replaces the registered file after registration. No route may then serve, or
// hand ffmpeg, anything but the registered file itself: whatever a link names (a secret file, a
// directory, even another video) is answered 404 without a byte, and no ffmpeg starts.
TEST_F(MediaApi, AFileSwappedForALinkIsServedByNoRoute) {
    const fs::path upload = tmp_.path() / "upload";
    const fs::path video = upload / "sub" / "video.mp4";
    const fs::path secret = pattern_file("secret.bin", 4096);
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Carries the same name as the registered video, so that once its directory is swapped for a
    // link the stored path still leads to an existing file. The 404 then cannot be explained by a
    // file that is gone.
    fs::copy_file(secret, elsewhere / "video.mp4");
    // Rebuilds the registered file in real directories. remove_all deletes a symbolic link itself
    // and does not follow it, so the targets of an earlier swap survive.
    auto restore = [&] {
        fs::remove_all(upload);
        fs::create_directories(upload / "sub");
        fs::copy_file(cuts_, video);
    };
    restore();
    add_video(kUuid, video);
    add_detection(kUuid, "7", 25, "10, 10, 40, 40");
    add_detection(kUuid, "7", 30, "12, 12, 40, 40");
    struct Route {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned ok;  // the answer while the file is the registered one
    };
    const std::string base = "/api/v1/file/" + kUuid;
    const std::vector<Route> kRoutes = {
        {base + "/video", {}, 200},
        {base + "/video", {{"Range", "bytes=0-99"}}, 206},
        {base + "/video?start=0&end=1", {}, 200},
        {base + "/thumbnail?frame=0", {}, 200},
        {base + "/trace/7/video", {}, 200},
        {base + "/trace/7/video?mode=overlay", {}, 200},
        {base + "/video/bbox?duration=1", {}, 200},
    };
    // First every route is shown to work with the registered file, so the 404s after a swap can be
    // put down to the swap alone.
    for (const auto& r : kRoutes) {
        SCOPED_TRACE(r.target);
        ASSERT_EQ(get(r.target, r.headers).status, r.ok);
    }
    for (const auto& call : ffmpeg_calls()) {
        const auto& a = call.args;
        // The logging script writes a descriptor as the file it is open on. Finding that form
        // proves ffmpeg got the file already opened by the server and not a path it would open
        // again.
        EXPECT_NE(std::find(a.begin(), a.end(), via_fd(video)), a.end()) << "ffmpeg was not handed the file";
    }

    struct Swap {
        const char* what;
        std::function<void()> apply;
    };
    // The first three replace the file itself, the last a directory above it. A link to a
    // perfectly playable video is refused too: being a link decides, not what it leads to.
    const Swap kSwaps[] = {
        {"a link to a file", [&] {
             fs::remove(video);
             fs::create_symlink(secret, video);
         }},
        {"a link to a directory", [&] {
             fs::remove(video);
             fs::create_directory_symlink(tmp_.path(), video);
         }},
        {"a link to another video", [&] {
             fs::remove(video);
             fs::create_symlink(cuts_, video);
         }},
        {"a directory on the way swapped for a link", [&] {
             fs::remove_all(upload / "sub");
             fs::create_directory_symlink(elsewhere, upload / "sub");
         }},
    };
    for (const auto& swap : kSwaps) {
        SCOPED_TRACE(swap.what);
        restore();
        swap.apply();
        std::error_code ignored;
        // Drops the runs of the earlier requests, so the emptiness check after the loop speaks for
        // this swap alone.
        fs::remove(FfmpegLogger::log, ignored);
        for (const auto& r : kRoutes) {
            const auto reply = get(r.target, r.headers);
            EXPECT_EQ(reply.status, 404u) << r.target;
            EXPECT_EQ(reply.body, "") << r.target;
        }
        EXPECT_TRUE(ffmpeg_calls().empty()) << "ffmpeg was started";
    }
}

TEST_F(MediaApi, ClipArgumentsAndItsPrivateFileRemoved) {
    add_video(kUuid, cuts_);
    auto reply = get("/api/v1/file/" + kUuid + "/video?start=2.5&end=12.5");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "video/mp4");
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    // An MP4 file begins with a box whose first four bytes are its size and the next four its
    // type.
    EXPECT_EQ(reply.body.substr(4, 4), "ftyp");
    auto calls = ffmpeg_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stdin_target, "/dev/null");
    const auto& a = calls[0].args;
    // Fixes the layout that other clip tests index into: the start is argument 1, the length
    // argument 5 and the output file the last. That name is random, so the list is compared
    // without it and the name by pattern.
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.end() - 1),
              // The 10 s asked for are cut at the end of the 3 s video.
              (std::vector<std::string>{"-ss", "2.5", "-i", via_fd(cuts_), "-t", "0.5", "-c", "copy", "-movflags",
                                        "+faststart", "-y"}));
    const fs::path clip = a.back();
    EXPECT_TRUE(std::regex_match(clip.filename().string(),
                                 std::regex("chunk_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.mp4")))
        << clip;
    EXPECT_EQ(clip.parent_path().parent_path(), fs::temp_directory_path());
    // The permissions come from the log, taken as ffmpeg started; by now the directory is gone and
    // could not be asked.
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
    // The clip is a stream copy, which cuts between stored packets and not at an exact time, hence
    // the tolerance.
    EXPECT_NEAR(std::stod(probe.out), 2.0, 0.3);
}

TEST_F(MediaApi, ClipTimesThatCannotMakeAClip) {
    add_video(kUuid, cuts_);
    // An unreadable time counts as 0, so "start=5&end=abc" ends before it starts. In the last
    // query both times are finite, but their difference of 2e308 is beyond a double and becomes
    // infinite.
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
    EXPECT_EQ(calls[0].args[1], "0");
    EXPECT_EQ(calls[0].args[5], "1");
}

TEST_F(MediaApi, SpansLongerThanTheMaximumAreRefusedBeforeAnyRender) {
    // Stored as 1000 s long, so the maximum of 300 s alone bounds a span.
    schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration, fps) VALUES ('" + kUuid + "', '" +
                  cuts_.string() + "', 'cuts.mp4', 1000.0, 25.0)");
    add_detection(kUuid, "7", 25, "10, 10, 40, 40");
    // Cutting at the video's end does not rescue these: from 500 s there are still 500 s left of
    // 1000. The trace has one detection and so no length of its own, which makes a padding of 151
    // a span of 302 s.
    for (const char* suffix : {"/video?start=0&end=301", "/video?start=500&end=1000000", "/video/bbox?duration=301",
                               "/video/bbox?start=25&duration=1e9", "/trace/7/video?padding=151",
                               "/trace/7/video?mode=overlay&padding=1e6"}) {
        EXPECT_EQ(get("/api/v1/file/" + kUuid + suffix).status, 400u) << suffix;
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
    // Exactly 300 s is still allowed. The length handed to ffmpeg follows the stored duration,
    // although the file itself is shorter.
    ASSERT_EQ(get("/api/v1/file/" + kUuid + "/video?start=0&end=300").status, 200u);
    auto calls = ffmpeg_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[5], "300");
}

TEST_F(MediaApi, OneClipTimeAloneServesTheFile) {
    add_video(kUuid, cuts_);
    for (const char* query : {"start=1", "end=2"}) {
        auto reply = get("/api/v1/file/" + kUuid + "/video?" + std::string(query));
        EXPECT_EQ(reply.status, 200u);
        // Announcing ranges marks the whole-file answer; a clip needs both times, and one alone is
        // ignored.
        EXPECT_EQ(reply.header("accept-ranges"), "bytes");
        EXPECT_EQ(reply.body.size(), fs::file_size(cuts_));
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
}

TEST_F(MediaApi, FailedClipIs500AndLeavesNothing) {
    add_video(kUuid, pattern_file("not-a-video.mp4", 4096));
    // The file opens as a regular file, so it is ffmpeg that fails on its content. That is a 500,
    // in contrast to the 404 for a file that cannot be served, and the private directory is
    // removed all the same.
    EXPECT_EQ(get("/api/v1/file/" + kUuid + "/video?start=0&end=1").status, 500u);
    auto calls = ffmpeg_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(calls[0].args.back()).parent_path()));
}

TEST_F(MediaApi, ThumbnailCropsOnlyWithAllFourValues) {
    add_video(kUuid, cuts_);
    struct Case {
        const char* query;
        const char* filter;
        std::pair<int, int> size;
    };
    // The crop filter takes width and height before x and y, so the query values change places.
    // The third query lacks h and yields the full 320 by 240 picture. The backslash keeps the
    // comma inside eq() from ending the filter.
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
        // The log grows with every row of the table, so the newest run is the last entry. The
        // picture goes to standard output, which is why no file name appears among the arguments.
        EXPECT_EQ(calls.back().stdin_target, "/dev/null");
        EXPECT_EQ(calls.back().args,
                  (std::vector<std::string>{"-i", via_fd(cuts_), "-vf", c.filter, "-frames:v", "1", "-f",
                                            "image2pipe", "-vcodec", "mjpeg", "-"}));
    }
}

TEST_F(MediaApi, ThumbnailPastTheEndIsNotFoundAndNotCachedAndBadQueriesAre400) {
    add_video(kUuid, cuts_);
    // ffmpeg succeeds without writing a frame: nothing to picture, and nothing to keep for a day.
    for (const char* frame : {"100000", "-1"}) {
        auto past = get("/api/v1/file/" + kUuid + "/thumbnail?frame=" + frame);
        EXPECT_EQ(past.status, 404u) << frame;
        EXPECT_EQ(past.body, "") << frame;
        EXPECT_FALSE(past.header("cache-control")) << frame;
        EXPECT_FALSE(past.header("content-type")) << frame;
    }
    // Both requests did start ffmpeg, which selected no frame. The count stays at 2 after the bad
    // queries below, so those are refused before any run.
    EXPECT_EQ(ffmpeg_calls().size(), 2u);
    // In order: no query, no frame, a frame that is no number, a frame given twice, and a width
    // too large for 32 bits.
    for (const char* query : {"", "?x=1", "?frame=abc", "?frame=1&frame=2", "?frame=1&w=99999999999"}) {
        EXPECT_EQ(get("/api/v1/file/" + kUuid + "/thumbnail" + std::string(query)).status, 400u) << query;
    }
    EXPECT_EQ(ffmpeg_calls().size(), 2u);
}

// ---- trace and box overlay videos ----

const std::string kFaces = "fedcba9876543210fedcba9876543210";
// A random version 4 UUID between prefix and extension. Any prefix matches with either extension
// here, so tests that care about the prefix check it on their own.
const std::regex kTempName(R"((trace|bbox|vf)_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.(mp4|txt))");

// The codec types of the streams of an MP4 held in memory, in stream order.
std::vector<std::string> stream_types(const std::string& mp4, const fs::path& dir) {
    // ffprobe gets a file because the video exists only in memory. The fixed name is overwritten
    // by the next call with the same directory.
    const fs::path file = dir / "probe.mp4";
    std::ofstream(file, std::ios::binary) << mp4;
    auto probe = process::run(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()}});
    EXPECT_TRUE(probe.success()) << probe.err;
    std::vector<std::string> types;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) types.push_back(line);
    }
    return types;
}

// The checks every render shares: one ffmpeg run whose output (and filter script) lay in a
// private directory of the temporary directory that is gone now. Returns the run.
FfmpegCall single_private_run() {
    auto calls = ffmpeg_calls();
    // Expects exactly one run since the log was last removed, so a test that calls this in a loop
    // has to remove the log before each request. ASSERT cannot be used in a function that returns
    // a value; with no run an empty record comes back, and callers check the argument count before
    // indexing.
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    const fs::path out = calls[0].args.back();
    EXPECT_TRUE(std::regex_match(out.filename().string(), kTempName)) << out;
    EXPECT_EQ(out.parent_path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(calls[0].output_dir_mode, "700");
    EXPECT_EQ(calls[0].stdin_target, "/dev/null");
    EXPECT_FALSE(fs::exists(out.parent_path())) << "the render's directory is left behind";
    return calls[0];
}

TEST_F(MediaApi, TraceClipIsAStreamCopyWithoutAudio) {
    add_video(kUuid, cuts_);  // 25 fps
    add_detection(kUuid, "7", 25, "10, 10, 40, 40");
    // Extends the trace to frame 50 although there is nothing to draw. Were it ignored, the trace
    // would have no length and a padding of 0.5 would give 1 s instead of 2.
    add_detection(kUuid, "7", 50, "NULL, NULL, NULL, NULL");  // counts for the span all the same
    // Another trace of the same video, much earlier; it must not pull the start forward.
    add_detection(kUuid, "8", 5, "1, 1, 5, 5");
    struct Case {
        const char* query;
        const char* start;     // max(25 / 25 - P, 0)
        const char* duration;  // 2 P + 25 / 25, cut at the end of the 3 s video
    };
    // With the default padding of 2 the start 1 - 2 is raised to 0, and 4 + 1 = 5 s are cut to the
    // video's 3. With 0.25 nothing is cut: the start is 0.75 and the length 0.5 + 1 = 1.5. The
    // unusable paddings repeat the default row.
    const Case kCases[] = {
        {"", "0", "3"},
        {"?padding=0.5", "0.5", "2"},
        {"?mode=normal&padding=0.25&other=x", "0.75", "1.5"},
        {"?padding=abc", "0", "3"},
        {"?padding=-1", "0", "3"},
        {"?padding=nan", "0", "3"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        std::error_code ignored;
        fs::remove(FfmpegLogger::log, ignored);
        auto reply = get("/api/v1/file/" + kUuid + "/trace/7/video" + c.query);
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "video/mp4");
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
        const auto run = single_private_run();
        ASSERT_EQ(run.args.size(), 11u);
        EXPECT_EQ(std::vector<std::string>(run.args.begin(), run.args.end() - 1),
                  (std::vector<std::string>{"-ss", c.start, "-i", via_fd(cuts_), "-t", c.duration, "-c", "copy", "-an",
                                            "-y"}));
        EXPECT_EQ(fs::path(run.args.back()).filename().string().substr(0, 6), "trace_");
        // One probe is enough, since the argument list was compared for every row. The source does
        // have sound, as the overlay test shows, so its absence here is the effect of -an.
        if (c.query[0] == '\0') {
            EXPECT_EQ(stream_types(reply.body, tmp_.path()), std::vector<std::string>{"video"});
        }
    }
}

TEST_F(MediaApi, TraceClipOfAVideoWithoutFrameRateCountsTwentyFour) {
    add_video_fps(kUuid, cuts_, std::nullopt);
    add_detection(kUuid, "3", 36, "1, 1, 5, 5");
    add_detection(kUuid, "3", 48, "1, 1, 5, 5");
    ASSERT_EQ(get("/api/v1/file/" + kUuid + "/trace/3/video?padding=0.5").status, 200u);
    const auto run = single_private_run();
    ASSERT_EQ(run.args.size(), 11u);
    // At 25 frames per second the start would be 0.94, so the whole number shows that 24 was used.
    EXPECT_EQ(run.args[1], "1");    // 36 / 24 - 0.5
    EXPECT_EQ(run.args[5], "1.5");  // 0.5 + 0.5 + 12 / 24
}

TEST_F(MediaApi, TraceOverlayDrawsEveryTraceOfTheClipAndKeepsAudio) {
    add_video(kUuid, cuts_);  // 25 fps, no stored height: the information lines sit above the picture
    // The doubled quote is SQL's way to write one; the stored name holds a quote, a colon,
    // separators, a percent sign and a closing backslash.
    schema_->exec(R"(INSERT INTO identities (id, name) VALUES (41, 'O''Brien: a,b;c%{n}\'))");
    // Trace 7 starts at frame 25, which lies in the second scene, so the information line must
    // read "Cut: 2".
    schema_->exec("INSERT INTO cut (file_uuid, scene_number, start_frame, end_frame) VALUES ('" + kUuid +
                  "', 1, 0, 19), ('" + kUuid + "', 2, 20, 40)");
    add_detection(kUuid, "7", 25, "10, 10, 60, 60", "41");
    add_detection(kUuid, "7", 30, "12, 12, 60, 60", "41");
    add_detection(kUuid, "8", 22, "200, 100, 40, 40");  // in the padding before trace 7
    add_detection(kUuid, "8", 60, "200, 100, 40, 40");  // after the clip
    add_detection(kUuid, "NULL", 26, "5, 5, 5, 5");     // in no trace

    // S = 1 - 0.25, D = 0.25 + 0.25 + 5 / 25, frames 18 to 36, offset 25 - 6.
    auto reply = get("/api/v1/file/" + kUuid + "/trace/7/video?mode=overlay&padding=0.25");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "video/mp4");
    EXPECT_EQ(stream_types(reply.body, tmp_.path()), (std::vector<std::string>{"video", "audio"}));
    const auto run = single_private_run();
    ASSERT_EQ(run.args.size(), 20u);
    const fs::path script = run.args[7];
    EXPECT_EQ(std::vector<std::string>(run.args.begin(), run.args.begin() + 7),
              (std::vector<std::string>{"-ss", "0.75", "-i", via_fd(cuts_), "-t", "0.7", "-filter_complex_script"}));
    // Drawing on the picture means encoding it again, unlike the plain trace clip, which copies
    // its streams. The sound is kept, as AAC.
    EXPECT_EQ(std::vector<std::string>(run.args.begin() + 8, run.args.end() - 1),
              (std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-c:a", "aac",
                                        "-movflags", "+faststart", "-y"}));
    EXPECT_TRUE(std::regex_match(script.filename().string(), kTempName)) << script;
    // Script and output share one private directory, so removing it clears both.
    EXPECT_EQ(script.parent_path(), fs::path(run.args.back()).parent_path());

    const std::string name = R"(O'Brien: a,b;c%{n}\)";
    const std::vector<media::OverlayRow> rows = {{7, 25, media::Box{10, 10, 60, 60}, name},
                                                 {7, 30, media::Box{12, 12, 60, 60}, name},
                                                 {8, 22, media::Box{200, 100, 40, 40}, std::nullopt}};
    // Ties the route to the function tested above: the rows in trace and frame order, height 0,
    // cut 2 and offset 19 must come out of the database as given here. The literal checks that
    // follow do not depend on that function and would catch an error in it.
    EXPECT_EQ(run.script, media::filter_graph(media::trace_overlay_filters(rows, kUuid, 0, 2, 19)));
    EXPECT_NE(run.script.find(R"(drawtext=text='Trace 7\: start=25  O\'\''Brien\: a,b;c\\%{n}\\\\':fontsize=14:)"
                              R"(fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=-96:enable='between(n,6,11)')"),
              std::string::npos)
        << run.script;
    EXPECT_NE(run.script.find(R"(drawtext=text='Cut\: 2':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y=-52)"),
              std::string::npos);
    EXPECT_NE(run.script.find("Stranger_008"), std::string::npos);
}

TEST_F(MediaApi, ModeOtherThanExactlyNormalRendersTheOverlay) {
    add_video(kUuid, cuts_);
    add_detection(kUuid, "7", 25, "10, 10, 40, 40");
    // The comparison is exact, so another letter case or an empty value already means overlay.
    // Leaving the mode out altogether gives the plain clip.
    for (const char* mode : {"Normal", "overlay", ""}) {
        std::error_code ignored;
        fs::remove(FfmpegLogger::log, ignored);
        ASSERT_EQ(get("/api/v1/file/" + kUuid + "/trace/7/video?padding=0.1&mode=" + mode).status, 200u) << mode;
        const auto run = single_private_run();
        EXPECT_NE(std::find(run.args.begin(), run.args.end(), "-filter_complex_script"), run.args.end()) << mode;
    }
}

TEST_F(MediaApi, FailedOverlayKeepsFfmpegsErrorInAPrivateFile) {
    add_video(kUuid, pattern_file("not-a-video.mp4", 4096));
    add_detection(kUuid, "7", 25, "1, 1, 5, 5");
    const std::string overlay = "/api/v1/file/" + kUuid + "/trace/7/video?mode=overlay";
    const fs::path saved = media::last_ffmpeg_error_path();
    // The effective user number in the directory name keeps users who share a temporary directory
    // apart.
    EXPECT_EQ(saved.parent_path(), fs::temp_directory_path() / ("quorvane-ffmpeg-" + std::to_string(::geteuid())));
    EXPECT_EQ(saved.filename(), "ffmpeg_last_error.txt");

    // A link planted in the file's place is not followed.
    fs::create_directories(saved.parent_path());
    // The handler's directory is prepared with the owner-only permissions that are checked at the
    // end, so that the planted link inside it is the one thing out of place.
    fs::permissions(saved.parent_path(), fs::perms::owner_all);
    const fs::path victim = tmp_.path() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, saved);
    {
        LogCapture logs;
        EXPECT_EQ(get(overlay).status, 500u);
        // The request still fails with 500 and logs its one message, but the file behind the link
        // keeps its content.
        EXPECT_EQ(read_file(victim), "keep");
        EXPECT_EQ(logs.count_starting_with("ffmpeg failed ("), 1);
        single_private_run();
    }
    // Removes the link, not its target, so the second failure can create the file anew.
    fs::remove(saved);

    std::error_code ignored;
    fs::remove(FfmpegLogger::log, ignored);
    LogCapture logs;
    EXPECT_EQ(get(overlay).status, 500u);
    single_private_run();
    const std::string err = read_file(saved);
    EXPECT_NE(err.find("Invalid data"), std::string::npos) << err;
    // The message gives the size of the saved text and where it lies, not the text itself. Taking
    // both from the file proves that they agree.
    EXPECT_EQ(logs.count_starting_with("ffmpeg failed (" + std::to_string(err.size()) + " bytes), see " +
                                       saved.string()),
              1);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // Owner only, for the file as for its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(saved.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The plain clip's failure is answered alike and logs nothing.
    fs::remove(FfmpegLogger::log, ignored);
    // A fresh capture, so the overlay's message from before is not counted against the plain clip.
    LogCapture plain_logs;
    EXPECT_EQ(get("/api/v1/file/" + kUuid + "/trace/7/video").status, 500u);
    single_private_run();
    EXPECT_EQ(plain_logs.count_starting_with("ffmpeg failed"), 0);
}

TEST_F(MediaApi, OverlayRoutesRefuseWhatNamesNoClip) {
    add_video(kUuid, cuts_);
    add_detection(kUuid, "7", 25, "1, 1, 5, 5");
    struct Case {
        std::string target;
        unsigned status;
    };
    const std::string file = "/api/v1/file/" + kUuid;
    // What names nothing is 404: an unknown trace, an unknown video or a malformed uuid. What
    // cannot be read or used is 400. 2147483648 is one more than a signed 32-bit number holds, so
    // it fails as a number, while 999 is merely not found. A repeated parameter is refused, and so
    // is a duration that is not finite and positive.
    const Case kCases[] = {
        {file + "/trace/999/video", 404},
        {file + "/trace/999/video?mode=overlay", 404},
        {"/api/v1/file/" + kFaces + "/trace/7/video", 404},  // no such video
        {"/api/v1/file/nothex/trace/7/video", 404},
        {file + "/trace/abc/video", 400},
        {file + "/trace/2147483648/video", 400},
        {file + "/video/bbox?duration=nan", 400},
        {file + "/video/bbox?duration=inf", 400},
        {file + "/video/bbox?duration=0", 400},
        {file + "/video/bbox?duration=-1", 400},
        {file + "/video/bbox?duration=abc", 400},
        {file + "/video/bbox?start=1&start=2", 400},
        {file + "/video/bbox?end=2147483648", 400},
        {"/api/v1/file/" + kFaces + "/video/bbox", 404},
        {"/api/v1/file/nothex/video/bbox", 404},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(get(c.target).status, c.status) << c.target;
    }
    EXPECT_TRUE(ffmpeg_calls().empty());
}

TEST_F(MediaApi, FailedDetectionQueries) {
    add_video(kUuid, cuts_);
    // Forces the detection query to fail while the video row is still found.
    schema_->exec("DROP TABLE face_detections");
    LogCapture logs;
    EXPECT_EQ(get("/api/v1/file/" + kUuid + "/trace/7/video").status, 500u);
    EXPECT_EQ(logs.count_starting_with("trace query error: "), 1);
    EXPECT_TRUE(ffmpeg_calls().empty());
    // The box overlay draws nothing instead.
    auto reply = get("/api/v1/file/" + kUuid + "/video/bbox?duration=0.2");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(logs.count_starting_with("bbox query error: "), 1);
    // The trace route needs the rows to know where its clip lies and has to give up, but the box
    // route takes its times from the query string. It renders with an empty list, whose graph is
    // "null".
    EXPECT_EQ(single_private_run().script, "null");
}

TEST_F(MediaApi, BboxDrawsTheDetectionsOfTheClipsFramesOnly) {
    add_video(kUuid, cuts_);  // 25 fps
    // One detection per frame, trace 12, the box moving with the frame number.
    schema_->exec("INSERT INTO face_detections (file_uuid, trace_id, frame_number, x, y, width, height, confidence) "
                  "SELECT '" + kUuid + "', 12, g, g, 2 * g, 30, 40, 0.9 FROM generate_series(0, 100) g");
    add_detection(kUuid, "NULL", 26, "NULL, NULL, NULL, NULL");  // draws nothing
    // Detections stored under another uuid, without a video row of their own; the face_uuid
    // parameter below borrows them for this video.
    add_detection(kFaces, "NULL", 1, "7, 8, 9, 10");
    struct Case {
        std::string query;
        std::int32_t start;
        const char* seek;
        const char* duration;
        std::vector<int> frames;  // whose boxes are drawn, the first for good
    };
    // Frames at both ends of the window are included: 25 + ceil(0.2 * 25) = 30, unless the asked
    // end, as with 27, comes first. The seek is start / fps, so frame 2 gives 0.08. A reversed
    // window draws nothing but still renders.
    const Case kCases[] = {
        {"?start=25&end=50&duration=0.2", 25, "1", "0.2", {25, 26, 27, 28, 29, 30}},  // start + ceil(0.2 x 25)
        {"?start=25&end=27&duration=0.2", 25, "1", "0.2", {25, 26, 27}},
        {"?start=50&end=25&duration=0.1", 50, "2", "0.1", {}},
        {"?face_uuid=" + kFaces + "&duration=0.1", 0, "0", "0.1", {1}},
        {"?end=3&start=2&duration=0.04&unknown=1", 2, "0.08", "0.04", {2, 3}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        std::error_code ignored;
        fs::remove(FfmpegLogger::log, ignored);
        auto reply = get("/api/v1/file/" + kUuid + "/video/bbox" + c.query);
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "video/mp4");
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
        auto run = single_private_run();
        // One argument fewer than the trace overlay: -an stands in place of -c:a aac, so this
        // render drops the sound.
        ASSERT_EQ(run.args.size(), 19u);
        const fs::path script = run.args[7];
        EXPECT_TRUE(std::regex_match(script.filename().string(), kTempName)) << script;
        EXPECT_EQ(script.parent_path(), fs::path(run.args.back()).parent_path());
        EXPECT_EQ(fs::path(run.args.back()).filename().string().substr(0, 5), "bbox_");
        // The script's name is random; it has been checked above and is replaced by fixed text so
        // the whole list can be compared.
        run.args[7] = "(script)";
        EXPECT_EQ(std::vector<std::string>(run.args.begin(), run.args.end() - 1),
                  (std::vector<std::string>{"-ss", c.seek, "-i", via_fd(cuts_), "-t", c.duration,
                                            "-filter_complex_script", "(script)", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-crf", "28", "-an", "-movflags", "+faststart", "-y"}));
        std::vector<media::BboxRow> rows;
        for (int f : c.frames) {
            // Rebuilds the rows from the frame numbers alone, following the two inserts above: the
            // borrowed box has no trace, and the others move with their frame f to (f, 2 f).
            rows.push_back(c.query.find("face_uuid") != std::string::npos
                               ? media::BboxRow{f, media::Box{7, 8, 9, 10}, std::nullopt}
                               : media::BboxRow{f, media::Box{f, 2 * f, 30, 40}, 12});
        }
        EXPECT_EQ(run.script, media::filter_graph(media::bbox_filters(rows, c.start)));
        if (c.query.find("start=25&end=50") != std::string::npos) {
            // The comma straight after the thickness shows that the first box carries no frame
            // condition. Frame 30 below becomes clip frame 30 - 25 = 5.
            EXPECT_NE(run.script.find("drawbox=x=25:y=50:w=30:h=40:color=red@0.3:thickness=4,"), std::string::npos);
            EXPECT_NE(run.script.find("drawbox=x=30:y=60:w=30:h=40:color=red@0.8:thickness=8:enable='eq(n,5)'"),
                      std::string::npos);
            EXPECT_EQ(stream_types(reply.body, tmp_.path()), std::vector<std::string>{"video"});
        }
    }
}

TEST_F(MediaApi, BboxGraphFarBeyondOneArgumentsLimitRenders) {
    add_video(kUuid, cuts_);
    // 500 boxes labelled "t1" on the clip's first two frames: 23 drawbox filters each.
    schema_->exec("INSERT INTO face_detections (file_uuid, trace_id, frame_number, x, y, width, height, confidence) "
                  "SELECT '" + kUuid + "', 1, g % 2, (g * 7) % 280, (g * 3) % 200, 20, 20, 0.9 "
                  "FROM generate_series(0, 499) g");
    // A duration of 0.04 s is one frame at 25 per second, so the window is frames 0 to 1 and takes
    // in all 500 rows.
    auto reply = get("/api/v1/file/" + kUuid + "/video/bbox?duration=0.04");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body.substr(4, 4), "ftyp");
    const auto run = single_private_run();
    // The size is what makes the filter script necessary: handed over as one argument, this graph
    // could not start ffmpeg at all.
    EXPECT_GT(run.script.size(), 128u * 1024);  // more than Linux takes as one argument
    std::size_t boxes = 0;
    for (auto at = run.script.find("drawbox="); at != std::string::npos; at = run.script.find("drawbox=", at + 1)) {
        ++boxes;
    }
    // Each row gives one box, 12 squares for 't' and 10 for '1', so 500 * 23 = 11500 filters must
    // all have reached the script.
    EXPECT_EQ(boxes, 500u * 23);
}

}  // namespace
