// The register command on clips made by ffmpeg at test time, with real ffprobe and the local
// PostgreSQL; the probe rules on hand-made probe results.
// test-labels: workbench

#include "registration/register.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/db/postgres_db.hpp"
#include "core/probe.hpp"
#include "core/process/child.hpp"
#include "core/storage/uuid.hpp"
#include "support/media_fixtures.hpp"
#include "support/store_fixture.hpp"
#include "support/test_env.hpp"

namespace core = quorvane::core;
namespace db = quorvane::core::db;
namespace fs = std::filesystem;
namespace registration = quorvane::registration;
using quorvane::testing::ffmpeg;
using namespace std::chrono_literals;

namespace {

// Runs ffmpeg with `inputs` (lavfi sources) and `codecs` into `out`.
// A 1 s clip at 25 fps, 160x120.
void make_clip(const fs::path& out) {
    // One second at 25 frames a second gives the 25 frames that the tests expect from ffprobe, and
    // the size gives their 160x120.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4",
            "-pix_fmt", "yuv420p"},
           out);
}

// 1 s of a mono 44.1 kHz tone, no video.
void make_audio(const fs::path& out) {
    // One channel at 44100 Hz, the two figures that the audio test looks for in the output.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "1",
            "-c:a", "aac"},
           out);
}

// Puts the test in its own working directory, where the command writes its probe files.
class InDirectory {
public:
    // The old directory is saved in the initializer, before the change. The working directory
    // belongs to the whole process, so other threads would see the change too.
    explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// `run` checks that this error text and the exit status agree, so tests need to look only at the
// text.
struct Outcome {
    std::string out;
    std::string error;  // empty when it succeeded
};

// Each test works in a temporary directory and calls `run`, then compares the printed text with
// the rows that the fixture's `scalar` reads from the same schema.
class RegisterCommand : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        dir_ = std::make_unique<quorvane::testing::TempDir>();
        cwd_ = std::make_unique<InDirectory>(dir_->path());
    }
    void TearDown() override {
        // The old working directory is restored first, so that the temporary one is no longer in
        // use when it is removed.
        cwd_.reset();
        dir_.reset();
    }

    Outcome run(const std::string& path) const {
        std::ostringstream out, err;
        // The command gets a function that opens the store, not an open store. It connects to the
        // fixture's schema, so the rows it writes are the ones that the tests query.
        const int status = registration::run_register(
            path, out, err, [this] { return db::PostgresDb::open(schema_->url(), schema_->name()); });
        Outcome r{out.str(), err.str()};
        // Status 0 goes with an empty error text and status 1 with any other.
        EXPECT_EQ(status, r.error.empty() ? 0 : 1) << r.error;
        return r;
    }

    // The pattern needs a whole line of 32 lowercase hex digits. When there is none, the
    // placeholder is returned, and an output rebuilt from it cannot match the real one.
    static std::string uuid_of(const std::string& out) {
        std::smatch m;
        static const std::regex line("\nUUID: ([0-9a-f]{32})\n");
        if (!std::regex_search(out, m, line)) return "<no UUID line>";
        return m[1];
    }

    // Held by pointer so that SetUp can create them after the skip check. This order of
    // declaration also destroys `cwd_` before `dir_` if TearDown has not reset them.
    std::unique_ptr<quorvane::testing::TempDir> dir_;
    std::unique_ptr<InDirectory> cwd_;
};

