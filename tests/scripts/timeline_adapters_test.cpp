// test-labels: scripts
//
// The timeline module adapters (speech, speakers, cuts, story, captions) running their real
// scripts under the project interpreter on the generated videos.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/caption.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/executor.hpp"
#include "core/processor/story.hpp"
#include "support/log_capture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace quorvane::core::processor;
using quorvane::testing::LogCapture;
using quorvane::testing::media_fixtures;
using quorvane::testing::script_root;
using quorvane::testing::TempDir;

namespace {

const std::string kUuid = "5c1e0000aaaabbbbccccddddeeeeffff";
constexpr double kFrame = 1.0 / 25.0;  // one frame of the generated videos

AdapterOptions real_scripts() { return {.project_root = script_root()}; }

std::string video(const char* name) { return (media_fixtures() / name).string(); }

std::string output(const TempDir& dir, const char* module) {
    return (dir.path() / (kUuid + "." + module + ".json")).string();
}

TEST(CutScript, FindsTheCutsOfTheColourScenesWithinOneFrame) {
    TempDir dir;
    // An earlier result is set aside by the runner; the new one must win.
    std::ofstream(output(dir, "cut")) << R"({"frame_count": 1, "fps": 1, "scenes": []})";
    LogCapture log;
    auto result = process_cut(video("cuts.mp4"), output(dir, "cut"), kUuid, real_scripts());

    EXPECT_EQ(result.frame_count, 75u);
    EXPECT_DOUBLE_EQ(result.fps, 25.0);
    ASSERT_EQ(result.scenes.size(), 3u);
    const double cuts[] = {0.0, 1.0, 2.0};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = result.scenes[i];
        EXPECT_NEAR(s.start_time, cuts[i], kFrame) << "scene " << i + 1;
        EXPECT_LE(std::llabs(static_cast<long long>(s.start_frame) -
                             static_cast<long long>(cuts[i] * 25)),
                  1)
            << "scene " << i + 1;
        EXPECT_LT(s.start_frame, s.end_frame);
        EXPECT_LT(s.start_time, s.end_time);
    }
    EXPECT_EQ(result.scenes[0].scene_number, 1u);
    EXPECT_NEAR(result.scenes[2].end_time, 3.0, kFrame);
    EXPECT_FALSE(fs::exists(PythonExecutor::temporary_path(output(dir, "cut"))));
    EXPECT_GE(log.count_starting_with("[CUT] CUT_"), 1) << "progress lines carry the label";
}

TEST(CutScript, AFixtureFileReplacesTheAnalysis) {
    TempDir dir;
    auto fixture = dir.path() / "fixture.json";
    std::ofstream(fixture)
        << R"({"frame_count": 9, "fps": 3, "scenes": [{"scene_number": 7, "start_frame": 1,)"
           R"( "end_frame": 2, "start_time": 0.5, "end_time": 1}]})";
    ASSERT_EQ(setenv("QUORVANE_SCRIPT_FIXTURE_CUT", fixture.c_str(), 1), 0);
    CutResult result;
    try {
        result = process_cut(video("cuts.mp4"), output(dir, "cut"), kUuid, real_scripts());
    } catch (...) {
        unsetenv("QUORVANE_SCRIPT_FIXTURE_CUT");
        throw;
    }
    unsetenv("QUORVANE_SCRIPT_FIXTURE_CUT");
    EXPECT_EQ(result.frame_count, 9u);
    ASSERT_EQ(result.scenes.size(), 1u);
    EXPECT_EQ(result.scenes[0].scene_number, 7u);
}

TEST(CutScript, FailsOnAFileThatIsNoVideo) {
    TempDir dir;
    auto bogus = dir.path() / "not-a-video.mp4";
    std::ofstream(bogus) << "plain text";
    EXPECT_THROW(process_cut(bogus.string(), output(dir, "cut"), kUuid, real_scripts()),
                 quorvane::Error);
}

TEST(AsrScript, TranscribesEachVoicedStretch) {
    TempDir dir;
    auto result = process_asr(video("speech.mp4"), output(dir, "asr"), kUuid, real_scripts());
    ASSERT_GE(result.segments.size(), 2u) << "two sentences with a pause between them";
    EXPECT_EQ(result.language, "en");
    ASSERT_TRUE(result.language_probability.has_value());
    double previous_end = 0.0;
    for (const auto& s : result.segments) {
        EXPECT_LT(s.start, s.end);
        EXPECT_GE(s.start, previous_end) << "spans come in time order without overlap";
        EXPECT_LT(s.end, 6.0);
        EXPECT_FALSE(s.text.empty());
        previous_end = s.end;
    }

    auto tone = process_asr(video("cuts.mp4"), output(dir, "asr"), kUuid, real_scripts());
    ASSERT_EQ(tone.segments.size(), 1u) << "the tone from 0.5 s to 2.5 s";
    EXPECT_NEAR(tone.segments[0].start, 0.5, 0.05);
    EXPECT_NEAR(tone.segments[0].end, 2.5, 0.05);

    auto silent = process_asr(video("face.mp4"), output(dir, "asr"), kUuid, real_scripts());
    EXPECT_TRUE(silent.segments.empty());
    EXPECT_FALSE(silent.language.has_value());
}

