// test-labels: api
// File registration and unregistration against a real PostgreSQL schema and real ffprobe:
// clips made by ffmpeg's lavfi sources in a temporary upload root, and counting stand-ins of
// the two registration scripts in a temporary project root.
#include "api/routes/files.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/readers.hpp"
#include "api/server/server.hpp"
#include "core/api_key/api_key_service.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/storage/uuid.hpp"
#include "registration/register.hpp"
#include "support/log_capture.hpp"
#include "support/media_fixtures.hpp"
#include "support/mongo_standin.hpp"
#include "support/started_state_fixture.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace core = quorvane::core;
namespace db = quorvane::core::db;
namespace http = quorvane::api::http;
namespace server = quorvane::api::server;
namespace files = quorvane::api::routes::files;
using nlohmann::json;
using quorvane::testing::HttpReply;
using quorvane::testing::ffmpeg;
using quorvane::testing::LogCapture;
using quorvane::testing::open_key_layer;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::TestServer;
using quorvane::testing::write_file;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// No X-API-Key here: the fixture's server is started with open_key_layer(), so requests with these
// headers alone are expected to reach the handlers. The keyed test at the end adds the key itself.
const Headers kJson = {{"Content-Type", "application/json"}};

// 1 s at 25 fps, 160x120, no audio: 25 frames.
void make_clip(const fs::path& out) {
    // The tests expect exactly these figures back (160, 120, 25.0 fps, 25 frames), so a change
    // here has to be carried into their assertions. mpeg4 is an encoder built into ffmpeg and
    // needs no external codec library.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4", "-pix_fmt",
            "yuv420p"},
           out);
}

// 1 s of a mono 44.1 kHz tone, no video.
void make_audio(const fs::path& out) {
    // One channel at 44100 Hz is what the audio test later reads back from the audio_tracks
    // column, with aac as the codec name.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "1", "-c:a", "aac"},
           out);
}

// Stand-ins of the two scripts: each appends "{name} {arguments}" to runs.log in the project
// root and writes its result file (the CUT one with two scenes, the longest 0.6 s). The CUT one
// takes 1.5 s while the file slow-cut lies in the project root.
constexpr const char* kCutStub = R"(import json, os, sys, time
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(root, "runs.log"), "a") as log:
    log.write("cut " + " ".join(sys.argv[1:]) + "\n")
if os.path.exists(os.path.join(root, "slow-cut")):
    time.sleep(1.5)
with open(sys.argv[2], "w") as out:
    json.dump({"scenes": [{"start_time": 0, "end_time": 0.4}, {"start_time": 0.4, "end_time": 1.0},
                          {"start_time": 0.9, "end_time": 0.9}]}, out)
)";
// Takes the media path as its first argument and the result path as its second, like the CUT stub.
// Its scene list is empty, so a cut_count other than 0 in a row can only have come from the CUT
// result.
constexpr const char* kSceneStub = R"(import json, os, sys
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(root, "runs.log"), "a") as log:
    log.write("scene " + " ".join(sys.argv[1:]) + "\n")
with open(sys.argv[2], "w") as out:
    json.dump({"scenes": []}, out)
)";

// Gives each test its own upload, project and output directories, a project root with the stub
// scripts, and a running server. Tests enter the code in two ways: register_path() calls the
// registration function directly and returns its struct, while post() goes through HTTP. Both use
// the same settings_ and database state, so rows made one way can be checked or removed the other
// way.
class FileRoutes : public quorvane::testing::StartedStateFixture {
protected:
    // The order matters: the base class first provides state_ and the store, then the directories
    // and scripts are laid out, then settings_ is built from them, and the server starts last
    // because its handler uses settings_.
    void SetUp() override {
        StartedStateFixture::SetUp();
        // A skip or fatal assertion inside the base SetUp only returns from that function, so
        // without this check the lines below would go on with a state that was never set up.
        if (IsSkipped() || HasFatalFailure()) return;

        // The tests compare stored paths with paths built from these members. Registration stores
        // canonical paths, so a temporary directory that is itself reached through a link would
        // make those comparisons fail if it were kept as given.
        upload_ = fs::canonical(uploads_.path());
        project_ = fs::canonical(project_dir_.path());
        output_ = fs::canonical(output_dir_.path());
        fs::create_directories(project_ / "venv" / "bin");
        // The system interpreter is enough because both stubs import only modules of Python's
        // standard library.
        fs::create_symlink("/usr/bin/python3", project_ / "venv" / "bin" / "python");
        fs::create_directories(project_ / "scripts");
        write_file(project_ / "scripts" / "cut_processor.py", kCutStub);
        write_file(project_ / "scripts" / "scene_classifier.py", kSceneStub);
        settings_ = quorvane::registration::RegistrationSettings::for_project(project_, output_);

        // The real unregister route and the registration request with this test's settings.
        TestServer::Options o;
        o.state = state_;
        o.key_layer = open_key_layer();
        // A separate test route is needed because the handler must run with settings_, which
        // points at the stub scripts and the temporary output directory. The lambda captures this
        // and reads settings_ at each request, so the fixture has to outlive the server.
        o.extra_protected = {http::post("/test/files/register", [this](http::RequestContext& ctx) {
            return files::register_files(ctx.state(), http::read_body<server::RegisterFileRequest>(ctx),
                                          settings_);
        })};
        server_ = std::make_unique<TestServer>(std::move(o));
    }