// Follows one registration through its three results: the printed text, the probe file and the
// database row. At the end the UUID is computed again from the stored time.
TEST_F(RegisterCommand, ANewClipIsProbedSavedAndStoredWithItsFrameCount) {
    make_clip(dir_->path() / "clip.mp4");
    const Outcome r = run("clip.mp4");
    ASSERT_EQ(r.error, "");

    const std::string uuid = uuid_of(r.out);
    const auto probe = core::probe_video("clip.mp4");  // as the command probed it
    // The schema holds one video at this point, so the queries need no condition.
    const std::string id = scalar("SELECT id FROM videos");
    EXPECT_EQ(r.out, "Registering: clip.mp4\n"
                     "UUID: " + uuid + "\n"
                     "\nVideo probe results:\n"
                     "  Duration: 1s\n"
                     "  Size: " + *probe.format.size + "\n"
                     "  Video: 160x120\n"
                     "  FPS: 25/1\n"
                     "\nProbe JSON saved to: \"./" + uuid + ".probe.json\"\n"
                     "\nStoring in database...\n"
                     "  Using nb_frames from ffprobe: 25 frames\n"
                     "Video registered with ID: " + id + "\n");

    // The probe file: the whole probe, pretty-printed, and the same JSON in the row.
    std::ifstream file(dir_->path() / (uuid + ".probe.json"));
    std::stringstream text;
    text << file.rdbuf();
    // Reading the file back and comparing the values shows that nothing of the probe was lost in
    // writing it.
    EXPECT_EQ(core::probe_from_json(text.str()), probe);
    // These 17 characters show the two-space indent and that the streams come first.
    EXPECT_EQ(text.str().substr(0, 17), "{\n  \"streams\": [\n");

    EXPECT_EQ(scalar("SELECT file_uuid FROM videos"), uuid);
    EXPECT_EQ(scalar("SELECT file_name FROM videos"), "clip.mp4");
    EXPECT_EQ(scalar("SELECT file_path FROM videos"), fs::canonical(dir_->path() / "clip.mp4").string());
    EXPECT_EQ(scalar("SELECT total_frames FROM videos"), "25");
    // Joins the columns into one text to compare them at once. `concat_ws` leaves out NULL values,
    // so an unset column would shorten the text and fail the check; the final t is a true boolean.
    EXPECT_EQ(scalar("SELECT concat_ws(' ', duration, width, height, fps, status, fs_video) FROM videos"),
              "1 160 120 25 pending t");
    // The dollar quotes let the JSON stand in the statement with its own quotes unescaped.
    // Compared as jsonb, the indentation and the order of keys make no difference.
    EXPECT_EQ(scalar("SELECT probe_json = $$" + text.str() + "$$::jsonb FROM videos"), "t");

    // The stored instant is the one that went into the UUID.
    auto stored = registration::find_registration_time(*store_, "clip.mp4");
    ASSERT_TRUE(stored.has_value());
    // The UUID is made from the MAC address, the time text, the path as typed and the file name.
    // It matches only if the stored time gives exactly the text that the command used.
    EXPECT_EQ(core::storage::compute_birth_uuid(core::storage::get_mac_address(),
                                                registration::registration_time_text(*stored),
                                                "clip.mp4", "clip.mp4"),
              uuid);
}

// The time is part of the UUID, so the second run must take the stored time of the first and not
// the current one. With the same UUID the existing row is found again, and the count stays at 1.
TEST_F(RegisterCommand, RegisteringTheSamePathAgainFindsTheSameVideo) {
    make_clip(dir_->path() / "clip.mp4");
    const Outcome first = run("clip.mp4");
    const Outcome second = run("clip.mp4");
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(second.out, first.out);  // the same UUID, probe lines and row id
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "1");
}

// "clip.mp4" and "./clip.mp4" are the same file but different text, so they give two UUIDs and two
// rows with one canonical path.
TEST_F(RegisterCommand, ThePathAsTypedMakesTheUuidWhileTheStoredPathIsCanonical) {
    make_clip(dir_->path() / "clip.mp4");
    const Outcome bare = run("clip.mp4");
    const Outcome dotted = run("./clip.mp4");
    ASSERT_EQ(dotted.error, "");
    EXPECT_NE(uuid_of(bare.out), uuid_of(dotted.out));
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "2");
    EXPECT_EQ(scalar("SELECT count(DISTINCT file_path) FROM videos"), "1");
    // Both took the name's first registration instant.
    EXPECT_EQ(scalar("SELECT count(DISTINCT registration_time) FROM videos"), "1");
}

