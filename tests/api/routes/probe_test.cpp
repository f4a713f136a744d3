// test-labels: api
// The probe endpoint against a real PostgreSQL schema and real ffprobe, with clips made by
// ffmpeg's lavfi sources and a temporary output directory; the derived figures as tables.
#include "api/routes/probe.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "support/api_routes_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace core = quorvane::core;
namespace http = quorvane::api::http;
namespace routes = quorvane::api::routes;
using nlohmann::json;
using quorvane::testing::HttpReply;
using quorvane::testing::ffmpeg;
using quorvane::testing::LogCapture;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::TestServer;
using quorvane::testing::write_file;

namespace {

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

core::StreamInfo stream(const char* type, std::optional<std::string> rate = std::nullopt,
                        std::optional<std::string> nb_frames = std::nullopt, std::uint32_t width = 0,
                        std::uint32_t height = 0) {
    core::StreamInfo s;
    s.codec_type = type;
    s.r_frame_rate = std::move(rate);
    s.nb_frames = std::move(nb_frames);
    if (width) s.width = width;
    if (height) s.height = height;
    return s;
}

}  // namespace

// ---- the figures ----

TEST(ProbeFigures, FrameRateTexts) {
    struct Case {
        const char* rate;
        double fps;
    };
    const Case kCases[] = {
        {"30000/1001", 30000.0 / 1001.0},
        {"25/1", 25.0},
        {"0/0", 0.0},
        {"25", 25.0},
        {"29.97", 29.97},
        {"a/b", 0.0},  // numerator 0.0 over denominator 1.0
        {"50/x", 50.0},
        {"1/2/3", 0.0},
        {"/", 0.0},
        {"25/-1", 0.0},
        {"", 0.0},
        {"fast", 0.0},
    };
    for (const auto& c : kCases) EXPECT_DOUBLE_EQ(routes::probe::frame_rate_of(c.rate), c.fps) << c.rate;
    EXPECT_NEAR(routes::probe::frame_rate_of("30000/1001"), 29.97002997, 1e-8);
}

TEST(ProbeFigures, DerivedFromTheStreamsAndFormat) {
    struct Case {
        const char* what;
        std::vector<core::StreamInfo> streams;
        std::optional<std::string> duration;
        routes::probe::ProbeFigures expected;
    };
    const Case kCases[] = {
        {"no nb_frames: duration x fps rounded down", {stream("video", "25/1", std::nullopt, 640, 360)}, "10.5",
         {10.5, 640, 360, 25.0, 262}},
        {"nb_frames wins", {stream("video", "25/1", "250", 640, 360)}, "10.5", {10.5, 640, 360, 25.0, 250}},
        {"nb_frames not a number", {stream("video", "25/1", "N/A")}, "2", {2.0, 0, 0, 25.0, 50}},
        {"audio only", {stream("audio", "0/0", "100")}, "3.5", {3.5, 0, 0, 0.0, 0}},
        {"duration not a number", {stream("video", "25/1")}, "N/A", {0.0, 0, 0, 25.0, 0}},
        {"no duration", {}, std::nullopt, {0.0, 0, 0, 0.0, 0}},
        {"two video streams: sizes and fps from the last, frames from the first",
         {stream("video", "25/1", "100", 640, 360), stream("audio", "1/1"), stream("video", "50/1", "999", 320, 240)},
         "4",
         {4.0, 320, 240, 50.0, 100}},
        {"a later video stream without a rate keeps the fps",
         {stream("video", "30/1", std::nullopt, 640, 360), stream("video", std::nullopt, std::nullopt, 10, 10)},
         "1",
         {1.0, 10, 10, 30.0, 30}},
        {"negative counts read as written", {stream("video", "25/1", "-5")}, "1", {1.0, 0, 0, 25.0, -5}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        core::ProbeResult p;
        p.streams = c.streams;
        p.format.duration = c.duration;
        const auto f = routes::probe::probe_figures(p);
        EXPECT_DOUBLE_EQ(f.duration, c.expected.duration);
        EXPECT_EQ(f.width, c.expected.width);
        EXPECT_EQ(f.height, c.expected.height);
        EXPECT_DOUBLE_EQ(f.fps, c.expected.fps);
        EXPECT_EQ(f.total_frames, c.expected.total_frames);
    }
}

TEST(ProbeFigures, FramesSaturateInsteadOfOverflowing) {
    core::ProbeResult p;
    p.streams = {stream("video", "1e300/1")};
    p.format.duration = "1e300";
    EXPECT_EQ(routes::probe::probe_figures(p).total_frames, std::numeric_limits<std::int64_t>::max());
    p.format.duration = "nan";
    EXPECT_EQ(routes::probe::probe_figures(p).total_frames, 0);
}

// ---- the endpoint ----

class ProbeEndpoint : public quorvane::testing::ApiRoutesFixture {
protected:
    void before_serving() override { output_ = output_dir_.path() / "output"; }
    TestServer::Options server_options() override {
        TestServer::Options o;
        o.key_layer = quorvane::testing::open_key_layer();
        o.extra_protected = {http::get("/test/file/:file_uuid/probe", [this](http::RequestContext& ctx) {
            return routes::probe::probe_video_file(ctx.state(), http::path_param<std::string>(ctx, "file_uuid"), output_);
        })};
        return o;
    }

    // A videos row with zero figures.
    void add_video(const std::string& uuid, const fs::path& path, const std::string& name = "clip.mp4") const {
        sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, width, height, fps, total_frames) "
            "VALUES ('" + uuid + "', '" + path.string() + "', '" + name + "', 0, 0, 0, 0, 0)");
    }

    // 1 s at 25 fps, 160x120, no audio: 25 frames.
    fs::path make_clip() const {
        const fs::path p = media_.path() / "clip.mp4";
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4", "-pix_fmt",
                "yuv420p"},
               p);
        return p;
    }

    HttpReply probe(const std::string& uuid) const { return server_->request("GET", "/test/file/" + uuid + "/probe"); }

    fs::path probe_file(const std::string& uuid) const { return output_ / (uuid + ".probe.json"); }

    TempDir output_dir_, media_;
    fs::path output_;  // not there until the first probe creates it
};

