// test-labels: core
#include "core/probe.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/process/child.hpp"
#include "support/test_env.hpp"

namespace core = quorvane::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Makes a short clip with ffmpeg's generated sources; returns its path.
fs::path make_clip(const fs::path& dir, const std::string& name, bool with_audio) {
    fs::path out = dir / name;
    // One second at 25 frames a second gives the 25 frames, and the size the 160 by 120, that the
    // first test expects.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=25:duration=1"};
    // ffmpeg applies options to the next file named, so the audio input has to come before the
    // output's codec options; that is why the flag is tested twice.
    if (with_audio) {
        for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"}) {
            argv.push_back(a);
        }
    }
    for (const char* a : {"-c:v", "mpeg4", "-pix_fmt", "yuv420p"}) argv.push_back(a);
    if (with_audio) {
        for (const char* a : {"-c:a", "aac", "-ac", "2"}) argv.push_back(a);
    }
    argv.push_back(out.string());
    auto r = core::process::run({.argv = argv, .timeout = 60s});
    // An EXPECT, since ASSERT macros return without a value and do not compile in a function that
    // returns one. ffmpeg's own error text is shown on failure.
    EXPECT_TRUE(r.success()) << r.err;
    return out;
}

// Turns the outcome into text, so one comparison covers both the failure and its message; a probe
// that succeeds shows up as "no error". Other exception types pass through and fail the test.
std::string error_of(std::string_view path, const core::ProbeOptions& options = {}) {
    try {
        core::probe_video(path, options);
    } catch (const quorvane::Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(ProbeVideo, ReportsStreamsAndFormatOfARealClip) {
    quorvane::testing::TempDir tmp;
    auto clip = make_clip(tmp.path(), "clip.mp4", true);
    auto result = core::probe_video(clip.string());

    // The indexing below relies on this count, so the test must stop here if it is wrong.
    ASSERT_EQ(result.streams.size(), 2u);
    const auto& video = result.streams[0];
    EXPECT_EQ(video.index, 0u);
    EXPECT_EQ(video.codec_type, "video");
    EXPECT_EQ(video.codec_name, "mpeg4");
    EXPECT_EQ(video.width, 160u);
    EXPECT_EQ(video.height, 120u);
    EXPECT_EQ(video.r_frame_rate, "25/1");
    // Frame count, frame rate and sample rate are kept as text, while width, height and channels
    // are numbers.
    EXPECT_EQ(video.nb_frames, "25");
    EXPECT_FALSE(video.channels);
    ASSERT_TRUE(video.tags);
    EXPECT_TRUE(video.tags->is_object());

    const auto& audio = result.streams[1];
    EXPECT_EQ(audio.index, 1u);
    EXPECT_EQ(audio.codec_type, "audio");
    EXPECT_EQ(audio.sample_rate, "48000");
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_FALSE(audio.width);

    EXPECT_EQ(result.format.filename, clip.string());
    ASSERT_TRUE(result.format.format_name);
    // A search and not an equality, because ffprobe names several related formats in one
    // comma-separated string for this container.
    EXPECT_NE(result.format.format_name->find("mp4"), std::string::npos);
    EXPECT_TRUE(result.format.duration && result.format.size && result.format.bit_rate);
}

TEST(ProbeVideo, VideoOnlyClipHasOneStream) {
    quorvane::testing::TempDir tmp;
    auto clip = make_clip(tmp.path(), "silent.mkv", false);
    auto result = core::probe_video(clip.string());
    ASSERT_EQ(result.streams.size(), 1u);
    EXPECT_EQ(result.streams[0].codec_type, "video");
}

TEST(ProbeVideo, PathStartingWithDashIsAFileNotAnOption) {
    quorvane::testing::TempDir tmp;
    // The leading dash does not trouble ffmpeg here, since make_clip() passes the name with its
    // directory in front.
    auto clip = make_clip(tmp.path(), "-show_versions.mp4", false);
    // Relative names, as a caller in that directory would pass them.
    fs::path saved = fs::current_path();
    fs::current_path(tmp.path());
    auto result = core::probe_video("-show_versions.mp4");
    auto url_error = error_of("concat:-show_versions.mp4|-show_versions.mp4");
    // The working directory belongs to the whole process, so it is put back before the ASSERT
    // below, which may leave the test early.
    fs::current_path(saved);
    ASSERT_EQ(result.streams.size(), 1u);
    // The "./" in front is what keeps ffprobe from taking the name for an option, and it shows in
    // the reported file name.
    EXPECT_EQ(result.format.filename, "./-show_versions.mp4");
    // Read as the relative file "concat:...", which does not exist, not as the concat protocol.
    EXPECT_EQ(url_error, "ffprobe failed: ");
}

TEST(ProbeVideo, FailuresCarryTheirMessages) {
    quorvane::testing::TempDir tmp;
    auto text = tmp.path() / "notes.txt";
    std::ofstream(text) << "not a video\n";
    // Compared in full: the part after the colon is empty for a file that is not a video as well
    // as for a missing one, so the message does not tell them apart.
    EXPECT_EQ(error_of(text.string()), "ffprobe failed: ");
    EXPECT_EQ(error_of((tmp.path() / "missing.mp4").string()), "ffprobe failed: ");
    // A program that cannot be started has its own message. Only the start is compared, as the
    // rest gives the cause.
    auto no_program = error_of(text.string(), {.program = "quorvane-no-ffprobe-here"});
    EXPECT_EQ(no_program.rfind("Failed to run ffprobe: ", 0), 0u) << no_program;

    // A stand-in that prints nothing and succeeds, and one that never ends.
    auto fake = tmp.path() / "fake-ffprobe";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
    fs::permissions(fake, fs::perms::owner_all);
    // Exit code 0 alone does not count as success: empty output still fails, at the parsing stage.
    EXPECT_EQ(error_of(text.string(), {.program = fake.string()}).rfind("Failed to parse ffprobe output", 0), 0u);

    auto hang = tmp.path() / "hang-ffprobe";
    // With exec the shell is replaced by sleep, so ending the started process ends the sleep too
    // and leaves no child behind.
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(hang, fs::perms::owner_all);
    EXPECT_EQ(error_of(text.string(), {.program = hang.string(), .timeout = 200ms}),
              "ffprobe timed out after 0.2s");
}

TEST(ProbeOutput, MapsOddMembersToAbsentValues) {
    auto r = core::parse_ffprobe_output(R"({
        "streams": [
            {"index": 3, "codec_type": "audio", "width": "1920", "sample_rate": 48000,
             "height": 1080.0, "channels": -2, "tags": null, "extra": 1},
            {"codec_name": "h264", "tags": {}},
            7
        ],
        "format": {"filename": "a.mp4", "size": 123, "bit_rate": "900"}
    })");
    // Even the bare 7 counts as a stream, so the positions in the result match those in ffprobe's
    // array.
    ASSERT_EQ(r.streams.size(), 3u);
    const auto& s = r.streams[0];
    EXPECT_EQ(s.index, 3u);
    EXPECT_EQ(s.codec_type, "audio");
    // A member of an unexpected type becomes absent instead of failing the parse: a width given as
    // text, a sample rate given as a number, a height with a fraction part, a negative channel
    // count.
    EXPECT_FALSE(s.width);
    EXPECT_FALSE(s.sample_rate);
    EXPECT_FALSE(s.height);
    EXPECT_FALSE(s.channels);
    // Null tags are kept as a JSON null, which differs from having no tags at all.
    ASSERT_TRUE(s.tags);
    EXPECT_TRUE(s.tags->is_null());
    // A missing index becomes 0, so indexes in a result need not be unique or match the position.
    EXPECT_EQ(r.streams[1].index, 0u);
    EXPECT_EQ(r.streams[1].tags, nlohmann::json::object());
    EXPECT_EQ(r.streams[2], core::StreamInfo{});
    EXPECT_EQ(r.format.filename, "a.mp4");
    EXPECT_FALSE(r.format.size);
    EXPECT_EQ(r.format.bit_rate, "900");

    // An object in place of the array gives no streams, again without an error.
    EXPECT_TRUE(core::parse_ffprobe_output(R"({"streams": {"index": 0}})").streams.empty());
    EXPECT_EQ(core::parse_ffprobe_output("{}").format, core::FormatInfo{});
    // Only text that is not JSON at all is an error here; odd content inside valid JSON is
    // tolerated.
    EXPECT_THROW(core::parse_ffprobe_output(""), quorvane::Error);
}

TEST(ProbeJson, WritesEveryKeyInOrderAndReadsItBack) {
    core::ProbeResult r;
    core::StreamInfo audio;
    audio.index = 1;
    audio.codec_type = "audio";
    audio.channels = 2;
    r.streams.push_back(audio);

    // Absent values are written as null and not left out, so each stream has the same keys in the
    // same order.
    const std::string expected =
        R"({"streams":[{"index":1,"codec_name":null,"codec_type":"audio","width":null,)"
        R"("height":null,"r_frame_rate":null,"nb_frames":null,"duration":null,)"
        R"("sample_rate":null,"channels":2,"tags":null}],"format":{"filename":null,)"
        R"("format_name":null,"duration":null,"size":null,"bit_rate":null}})";
    EXPECT_EQ(quorvane::core::json::to_string(r), expected);
    // The text writer and the value writer must agree byte for byte, key order included.
    EXPECT_EQ(quorvane::core::json::to_value(r).dump(), expected);
    EXPECT_EQ(core::probe_from_json(expected), r);
    // Reading does not depend on the layout, so the indented form gives back an equal result.
    EXPECT_EQ(core::probe_from_json(quorvane::core::json::to_pretty_string(r)), r);

    // Tags that were null read back as absent.
    core::StreamInfo with_null_tags;
    // The optional holds a value here, and that value is null. It is written as "tags":null, just
    // like an empty optional, so the difference cannot survive the round trip.
    with_null_tags.tags = nlohmann::json(nullptr);
    core::ProbeResult n;
    n.streams.push_back(with_null_tags);
    EXPECT_FALSE(core::probe_from_json(quorvane::core::json::to_string(n)).streams[0].tags);
}

TEST(ProbeJson, ReadingRejectsWhatTheStoredFormForbids) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    // Reading the stored form is strict where parse_ffprobe_output() is lenient: a wrong type, a
    // missing index or a repeated key is an error. 4294967296 is 2^32, one more than a 32-bit
    // index can hold. In the array form the values stand in the order of the keys, so all eleven
    // of a stream are given.
    const Case cases[] = {
        {"minimal", R"({"streams":[{"index":0}],"format":{}})", true},
        {"extra key dropped", R"({"streams":[{"index":0,"other":[1]}],"format":{},"x":1})", true},
        {"array form", R"([[[0,null,"video",1920,1080,null,null,null,null,null,null]],[null,null,null,null,null]])", true},
        {"stream without index", R"({"streams":[{"codec_type":"video"}],"format":{}})", false},
        {"index beyond 32 bits", R"({"streams":[{"index":4294967296}],"format":{}})", false},
        {"negative width", R"({"streams":[{"index":0,"width":-1}],"format":{}})", false},
        {"text field as number", R"({"streams":[{"index":0,"duration":1.5}],"format":{}})", false},
        {"missing format", R"({"streams":[]})", false},
        {"missing streams", R"({"format":{}})", false},
        {"duplicate key", R"({"streams":[{"index":0,"index":1}],"format":{}})", false},
        {"trailing text", R"({"streams":[],"format":{}} x)", false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(core::probe_from_json(c.text)) << c.name;
        } else {
            EXPECT_THROW(core::probe_from_json(c.text), quorvane::Error) << c.name;
        }
    }
    // Ignoring the unknown key must not disturb its neighbours, so the index next to it is checked
    // as well.
    auto extra = core::probe_from_json(R"({"streams":[{"index":5,"other":[1]}],"format":{}})");
    EXPECT_EQ(extra.streams[0].index, 5u);
}