    // Passes the path on exactly as given, without resolving it, so that tests can hand in links
    // and unresolved components and see what the registration makes of them.
    server::RegisterFileResponse register_path(const fs::path& p) const {
        return files::register_single_file(*state_, p.string(), std::nullopt, settings_);
    }

    // The script runs so far, one "cut ..." or "scene ..." line each.
    std::vector<std::string> runs() const {
        // The stubs append to runs.log in the order they run, so the list shows both how often and
        // in which order they were called. The first stub to run creates the file, so until then
        // the tests count on an empty list.
        std::vector<std::string> lines;
        std::istringstream in(read_file(project_ / "runs.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    json post(const std::string& target, const json& body, unsigned expected_status = 200) const {
        HttpReply r = server_->request("POST", target, kJson, body.dump());
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. A wrong status is therefore reported and the caller still goes on with the
        // parsed body.
        EXPECT_EQ(r.status, expected_status) << target << " " << body.dump() << ": " << r.body;
        // json::parse throws on empty text, so an empty body is turned into a null value instead.
        return r.body.empty() ? json() : json::parse(r.body);
    }

    std::string videos_count() const { return scalar("SELECT count(*) FROM videos"); }

    // Works out the UUID a registration should give from the machine's MAC address, the
    // registration time as text, the canonical path and the name. The MAC address makes the result
    // differ between machines, so the tests compute it and cannot hold it as a literal. They check
    // that the right inputs are used, not the derivation itself.
    static std::string expected_uuid(const std::string& registration_time, const fs::path& canonical,
                                     const std::string& name) {
        return core::storage::compute_birth_uuid(core::storage::get_mac_address(), registration_time,
                                                 canonical.string(), name);
    }

    // Members are destroyed in reverse order of declaration: server_ goes first, then settings_
    // which its handler uses, and the directories are removed last. Keep server_ below the others.
    TempDir uploads_, project_dir_, output_dir_;
    fs::path upload_, project_, output_;
    quorvane::registration::RegistrationSettings settings_;
    std::unique_ptr<TestServer> server_;
};

// ---- one file ----

TEST_F(FileRoutes, RegisteringTwiceGivesTheSameUuidAndRunsTheScriptsOnce) {
    make_clip(upload_ / "clip.mp4");
    // Reached through a link: the row, the probe, the scripts and the UUID take the canonical
    // path, the name comes from the path as given.
    fs::create_symlink(upload_ / "clip.mp4", upload_ / "link.mp4");

    LogCapture logs;
    // The link's name differs from its target's so that the checks below can tell which of the two
    // each field was taken from.
    const auto first = register_path(upload_ / "link.mp4");
    ASSERT_TRUE(first.success) << first.message;
    EXPECT_FALSE(first.already_exists);
    EXPECT_EQ(first.message, "File registered successfully");
    EXPECT_EQ(first.file_name, "link.mp4");
    EXPECT_EQ(first.file_path, (upload_ / "clip.mp4").string());
    EXPECT_EQ(first.file_type, "video");
    EXPECT_EQ(first.width, 160u);
    EXPECT_EQ(first.height, 120u);
    EXPECT_DOUBLE_EQ(first.fps, 25.0);
    EXPECT_EQ(first.total_frames, 25u);
    EXPECT_NEAR(first.duration, 1.0, 0.05);
    // The answer does not carry the instant, which is why the UUID check further down reads it
    // from the stored row.
    EXPECT_EQ(first.registration_time, std::nullopt);

    const std::string uuid = first.file_uuid;
    const std::string clip = (upload_ / "clip.mp4").string();
    const std::string cut_json = (output_ / (uuid + ".cut.json")).string();
    const std::string scene_json = (output_ / (uuid + ".scene.json")).string();
    // Comparing the whole list fixes three things at once: CUT runs before scene classification,
    // each runs once, and each gets the canonical clip path followed by a result path named after
    // the UUID.
    EXPECT_EQ(runs(), (std::vector<std::string>{"cut " + clip + " " + cut_json,
                                                "scene " + clip + " " + scene_json + " --sample-interval 2"}));
    EXPECT_EQ(logs.count_starting_with("[REGISTER] CUT completed for " + uuid), 1);
    EXPECT_EQ(logs.count_starting_with("[REGISTER] Scene classification completed for " + uuid), 1);

    // The stored instant derives the UUID, and the row carries the cut summary.
    auto row = sql("SELECT file_path, file_name, file_type, status, cut_done, scene_done, cut_count, "
                   "cut_max_duration, audio_tracks::text, total_frames, registration_time FROM videos WHERE "
                   "file_uuid = '" + uuid + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["file_path"].as<std::string>(), clip);
    EXPECT_EQ(row[0]["file_name"].as<std::string>(), "link.mp4");
    EXPECT_EQ(row[0]["file_type"].as<std::string>(), "video");
    EXPECT_EQ(row[0]["status"].as<std::string>(), "pending");
    EXPECT_TRUE(row[0]["cut_done"].as<bool>());
    EXPECT_TRUE(row[0]["scene_done"].as<bool>());
    // The CUT stub writes scenes of 0.4 s, 0.6 s and 0 s. The one without length still counts,
    // which gives 3, and the longest gives 0.6, compared with a tolerance because it comes from
    // subtracting 0.4 from 1.0 in floating point.
    EXPECT_EQ(row[0]["cut_count"].as<int>(), 3);
    EXPECT_NEAR(row[0]["cut_max_duration"].as<double>(), 0.6, 1e-9);
    // An empty list, not NULL: the clip was examined and has no audio. Later tests show that a row
    // whose audio_tracks is still NULL is taken as unfinished and gets completed.
    EXPECT_EQ(row[0]["audio_tracks"].as<std::string>(), "[]");
    EXPECT_EQ(row[0]["total_frames"].as<long>(), 25);
    const auto instant = db::row::timestamp(row[0], "registration_time");
    // Ties the three together: the stored instant turned into text, the canonical path and the
    // link's name must reproduce the UUID that was answered.
    EXPECT_EQ(uuid, expected_uuid(quorvane::registration::registration_time_text(instant), clip, "link.mp4"));

    const auto probe = json::parse(read_file(output_ / (uuid + ".probe.json")));
    EXPECT_EQ(probe["streams"][0]["codec_type"], "video");
    // The line break and two spaces before the key show that the probe file is written indented
    // and not on a single line.
    EXPECT_NE(read_file(output_ / (uuid + ".probe.json")).find("\n  \"streams\""), std::string::npos);

    // Again: found by its UUID, nothing probed, stored or run.
    const auto again = register_path(upload_ / "link.mp4");
    EXPECT_TRUE(again.success);
    EXPECT_TRUE(again.already_exists);
    EXPECT_EQ(again.message, "File already registered");
    EXPECT_EQ(again.file_uuid, uuid);
    EXPECT_EQ(again.file_type, std::nullopt);
    // An answer for a file already registered leaves the probe's fields at their defaults, so
    // callers cannot read size or length from it.
    EXPECT_EQ(again.total_frames, 0u);
    EXPECT_EQ(again.width, 0u);
    EXPECT_DOUBLE_EQ(again.duration, 0.0);
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(videos_count(), "1");
    EXPECT_EQ(logs.count_starting_with("[REGISTER] File already registered: " + uuid), 1);
}

// The UUID depends on the registration time, so registering a file again can only give the same
// UUID if the same instant is found again. That instant comes from the earliest row with the
// file's name, whichever directory the row belongs to.
TEST_F(FileRoutes, TheEarliestRowOfTheNameGivesTheInstantInUtc) {
    fs::create_directories(upload_ / "a");
    fs::create_directories(upload_ / "b");
    make_clip(upload_ / "a" / "clip.mp4");
    fs::copy_file(upload_ / "a" / "clip.mp4", upload_ / "b" / "clip.mp4");

    const auto a = register_path(upload_ / "a" / "clip.mp4");
    ASSERT_TRUE(a.success) << a.message;
    // A later row of the same name with another instant, and the first row rewritten, so that
    // it no longer comes first in the table's storage order.
    sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, registration_time) VALUES "
        "('later', '/elsewhere/clip.mp4', 'clip.mp4', 0, '2030-01-01 10:00:00+05')");
    // PostgreSQL writes an updated row as a new version, usually placed after the others, so a
    // query that takes the first row without ordering by time would now tend to meet the 2030 one.
    sql("UPDATE videos SET status = 'pending' WHERE file_uuid = '" + a.file_uuid + "'");