TEST_F(ProbeEndpoint, FirstRunsFfprobeAndSavesThenTheFileIsReused) {
    const fs::path clip = make_clip();
    add_video(kUuid, clip);

    LogCapture logs;
    const HttpReply first = probe(kUuid);
    ASSERT_EQ(first.status, 200) << first.body;
    const json a = json::parse(first.body);
    EXPECT_EQ(a["file_uuid"], kUuid);
    EXPECT_EQ(a["file_name"], "clip.mp4");
    EXPECT_FALSE(a["cached"].get<bool>());
    EXPECT_EQ(a["width"], 160);
    EXPECT_EQ(a["height"], 120);
    EXPECT_DOUBLE_EQ(a["fps"].get<double>(), 25.0);
    EXPECT_EQ(a["total_frames"], 25);
    EXPECT_NEAR(a["duration"].get<double>(), 1.0, 0.05);
    EXPECT_EQ(a["streams"][0]["codec_type"], "video");
    // ffprobe read the file through a descriptor; the answer names the stored path all the same.
    EXPECT_EQ(a["format"]["filename"], clip.string());
    EXPECT_EQ(logs.count_starting_with("Running ffprobe for: " + clip.string()), 1);

    // Saved compact, missing directories created, and read back as the same probe.
    const std::string saved = read_file(probe_file(kUuid));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(saved)["streams"], a["streams"]);

    // The row now holds the figures.
    auto row = sql(std::string("SELECT width, height, fps, total_frames, duration FROM videos WHERE file_uuid = '") +
                   kUuid + "'");
    EXPECT_EQ(row[0]["width"].as<int>(), 160);
    EXPECT_EQ(row[0]["height"].as<int>(), 120);
    EXPECT_DOUBLE_EQ(row[0]["fps"].as<double>(), 25.0);
    EXPECT_EQ(row[0]["total_frames"].as<long>(), 25);

    // The clip gone: the second answer can only come from the file.
    fs::remove(clip);
    const HttpReply second = probe(kUuid);
    ASSERT_EQ(second.status, 200) << second.body;
    json b = json::parse(second.body);
    EXPECT_TRUE(b["cached"].get<bool>());
    EXPECT_EQ(logs.count_starting_with("Using cached probe.json: " + probe_file(kUuid).string()), 1);
    b["cached"] = false;
    EXPECT_EQ(b, a);
}