// Without a video stream there is no Video line, and the frame count is 0 with a message of its
// own.
TEST_F(RegisterCommand, AnAudioOnlyFilePrintsItsAudioAndCountsNoFrames) {
    make_audio(dir_->path() / "tone.m4a");
    const Outcome r = run("tone.m4a");
    ASSERT_EQ(r.error, "");
    EXPECT_NE(r.out.find("\n  Audio: 1 channels\n  Sample Rate: 44100\n\nProbe JSON saved to: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nStoring in database...\n  No video stream found\nVideo registered with ID: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("  Video:"), std::string::npos) << r.out;
    // Four zeros show that the columns hold 0 and not NULL, which `concat_ws` would leave out.
    EXPECT_EQ(scalar("SELECT concat_ws(' ', total_frames, width, height, fps) FROM videos"), "0 0 0 0");
}

// The UUID is computed and printed before the probe, so it appears even for a file that does not
// exist. The probe failure then ends the command before it writes the probe file or a row.
TEST_F(RegisterCommand, AMissingFileFailsAfterItsUuidWithNoFileAndNoRow) {
    const Outcome r = run("missing.mp4");
    EXPECT_EQ(r.out, "Registering: missing.mp4\nUUID: " + uuid_of(r.out) + "\n");
    EXPECT_EQ(r.error.rfind("Error: ffprobe failed", 0), 0u) << r.error;
    EXPECT_TRUE(fs::is_empty(dir_->path()));
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "0");
}

// Earliest means the row inserted first, not the oldest instant: the row "later" holds a time in
// 2020, yet the 2024 time of "first" is returned. The row without a time is passed over although
// it was inserted before both, and the 2019 row has another file name.
TEST_F(RegisterCommand, TheRegistrationTimeIsTheNamesEarliestInUtc) {
    // No row with the name gives an empty result, not an error.
    EXPECT_FALSE(registration::find_registration_time(*store_, "clip.mp4").has_value());
    sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, registration_time) VALUES "
        "('none', '/a/clip.mp4', 'clip.mp4', 1, NULL), "
        "('first', '/b/clip.mp4', 'clip.mp4', 1, '2024-06-01 12:00:00.123456+02'), "
        "('later', '/c/clip.mp4', 'clip.mp4', 1, '2020-01-01 00:00:00+00'), "
        "('other', '/d/other.mp4', 'other.mp4', 1, '2019-01-01 00:00:00+00')");
    // Rewriting the first row moves it behind the later one in the table's storage, where a
    // lookup without an order would meet the later row first.
    sql("UPDATE videos SET file_path = '/b2/clip.mp4' WHERE file_uuid = 'first'");

    auto found = registration::find_registration_time(*store_, "clip.mp4");
    ASSERT_TRUE(found.has_value());
    // The inserted 12:00 at offset +02 is 10:00 in UTC, and all six fraction digits are kept.
    EXPECT_EQ(registration::registration_time_text(*found), "2024-06-01T10:00:00.123456+00:00");
}

// The fraction has no digits, three or six: a whole second has none, 120 ms is written .120 and
// not .12, and 123456 us needs all six. The text goes into the UUID, so a change of format would
// change the UUIDs computed from stored times.
TEST(RegistrationTimeText, WritesAsManyFractionDigitsAsTheInstantNeeds) {
    using namespace std::chrono;
    const db::UtcTimestamp base = sys_days{2024y / 6 / 1} + 10h;
    EXPECT_EQ(registration::registration_time_text(base), "2024-06-01T10:00:00+00:00");
    EXPECT_EQ(registration::registration_time_text(base + 120ms), "2024-06-01T10:00:00.120+00:00");
    EXPECT_EQ(registration::registration_time_text(base + 123456us), "2024-06-01T10:00:00.123456+00:00");
}