    const auto again = register_path(upload_ / "a" / "clip.mp4");
    EXPECT_TRUE(again.already_exists) << again.message;
    EXPECT_EQ(again.file_uuid, a.file_uuid);

    // The same name in another directory: the first instant, another UUID.
    const auto b = register_path(upload_ / "b" / "clip.mp4");
    ASSERT_TRUE(b.success) << b.message;
    EXPECT_FALSE(b.already_exists);
    EXPECT_NE(b.file_uuid, a.file_uuid);
    // Both real rows share one instant, so the difference between their UUIDs comes from the path
    // alone.
    EXPECT_EQ(scalar("SELECT count(DISTINCT registration_time) FROM videos WHERE file_uuid <> 'later'"), "1");
}

// Audio is a full success without the scripts: the video fields stay 0, both done flags stay false
// and cut_count keeps 0, while the one sound stream is described in audio_tracks.
TEST_F(FileRoutes, AnAudioFileIsRegisteredWithoutScripts) {
    make_audio(upload_ / "tone.m4a");
    const auto r = register_path(upload_ / "tone.m4a");
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.file_type, "audio");
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.height, 0u);
    EXPECT_DOUBLE_EQ(r.fps, 0.0);
    EXPECT_EQ(r.total_frames, 0u);
    // Only a lower bound, since an encoded tone need not last exactly one second: AAC works in
    // blocks of 1024 samples and 44100 is not a multiple of that.
    EXPECT_GT(r.duration, 0.9);
    EXPECT_TRUE(runs().empty());

    auto row = sql("SELECT cut_done, scene_done, cut_count, audio_tracks FROM videos WHERE file_uuid = '" +
                   r.file_uuid + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_FALSE(row[0]["cut_done"].as<bool>());
    EXPECT_FALSE(row[0]["scene_done"].as<bool>());
    EXPECT_EQ(row[0]["cut_count"].as<int>(), 0);
    const auto tracks = json::parse(row[0]["audio_tracks"].as<std::string>());
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]["index"], 0);
    EXPECT_EQ(tracks[0]["codec"], "aac");
    EXPECT_EQ(tracks[0]["channels"], 1);
    // A string and not a number, which is how ffprobe's JSON gives sample rates.
    EXPECT_EQ(tracks[0]["sample_rate"], "44100");
    EXPECT_TRUE(tracks[0].contains("language"));
}