TEST_F(ProbeEndpoint, ACachedFileGivesItsFiguresAndTheRowTakesThem) {
    add_video(kUuid, media_.path() / "absent.mp4");
    fs::create_directories(output_);
    write_file(probe_file(kUuid),
               R"({"streams":[{"index":0,"codec_type":"video","width":640,"height":360,"r_frame_rate":"25/1"}],)"
               R"("format":{"duration":"10.5"}})");
    const HttpReply r = probe(kUuid);
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body);
    EXPECT_TRUE(j["cached"].get<bool>());
    EXPECT_EQ(j["total_frames"], 262);
    EXPECT_DOUBLE_EQ(j["duration"].get<double>(), 10.5);
    // Every member of the records written, absent ones as null.
    EXPECT_TRUE(j["streams"][0]["nb_frames"].is_null());
    EXPECT_TRUE(j["format"]["size"].is_null());
    EXPECT_EQ(scalar(std::string("SELECT total_frames FROM videos WHERE file_uuid = '") + kUuid + "'"), "262");
    EXPECT_EQ(scalar(std::string("SELECT width FROM videos WHERE file_uuid = '") + kUuid + "'"), "640");
}

TEST_F(ProbeEndpoint, ACachedFileThatHoldsNoProbeIsProbedAgainAndReplaced) {
    const fs::path clip = make_clip();
    add_video(kUuid, clip);
    fs::create_directories(output_);
    // What a full disk or a writer that died leaves: nothing, or a cut-short file.
    struct Case {
        const char* what;
        std::string content;
    };
    const Case kCases[] = {
        {"empty", ""},
        {"cut short", R"({"streams":[{"index":0,"codec_type":"vid)"},
        {"not JSON", "{not json"},
        {"JSON of another shape", R"({"format":{}})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        write_file(probe_file(kUuid), c.content);
        LogCapture logs;
        const HttpReply r = probe(kUuid);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(json::parse(r.body)["cached"].get<bool>());
        EXPECT_EQ(json::parse(r.body)["total_frames"], 25);
        EXPECT_EQ(logs.count_starting_with("Failed to parse cached probe.json: "), 1);
        EXPECT_EQ(logs.count_starting_with("Running ffprobe for: " + clip.string()), 1);
        // Replaced whole: the next request uses it.
        EXPECT_EQ(json::parse(read_file(probe_file(kUuid)))["streams"][0]["width"], 160);
        EXPECT_TRUE(json::parse(probe(kUuid).body)["cached"].get<bool>());
    }
}

TEST_F(ProbeEndpoint, AProbeFileThatIsNotTextIsProbedAgain) {
    const fs::path clip = make_clip();
    add_video(kUuid, clip);
    fs::create_directories(output_);
    write_file(probe_file(kUuid), "\xff\xfe{}");
    const HttpReply r = probe(kUuid);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(json::parse(r.body)["cached"].get<bool>());
    EXPECT_EQ(json::parse(read_file(probe_file(kUuid)))["streams"][0]["width"], 160);
}

TEST_F(ProbeEndpoint, AnAudioOnlyClipHasNoPictureFigures) {
    const fs::path tone = media_.path() / "tone.m4a";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "1", "-c:a", "aac"}, tone);
    add_video(kUuid, tone, "tone.m4a");
    const HttpReply r = probe(kUuid);
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["width"], 0);
    EXPECT_EQ(j["height"], 0);
    EXPECT_DOUBLE_EQ(j["fps"].get<double>(), 0.0);
    EXPECT_EQ(j["total_frames"], 0);
    EXPECT_GT(j["duration"].get<double>(), 0.5);
    EXPECT_EQ(j["streams"][0]["codec_type"], "audio");
}