TEST(FileNameOf, IsTheLastComponentOfThePathAsTyped) {
    // A trailing slash or "/." is ignored, while a path that ends in "..", or is only "/", "." or
    // empty, has no name. The byte FF is not valid UTF-8 and is replaced by U+FFFD, the bytes EF
    // BF BD.
    const std::pair<const char*, const char*> cases[] = {
        {"clip.mp4", "clip.mp4"}, {"./clip.mp4", "clip.mp4"}, {"/v/clip.mp4", "clip.mp4"},
        {"dir/clip.mp4/", "clip.mp4"}, {"dir/clip.mp4/.", "clip.mp4"}, {"/", ""}, {".", ""},
        {"dir/..", ""}, {"", ""}, {"a\xff.mp4", "a\xEF\xBF\xBD.mp4"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(registration::file_name_of(path), name) << path;
}

// ---- the probe rules, on probe results as ffprobe could report them ----

core::StreamInfo video_stream(std::optional<std::string> rate, std::optional<std::string> nb_frames,
                              std::uint32_t width = 640, std::uint32_t height = 360) {
    // Rate and count stay optional texts, as in the probe, so a test can tell a field that is
    // absent from one that cannot be read.
    core::StreamInfo s;
    s.codec_type = "video";
    s.width = width;
    s.height = height;
    s.r_frame_rate = std::move(rate);
    s.nb_frames = std::move(nb_frames);
    return s;
}

// Each case goes through both steps in the order they need: `print_probe_results` derives the
// rate, and `frame_count` uses it when the probe has no usable count.
TEST(ProbeRules, FrameRateAndFrameCountCases) {
    struct Case {
        const char* name;
        std::optional<std::string> duration;
        std::optional<std::string> rate;
        std::optional<std::string> nb_frames;
        double fps;
        std::uint64_t frames;
        const char* count_line;
    };
    const char* kParsed = "  Using nb_frames from ffprobe: ";
    const char* kUnparsed = "  Failed to parse nb_frames, using duration * fps fallback\n";
    const char* kAbsent = "  nb_frames not available, using duration * fps fallback\n";
    // A fallback count is rounded down: 10.5 x 25 = 262.5 gives 262, and 10 x 30000/1001 = 299.7
    // gives 299. A rate or duration that cannot be used counts as 0, which makes the product 0. In
    // the first case both ways give 25, so the printed line tells which one was taken.
    const Case cases[] = {
        {"counted", "1.000000", "25/1", "25", 25.0, 25, kParsed},
        {"N/A falls back to floor(duration x fps)", "10.5", "25/1", "N/A", 25.0, 262, kUnparsed},
        {"a signed count is no count", "10", "25/1", "-3", 25.0, 250, kUnparsed},
        {"space around a count is no count", "10", "25/1", " 25", 25.0, 250, kUnparsed},
        {"NTSC rate", "10", "30000/1001", std::nullopt, 30000.0 / 1001.0, 299, kAbsent},
        {"0/0 leaves fps at 0", "10", "0/0", std::nullopt, 0.0, 0, kAbsent},
        {"a rate without a slash is ignored", "10", "25", std::nullopt, 0.0, 0, kAbsent},
        {"a negative denominator is ignored", "10", "25/-1", std::nullopt, 0.0, 0, kAbsent},
        {"no duration", std::nullopt, "25/1", std::nullopt, 25.0, 0, kAbsent},
        {"an unreadable duration counts 0", "about 10", "25/1", std::nullopt, 25.0, 0, kAbsent},
        {"a negative duration counts 0", "-4", "25/1", std::nullopt, 25.0, 0, kAbsent},
    };
    for (const auto& c : cases) {
        core::ProbeResult probe;
        probe.format.duration = c.duration;
        probe.streams.push_back(video_stream(c.rate, c.nb_frames));
        std::ostringstream lines, count_line;
        const auto values = registration::print_probe_results(probe, lines);
        EXPECT_DOUBLE_EQ(values.fps, c.fps) << c.name;
        EXPECT_EQ(registration::frame_count(probe, values, count_line), c.frames) << c.name;
        // Compares pointers, not text. This works because the table stores `kParsed` itself, and
        // only that line needs the number of frames added.
        const std::string expected =
            c.count_line == kParsed ? std::string(kParsed) + std::to_string(c.frames) + " frames\n"
                                    : std::string(c.count_line);
        EXPECT_EQ(count_line.str(), expected) << c.name;
        // The rate is printed as the probe gave it, so "0/0" or "25/-1" appears in the output even
        // though the derived fps is 0.
        const std::string fps_line = c.rate ? "  FPS: " + *c.rate + "\n" : "";
        EXPECT_NE(lines.str().find("  Video: 640x360\n" + fps_line), std::string::npos) << c.name;
    }
}

// Five streams in mixed order show that lines follow the order of the streams. The subtitle stream
// prints nothing, and audio without details prints 0 channels and no sample rate.
TEST(ProbeRules, LinesOfSeveralStreamsAndTheStreamsThatCount) {
    core::ProbeResult probe;
    probe.format.duration = "2.5";
    // The first video stream gives the frame count, the last one the size and rate.
    probe.streams.push_back(video_stream("25/1", "60", 1920, 1080));
    core::StreamInfo audio;
    audio.codec_type = "audio";
    audio.channels = 2;
    audio.sample_rate = "48000";
    probe.streams.push_back(audio);
    core::StreamInfo subtitle;
    subtitle.codec_type = "subtitle";
    probe.streams.push_back(subtitle);
    core::StreamInfo bare_audio;
    bare_audio.codec_type = "audio";
    probe.streams.push_back(bare_audio);
    probe.streams.push_back(video_stream("30/1", "N/A", 320, 240));

    std::ostringstream out;
    const auto values = registration::print_probe_results(probe, out);
    EXPECT_EQ(out.str(),
              "\nVideo probe results:\n"
              "  Duration: 2.5s\n"  // no size in the probe: no Size line
              "  Video: 1920x1080\n"
              "  FPS: 25/1\n"
              "  Audio: 2 channels\n"
              "  Sample Rate: 48000\n"
              "  Audio: 0 channels\n"
              "  Video: 320x240\n"
              "  FPS: 30/1\n");
    // Size and rate come from the 320x240 stream, because each video stream replaces the values of
    // the one before.
    EXPECT_EQ(values.width, 320u);
    EXPECT_EQ(values.height, 240u);
    EXPECT_EQ(values.fps, 30.0);
    std::ostringstream count;
    // The first video stream's count of 60 is used. Taking the last stream's "N/A" would have led
    // to the fallback, 2.5 x 30 = 75.
    EXPECT_EQ(registration::frame_count(probe, values, count), 60u);
}

}  // namespace