// A result file that is already there stands in for a run of its script, even if it cannot be
// parsed. The registration then succeeds with a summary of no scenes.
TEST_F(FileRoutes, AnExistingCutFileThatIsNotJsonCountsAsDoneWithNoScenes) {
    make_clip(upload_ / "clip.mp4");
    // A row of the name elsewhere fixes the instant, so the UUID is known beforehand.
    sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, registration_time) VALUES "
        "('earlier', '/elsewhere/clip.mp4', 'clip.mp4', 0, '2024-05-01 14:00:00.123456+02')");
    const fs::path clip = upload_ / "clip.mp4";
    // 14:00 at +02 is 12:00 in UTC. The text must keep all six fractional digits and end in
    // +00:00, because any other spelling of the same instant would give another UUID, and the file
    // written below would not be found.
    const std::string uuid = expected_uuid("2024-05-01T12:00:00.123456+00:00", clip, "clip.mp4");
    write_file(output_ / (uuid + ".cut.json"), "this is no JSON");

    const auto r = register_path(clip);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.file_uuid, uuid);
    const auto log = runs();
    // A single run, the scene one, shows that the CUT script was left out because of the file.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("scene ", 0), 0u) << log[0];
    auto row = sql("SELECT cut_done, scene_done, cut_count, cut_max_duration FROM videos WHERE file_uuid = '" +
                   uuid + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0]["cut_done"].as<bool>());
    EXPECT_TRUE(row[0]["scene_done"].as<bool>());
    EXPECT_EQ(row[0]["cut_count"].as<int>(), 0);
    EXPECT_EQ(row[0]["cut_max_duration"].as<double>(), 0.0);
}

// Every file here must fail without leaving a row, a script run or an output file. The two
// prefixes separate files ffprobe cannot read at all from those it reads but that are no media.
TEST_F(FileRoutes, FilesThatAreNotMediaAreRefusedBeforeAnythingIsStored) {
    std::string text;
    for (int i = 0; text.size() < 6000; ++i) text += "line " + std::to_string(i) + " of an ordinary text file\n";
    // The fixed seed gives the same 8192 bytes on every run, so what ffprobe makes of the noise
    // does not change between runs.
    std::mt19937 random(36);
    std::string noise(8192, '\0');
    for (auto& c : noise) c = static_cast<char>(random() & 0xff);

    struct Case {
        const char* name;
        std::string content;
        std::string message_prefix;
    };
    const Case kCases[] = {
        // ffprobe reads a text file as text art: one "ansi" video stream of format "tty".
        {"notes.txt", text, "Not a media file: "},
        {"secrets.conf.txt", "user=admin\npassword=x\n" + text, "Not a media file: "},
        {"noise.bin", noise, "Probe failed: "},
        {"empty.mp4", "", "Probe failed: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        write_file(upload_ / c.name, c.content);
        const auto r = register_path(upload_ / c.name);
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(r.already_exists);
        EXPECT_EQ(r.message.rfind(c.message_prefix, 0), 0u) << r.message;
        // The refusal's text is fully determined by the path, so it is compared whole. For a
        // failed probe only the prefix is fixed here.
        if (c.message_prefix == "Not a media file: ") {
            EXPECT_EQ(r.message, "Not a media file: " + (upload_ / c.name).string());
        }
        EXPECT_EQ(r.file_type, std::nullopt);
        // The UUID has been worked out by the time the probe fails, so it is part of the answer
        // although no row carries it.
        EXPECT_EQ(r.file_uuid.size(), 32u);
    }
    EXPECT_EQ(videos_count(), "0");
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(fs::is_empty(output_));

    const auto missing = register_path(upload_ / "missing.mp4");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "File not found: " + (upload_ / "missing.mp4").string());
    // A missing file fails earlier, before there is a UUID, so the field is empty here.
    EXPECT_EQ(missing.file_uuid, "");
}

// CHECK (false) turns down every new row. NOT VALID only spares rows that already exist from being
// checked; inserts and updates are still tested.
TEST_F(FileRoutes, ARefusedInsertAnswersFailureAndRunsNoScript) {
    make_clip(upload_ / "clip.mp4");
    sql("ALTER TABLE videos ADD CONSTRAINT refuse_every_row CHECK (false) NOT VALID");
    LogCapture logs;
    const auto r = register_path(upload_ / "clip.mp4");
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.already_exists);
    EXPECT_EQ(r.message.rfind("DB insert failed: ", 0), 0u) << r.message;
    // The constraint's name can only come from the database, so this shows that its own error text
    // reaches the caller.
    EXPECT_NE(r.message.find("refuse_every_row"), std::string::npos) << r.message;
    EXPECT_TRUE(runs().empty());
    // The probe result must not be left in the output directory when the row was refused, as no
    // video would belong to it.
    EXPECT_TRUE(fs::is_empty(output_));
    EXPECT_EQ(logs.count_starting_with("[REGISTER] DB insert failed for " + r.file_uuid), 1);
}