TEST_F(ProbeEndpoint, AnUnknownOrMalformedUuidAnswers404AndMakesNoFile) {
    // A row whose UUID could lead out of the output directory: it is never used to build a path.
    const fs::path clip = make_clip();
    add_video("../escape", clip);
    LogCapture logs;
    struct Case {
        const char* segment;
        bool logged;  // a well-formed UUID is looked up and its absence logged
    };
    const Case kCases[] = {
        {"fedcba9876543210fedcba9876543210", true},
        {"..%2Fescape", false},
        {"not-a-uuid", false},
        {"0123456789abcdef0123456789abcde", false},    // 31
        {"0123456789abcdef0123456789abcdef0", false},  // 33
        {"0123456789abcdef0123456789abcdeg", false},
    };
    for (const auto& c : kCases) {
        const HttpReply r = probe(c.segment);
        EXPECT_EQ(r.status, 404) << c.segment;
        EXPECT_EQ(r.body, "") << c.segment;
    }
    EXPECT_EQ(logs.count_starting_with("Video not found: fedcba9876543210fedcba9876543210"), 1);
    EXPECT_EQ(logs.count_starting_with("Video not found: "), 1);
    EXPECT_EQ(logs.count_starting_with("Running ffprobe"), 0);
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_FALSE(fs::exists(output_dir_.path() / "escape.probe.json"));
}

TEST_F(ProbeEndpoint, FailuresAnswer500WithOneErrorLine) {
    {
        SCOPED_TRACE("ffprobe fails on a file that is no video");
        const fs::path junk = media_.path() / "junk.mp4";
        write_file(junk, "no video at all");
        add_video(kUuid, junk);
        LogCapture logs;
        const HttpReply r = probe(kUuid);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(logs.count_starting_with("ffprobe failed: "), 1);
        EXPECT_FALSE(fs::exists(probe_file(kUuid)));
    }
    {
        SCOPED_TRACE("the output directory cannot be made");
        const std::string other = "11111111111111111111111111111111";
        add_video(other, make_clip());
        write_file(output_, "a file where the directory should be");
        LogCapture logs;
        const HttpReply r = probe(other);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(logs.count_starting_with("Failed to save probe.json: "), 1);
        fs::remove(output_);
    }
    {
        SCOPED_TRACE("the lookup fails");
        schema_->exec("DROP TABLE videos CASCADE");
        LogCapture logs;
        const HttpReply r = probe(kUuid);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(logs.count_starting_with("DB error fetching video: "), 1);
    }
}

// Without a probe file ffprobe reads the stored file; it is handed the file opened without
// following links, so a file swapped for a link (even to a real video) or gone is probed not at
// all: 404 with an empty body, and no probe file saved.
TEST_F(ProbeEndpoint, AStoredFileThatIsNoRegularFileWithoutALinkIs404) {
    const fs::path clip = make_clip();
    const fs::path registered = media_.path() / "registered.mp4";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case kCases[] = {
        {"a link to a video", [&] { fs::create_symlink(clip, registered); }},
        {"a link to a directory", [&] { fs::create_directory_symlink(media_.path(), registered); }},
        {"a directory", [&] { fs::create_directory(registered); }},
        {"nothing", [] {}},
    };
    add_video(kUuid, registered);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(registered);
        c.make();
        LogCapture logs;
        const HttpReply r = probe(kUuid);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(logs.count_starting_with("Video file not served: "), 1);
        EXPECT_EQ(logs.count_starting_with("ffprobe failed: "), 0);
        EXPECT_FALSE(fs::exists(probe_file(kUuid)));
    }
    fs::remove_all(registered);
    fs::copy_file(clip, registered);
    EXPECT_EQ(probe(kUuid).status, 200);
}

TEST_F(ProbeEndpoint, ARejectedUpdateStillAnswersTheFigures) {
    add_video(kUuid, make_clip());
    schema_->exec(
        "CREATE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'no updates'; END $$; "
        "CREATE TRIGGER refuse BEFORE UPDATE ON videos FOR EACH ROW EXECUTE FUNCTION refuse_update()");
    LogCapture logs;
    const HttpReply r = probe(kUuid);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["total_frames"], 25);
    EXPECT_EQ(scalar(std::string("SELECT total_frames FROM videos WHERE file_uuid = '") + kUuid + "'"), "0");
    for (const auto& e : logs.entries()) EXPECT_LT(e.level, spdlog::level::warn) << e.message;
}

TEST_F(ProbeEndpoint, TheRouteRefusesAMalformedUuidBeforeAnything) {
    // The real route, on the OUTPUT_DIR setting: a malformed UUID never reaches a path.
    EXPECT_EQ(server_->request("GET", "/api/v1/file/..%2F..%2Fetc%2Fpasswd/probe").status, 404u);
    EXPECT_EQ(server_->request("GET", "/api/v1/file/fedcba9876543210fedcba9876543210/probe").status, 404u);
}