TEST(AsrxScript, GivesEverySegmentASpeakerAndA192ValueVoiceVector) {
    TempDir dir;
    LogCapture log;
    auto result = process_asrx(video("speech.mp4"), output(dir, "asrx"), kUuid, real_scripts());
    ASSERT_GE(result.segments.size(), 2u);
    ASSERT_TRUE(result.embeddings.has_value());
    ASSERT_EQ(result.embeddings->size(), result.segments.size());
    for (const auto& e : *result.embeddings) {
        ASSERT_EQ(e.size(), 192u);
        double norm = 0.0;
        for (float v : e) norm += double(v) * v;
        EXPECT_NEAR(norm, 1.0, 1e-3);
    }
    for (const auto& s : result.segments) {
        ASSERT_TRUE(s.speaker_id.has_value());
        EXPECT_EQ(s.speaker_id->rfind("SPEAKER_", 0), 0u);
        EXPECT_LE(std::llabs(static_cast<long long>(s.start_frame) -
                             std::llround(s.start_time * 25)),
                  1);
        EXPECT_LE(s.start_frame, s.end_frame);
    }
    EXPECT_EQ(log.count_starting_with("[ASRX] Loading model..."), 1);
    EXPECT_EQ(log.count_starting_with("[ASRX] Completed! Total: " +
                                      std::to_string(result.segments.size()) + " segments"),
              1);
}

TEST(AsrxScript, TheFallbackScriptWorksOnItsOwn) {
    // A project root holding the fallback script and its modules but no custom script.
    TempDir root;
    fs::create_directories(root.path() / "scripts");
    fs::create_directory_symlink(script_root() / "venv", root.path() / "venv");
    for (const char* name : {"asrx_processor.py", "quorvane_speakers.py", "quorvane_common.py"}) {
        fs::copy_file(script_root() / "scripts" / name, root.path() / "scripts" / name);
    }
    TempDir dir;
    LogCapture log;
    auto result = process_asrx(video("cuts.mp4"), output(dir, "asrx"), kUuid,
                               {.project_root = root.path()});
    EXPECT_EQ(log.count_starting_with("[ASRX] Custom script not found, falling back to original"), 1);
    ASSERT_EQ(result.segments.size(), 1u);
    ASSERT_TRUE(result.embeddings.has_value());
    EXPECT_EQ(result.embeddings->at(0).size(), 192u);
}

TEST(StoryScript, GroupsSpeechAndShotsIntoParentChunks) {
    TempDir dir;
    auto result = process_story(video("cuts.mp4"), output(dir, "story"), kUuid, real_scripts());
    EXPECT_EQ(result.stats.cut_children, 3u);
    EXPECT_EQ(result.stats.asr_children, 1u);
    EXPECT_EQ(result.stats.total_child_chunks, result.child_chunks.size());
    EXPECT_EQ(result.stats.total_parent_chunks, result.parent_chunks.size());
    ASSERT_FALSE(result.parent_chunks.empty());
    std::size_t grouped = 0;
    for (const auto& p : result.parent_chunks) {
        EXPECT_FALSE(p.text_content.empty());
        EXPECT_LE(p.child_chunk_ids.size(), result.parent_chunk_size);
        grouped += p.child_chunk_ids.size();
    }
    EXPECT_EQ(grouped, result.child_chunks.size());
    for (const auto& c : result.child_chunks) {
        ASSERT_TRUE(c.parent_chunk_id.has_value()) << c.chunk_id;
    }
    EXPECT_TRUE(result.metadata.is_object());
}

TEST(CaptionScript, CaptionsTheSampledFrames) {
    TempDir dir;
    auto result = process_caption(video("face.mp4"), output(dir, "caption"), kUuid, real_scripts());
    EXPECT_EQ(result.video_path, video("face.mp4"));
    EXPECT_EQ(result.total_frames, 50u);
    ASSERT_FALSE(result.captions.empty());
    EXPECT_EQ(result.summary.metadata_count, result.captions.size());
    EXPECT_GT(result.summary.avg_caption_length, 0.0);
    for (const auto& c : result.captions) {
        EXPECT_FALSE(c.caption.empty());
        EXPECT_LT(c.timestamp, 2.0);
    }
    EXPECT_NE(result.captions[0].caption.find("face"), std::string::npos)
        << "the portrait's face is named: " << result.captions[0].caption;
}

}  // namespace