// Registration stores the row, runs the scripts, then writes the summary. A failure in that last
// write must leave a row that a later call can recognise and finish, without a second UUID or a
// second run of the scripts.
TEST_F(FileRoutes, AFailedLastStepLeavesTheRowUnfinishedAndTheNextRegistrationCompletesIt) {
    make_clip(upload_ / "clip.mp4");
    // The row goes in with the default count; the summary's three scenes are refused.
    sql("ALTER TABLE videos ADD CONSTRAINT no_cut_summary CHECK (cut_count = 0) NOT VALID");
    LogCapture logs;
    const auto r = register_path(upload_ / "clip.mp4");
    EXPECT_FALSE(r.success) << r.message;
    EXPECT_EQ(r.message.rfind("DB update failed: ", 0), 0u) << r.message;
    EXPECT_EQ(r.file_uuid.size(), 32u);
    EXPECT_EQ(logs.count_starting_with("[REGISTER] Cut summary update failed for " + r.file_uuid), 1);
    // This NULL is what sets the row apart from a finished one, where a clip without sound has an
    // empty list.
    EXPECT_EQ(scalar("SELECT audio_tracks IS NULL FROM videos"), "t");
    // Both scripts had already run when the summary was refused, so their result files are there
    // for the next attempt.
    EXPECT_EQ(runs().size(), 2u);

    // Registered again once the store takes the summary: the same row and UUID, completed with
    // the result files the scripts left, which are not made again.
    sql("ALTER TABLE videos DROP CONSTRAINT no_cut_summary");
    const auto again = register_path(upload_ / "clip.mp4");
    ASSERT_TRUE(again.success) << again.message;
    // False although the row existed: this call did the finishing work, so it answers as a
    // registration with all the probe's fields filled in.
    EXPECT_FALSE(again.already_exists);
    EXPECT_EQ(again.message, "File registered successfully");
    EXPECT_EQ(again.file_uuid, r.file_uuid);
    EXPECT_EQ(again.total_frames, 25u);
    EXPECT_EQ(logs.count_starting_with("[REGISTER] Completing the registration of " + r.file_uuid), 1);
    // Still 2 in total, so neither script was started again.
    EXPECT_EQ(runs().size(), 2u);
    auto row = sql("SELECT cut_done, scene_done, cut_count, audio_tracks::text FROM videos");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0]["cut_done"].as<bool>());
    EXPECT_TRUE(row[0]["scene_done"].as<bool>());
    EXPECT_EQ(row[0]["cut_count"].as<int>(), 3);
    EXPECT_EQ(row[0]["audio_tracks"].as<std::string>(), "[]");
    EXPECT_TRUE(fs::exists(output_ / (r.file_uuid + ".probe.json")));

    // Whole now: the next one only finds it.
    EXPECT_TRUE(register_path(upload_ / "clip.mp4").already_exists);
}

// The command and the route write to the same table, so the route must be able to take over a row
// that the command left without a summary, and keep its UUID.
TEST_F(FileRoutes, ARowOfTheRegisterCommandIsCompletedNotSkipped) {
    make_clip(upload_ / "clip.mp4");
    // The workbench's command stores the row alone: no scripts, no cut summary, no tracks.
    std::ostringstream out;
    // The command gets its store from a callable. Handing out the fixture's store_ makes the row
    // land in the schema that the route reads.
    quorvane::registration::register_command((upload_ / "clip.mp4").string(), out, [this] { return store_; });
    const std::string uuid = scalar("SELECT file_uuid FROM videos");
    EXPECT_EQ(scalar("SELECT audio_tracks IS NULL FROM videos"), "t");

    const auto r = register_path(upload_ / "clip.mp4");
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_FALSE(r.already_exists);
    EXPECT_EQ(r.file_uuid, uuid) << "the stored video keeps its UUID";
    EXPECT_EQ(videos_count(), "1");
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(scalar("SELECT cut_count FROM videos"), "3");
    fs::remove(fs::path(uuid + ".probe.json"));  // the command's own, in the working directory
}

// All callers race to register a file that has no row yet, so they cannot take the instant from an
// earlier one. Without some coordination they could arrive at different instants and so store
// several UUIDs for one file.
TEST_F(FileRoutes, TenRegistrationsOfOneNewFileAtOnceStoreOneRowUnderOneUuid) {
    make_clip(upload_ / "clip.mp4");
    constexpr int kCallers = 10;
    // Sized before the threads start, so each one writes only its own element and the vector is
    // never reallocated. No lock is needed as long as the answers are read after the joins.
    std::vector<server::RegisterFileResponse> answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // i is captured by value because the loop changes it while earlier threads may still be
        // starting.
        callers.emplace_back([&, i] { answers[i] = register_path(upload_ / "clip.mp4"); });
    }
    for (auto& t : callers) t.join();

    EXPECT_EQ(videos_count(), "1");
    const std::string uuid = scalar("SELECT file_uuid FROM videos");
    int registered = 0;
    for (const auto& a : answers) {
        EXPECT_TRUE(a.success) << a.message;
        EXPECT_EQ(a.file_uuid, uuid);
        if (a.already_exists) {
            EXPECT_EQ(a.message, "File already registered");
        } else {
            EXPECT_EQ(a.message, "File registered successfully");
            ++registered;
        }
    }
    // One caller does the work and the other nine find the finished row, so nobody is told that
    // the file exists before it is complete.
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(runs().size(), 2u) << "the scripts ran once";
    EXPECT_EQ(scalar("SELECT cut_count FROM videos"), "3");
}

// The second call has to wait for longer than the database allows a single statement to run. A
// wait spent inside one blocking statement would be cancelled after 300 ms and end in a failure.
TEST_F(FileRoutes, ASecondRegistrationWaitsForTheFirstPastTheServersStatementTimeOut) {
    make_clip(upload_ / "clip.mp4");
    // With this file present the CUT stub sleeps for 1.5 s, five times the statement limit set
    // below.
    write_file(project_ / "slow-cut", "");
    // Stores whose sessions end any statement after 300 ms, as a database's settings may.
    std::string url = schema_->url();
    // Decoded, the parameter is options=-c statement_timeout=300, which PostgreSQL reads as
    // milliseconds. It is joined with ? or & depending on whether the URL already has a query
    // part.
    url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("options=-c%20statement_timeout%3D300");
    // A copy of the state, so that only this test's two registrations open stores with the short
    // limit; the fixture's server keeps the original.
    auto state = std::make_shared<server::AppState>(*state_);
    state->open_request_store = [url, schema = schema_->name()] { return db::PostgresDb::open(url, schema); };

    LogCapture logs;
    server::RegisterFileResponse first, second;
    std::thread a([&] { first = files::register_single_file(*state, (upload_ / "clip.mp4").string(), {}, settings_); });
    // Polls for up to 6 s (600 times 10 ms) until the CUT stub has logged its line. The stub logs
    // before it sleeps, so at that moment the first registration is in progress and the second is
    // sure to meet it.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 600 && runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !runs().empty();
    }()) << "the first registration never reached its scripts";
    second = files::register_single_file(*state, (upload_ / "clip.mp4").string(), {}, settings_);
    // first is written by the other thread and may only be read after this join.
    a.join();

    EXPECT_EQ(logs.count_starting_with("[REGISTER] Waiting for another registration of "), 1);
    EXPECT_EQ(first.message, "File registered successfully");
    EXPECT_EQ(second.message, "File already registered");
    EXPECT_EQ(second.file_uuid, first.file_uuid);
    EXPECT_EQ(videos_count(), "1");
}

// The three spellings go through a linked directory, a relative link, dot components and a linked
// file, and all must end at one stored path.
TEST_F(FileRoutes, APathThroughLinkedDirectoriesIsStoredResolved) {
    fs::create_directories(upload_ / "real" / "inner");
    make_clip(upload_ / "real" / "inner" / "clip.mp4");
    fs::create_directory_symlink(upload_ / "real", upload_ / "outer-link");
    // A relative target is resolved from the directory that holds the link, so inner-link means
    // real/inner.
    fs::create_directory_symlink("inner", upload_ / "real" / "inner-link");  // relative target
    fs::create_symlink(upload_ / "outer-link" / "inner-link" / "clip.mp4", upload_ / "clip-link.mp4");

    const fs::path resolved = upload_ / "real" / "inner" / "clip.mp4";
    for (const fs::path& given : {upload_ / "outer-link" / "inner-link" / "clip.mp4",
                                  upload_ / "outer-link" / "." / "inner" / ".." / "inner-link" / "clip.mp4",
                                  upload_ / "clip-link.mp4"}) {
        SCOPED_TRACE(given.string());
        const auto r = register_path(given);
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_EQ(r.file_path, resolved.string());
        // DISTINCT with string_agg would list a second path after a comma, so equality shows that
        // all rows hold the resolved one.
        EXPECT_EQ(scalar("SELECT string_agg(DISTINCT file_path, ',') FROM videos"), resolved.string());
    }
    // The first name's registration is the one stored; the others find it at its path.
    EXPECT_EQ(videos_count(), "1");
    // No component of the stored path is a link.
    for (fs::path p = resolved; p != p.root_path(); p = p.parent_path()) {
        EXPECT_FALSE(fs::is_symlink(p)) << p;
    }
}

// Nothing is expected to listen on port 1, so opening the store fails. The answer must be a
// failure record, not an exception, and it still names the file.
TEST_F(FileRoutes, AStoreThatCannotBeOpenedAnswersFailure) {
    make_clip(upload_ / "clip.mp4");
    auto state = std::make_shared<server::AppState>(*state_);
    state->open_request_store = [] { return db::PostgresDb::open("postgresql://127.0.0.1:1/none"); };
    const auto r = files::register_single_file(*state, (upload_ / "clip.mp4").string(), 7, settings_);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message.rfind("DB init failed: ", 0), 0u) << r.message;
    EXPECT_EQ(r.file_name, "clip.mp4");
    EXPECT_TRUE(runs().empty());
}

// ---- directory mode ----

TEST_F(FileRoutes, DirectoryModeCountsRegisteredSkippedAndFailed) {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) make_clip(upload_ / name);
    fs::create_directories(upload_ / "more.mp4");
    make_clip(upload_ / "more.mp4" / "d.mp4");
    write_file(upload_ / "notes.txt", std::string(4000, 'x') + "\n");
    // Registered beforehand so that the batch below has one file to skip.
    ASSERT_TRUE(register_path(upload_ / "a.mp4").success);

    // The pattern matches a, b and c: a is skipped, b and c are registered. The file_uuid field of
    // a batch is a summary and no real UUID, and it leaves out the skipped count.
    const json batch = post("/test/files/register", {{"file_path", upload_.string()}, {"pattern", "\\.mp4$"}});
    EXPECT_EQ(batch, json::parse(R"({"success":true,"file_uuid":"batch_2_registered_0_failed",
        "file_name":"2 files registered, 1 skipped, 0 failed","file_path":")" + upload_.string() + R"(",
        "file_type":null,"duration":0.0,"width":0,"height":0,"fps":0.0,"total_frames":0,
        "registration_time":null,"already_exists":false,
        "message":"Batch register: 2 registered, 1 skipped, 0 failed"})"));
    // Subdirectories are not entered, even when their names match.
    EXPECT_EQ(scalar("SELECT string_agg(file_name, ',' ORDER BY file_name) FROM videos"), "a.mp4,b.mp4,c.mp4");

    // An empty pattern takes every regular file; the text file fails.
    const json all = post("/test/files/register", {{"file_path", upload_.string()}, {"pattern", ""}});
    // Without a filter four regular files are tried: the three clips are all known by now, and
    // notes.txt is no media file, which makes 0, 3 and 1.
    EXPECT_EQ(all["file_name"], "0 files registered, 3 skipped, 1 failed");
    EXPECT_EQ(all["file_uuid"], "batch_0_registered_1_failed");
}

TEST_F(FileRoutes, DirectoryModeRefusals) {
    make_clip(upload_ / "clip.mp4");
    const std::string file = (upload_ / "clip.mp4").string();
    // The unclosed pattern gets the same answer as the good one, so the check for a directory
    // comes before the pattern is compiled.
    for (const char* pattern : {"\\.mp4$", "(unclosed"}) {
        SCOPED_TRACE(pattern);
        const json r = post("/test/files/register", {{"file_path", file}, {"pattern", pattern}});
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["message"], "Pattern requires a directory, but path is not a dir: " + file);
        EXPECT_EQ(r["file_path"], file);
        EXPECT_EQ(r["file_uuid"], "");
    }

    LogCapture logs;
    // On a real directory the broken pattern is a 400 with an empty body, so the reason can be
    // found only in the log. The request is sent directly because both status and raw body are
    // checked.
    HttpReply bad = server_->request("POST", "/test/files/register", kJson,
                                     json{{"file_path", upload_.string()}, {"pattern", "(unclosed"}}.dump());
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, "");
    EXPECT_EQ(logs.count_starting_with("[REGISTER] Invalid regex pattern: "), 1);
    EXPECT_EQ(videos_count(), "0");

    // Without a pattern the single file's own record comes back.
    const json single = post("/test/files/register", {{"file_path", file}, {"pattern", nullptr}});
    EXPECT_EQ(single["message"], "File registered successfully");
    EXPECT_EQ(single["file_type"], "video");
}

// ---- unregister ----

TEST_F(FileRoutes, UnregisterByPatternRemovesOnlyTheDirectorysOwnFiles) {
    fs::create_directories(upload_ / "a");
    fs::create_directories(upload_ / "b");
    make_clip(upload_ / "a" / "clip.mp4");
    fs::copy_file(upload_ / "a" / "clip.mp4", upload_ / "b" / "clip.mp4");
    fs::copy_file(upload_ / "a" / "clip.mp4", upload_ / "b" / "other.mp4");
    const auto in_a = register_path(upload_ / "a" / "clip.mp4");
    const auto in_b = register_path(upload_ / "b" / "clip.mp4");
    const auto other = register_path(upload_ / "b" / "other.mp4");
    ASSERT_TRUE(in_a.success && in_b.success && other.success);

    // The body names other's UUID as well as a directory and pattern. Pattern mode takes
    // precedence: the clip in a is removed and other stays.
    const json r = post("/api/v1/unregister", {{"file_path", (upload_ / "a").string()}, {"pattern", "^clip"},
                                               {"uuid", other.file_uuid}});
    EXPECT_EQ(r, json::parse(R"({"success":true,"uuid":"batch_1","message":"Unregistered 1 files matching pattern"})"));
    // The clip in b has the same file name, so its row surviving shows that matching goes by the
    // whole path and not by name alone.
    EXPECT_EQ(scalar("SELECT string_agg(file_uuid, ',' ORDER BY id) FROM videos"),
              in_b.file_uuid + "," + other.file_uuid);

    // Through a link to the directory: the entries' canonical paths are the stored ones.
    fs::create_directory_symlink(upload_ / "b", upload_ / "link-to-b");
    const json via_link = post("/api/v1/unregister", {{"file_path", (upload_ / "link-to-b").string()},
                                                      {"pattern", "clip"}});
    EXPECT_EQ(via_link["uuid"], "batch_1");
    EXPECT_EQ(scalar("SELECT string_agg(file_uuid, ',') FROM videos"), other.file_uuid);

    // Nothing of that name registered there any more.
    const json none = post("/api/v1/unregister", {{"file_path", (upload_ / "a").string()}, {"pattern", ""}});
    // No match is still a success with a count of 0, unlike a batch in which a removal failed.
    EXPECT_EQ(none, json::parse(R"({"success":true,"uuid":"batch_0","message":"Unregistered 0 files matching pattern"})"));
}

// The replies are compared as raw text, so the order of the members counts too. The cases run
// against one stored clip that none of them may remove.
TEST_F(FileRoutes, UnregisterAnswers) {
    make_clip(upload_ / "clip.mp4");
    const auto clip = register_path(upload_ / "clip.mp4");
    ASSERT_TRUE(clip.success);
    const std::string file = (upload_ / "clip.mp4").string();

    struct Case {
        const char* what;
        json body;
        unsigned status;
        std::string reply;  // empty: an empty body
    };
    // The cases also fix the order of checks: a file with a broken pattern is answered as not
    // being a directory, and the pattern is only judged on a directory. An unknown UUID is
    // reported as removed, so repeating a removal does no harm.
    const Case kCases[] = {
        {"an unknown UUID", {{"uuid", "ffffffffffffffffffffffffffffffff"}}, 200,
         R"({"success":true,"uuid":"ffffffffffffffffffffffffffffffff","message":"File unregistered successfully"})"},
        {"a file path with a pattern", {{"file_path", file}, {"pattern", "x"}}, 200,
         R"({"success":false,"uuid":"","message":"Not a directory: )" + file + R"("})"},
        {"a file path with a bad pattern", {{"file_path", file}, {"pattern", "(x"}}, 200,
         R"({"success":false,"uuid":"","message":"Not a directory: )" + file + R"("})"},
        {"a bad pattern on a directory", {{"file_path", upload_.string()}, {"pattern", "(x"}}, 400, ""},
        {"a path without a pattern", {{"file_path", upload_.string()}}, 200,
         R"({"success":false,"uuid":"","message":"Either uuid or file_path+pattern is required"})"},
        {"an empty UUID", {{"uuid", ""}}, 200,
         R"({"success":false,"uuid":"","message":"Either uuid or file_path+pattern is required"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        HttpReply r = server_->request("POST", "/api/v1/unregister", kJson, c.body.dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(videos_count(), "1");

    const json removed = post("/api/v1/unregister", {{"uuid", clip.file_uuid}});
    EXPECT_EQ(removed["success"], true);
    EXPECT_EQ(removed["message"], "File unregistered successfully");
    EXPECT_EQ(videos_count(), "0");
}

// The trigger raises an error on every delete, which stands for a database that refuses the
// removal. Batch and single requests report this differently, and the row must survive both.
TEST_F(FileRoutes, AFailedRemovalIsReported) {
    make_clip(upload_ / "clip.mp4");
    const auto clip = register_path(upload_ / "clip.mp4");
    ASSERT_TRUE(clip.success);
    sql("CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'deletion refused'; END $$");
    sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON videos FOR EACH ROW EXECUTE FUNCTION refuse_delete()");

    LogCapture logs;
    const json batch = post("/api/v1/unregister", {{"file_path", upload_.string()}, {"pattern", "clip"}});
    // One file matched and its removal failed: the request is answered with 200, but success is
    // false and the count is 0. The UUID of the failed file appears only in the log.
    EXPECT_EQ(batch, json::parse(R"({"success":false,"uuid":"batch_0","message":"Unregistered 0 files matching pattern"})"));
    EXPECT_EQ(logs.count_starting_with("[unregister] Failed to unregister " + clip.file_uuid), 1);

    HttpReply single = server_->request("POST", "/api/v1/unregister", kJson, json{{"uuid", clip.file_uuid}}.dump());
    // With a single UUID the same error becomes a 500 with an empty body.
    EXPECT_EQ(single.status, 500u);
    EXPECT_EQ(single.body, "");
    EXPECT_EQ(logs.count_starting_with("[unregister] Failed: "), 1);
    EXPECT_EQ(videos_count(), "1");
}

// ---- the real routes behind the real key layer ----

TEST_F(FileRoutes, TheRoutesNeedAKey) {
    const std::string key = "quser_files_test_key";
    // Only the hash goes into the store; the plain key is what the client sends in the X-API-Key
    // header below.
    store_->create_api_key(db::CreateApiKeyConfig("quser_files", core::api_key::hash_key(key), "quser_",
                                                  "files test", "user"));
    // No key_layer is set this time, so the server uses its own and requests without a key are
    // turned away.
    TestServer::Options keyed_options;
    keyed_options.state = state_;
    TestServer keyed(std::move(keyed_options));
    // The real route does not use settings_, so the test sends a text file: it is refused before a
    // row or a script run, yet the answer proves that the handler was reached.
    write_file(upload_ / "notes.txt", std::string(5000, 'a') + "\n");
    const std::string body = json{{"file_path", (upload_ / "notes.txt").string()}}.dump();

    for (const char* target : {"/api/v1/files/register", "/api/v1/unregister"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(keyed.request("POST", target, kJson, body).status, 401u);
    }
    HttpReply r = keyed.request("POST", "/api/v1/files/register", {{"Content-Type", "application/json"},
                                                                   {"X-API-Key", key}}, body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body)["message"], "Not a media file: " + (upload_ / "notes.txt").string());
    // A body without file_path never reaches the handler.
    EXPECT_EQ(keyed.request("POST", "/api/v1/files/register", {{"Content-Type", "application/json"},
                                                               {"X-API-Key", key}}, "{}").status,
              422u);
}

}  // namespace
