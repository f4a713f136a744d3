// test-labels: scripts
//
// The visual module adapters (objects, faces, poses, text, scene types, visual chunks) running
// their real scripts under the project interpreter on the generated videos.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/processor/face.hpp"
#include "core/processor/ocr.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/scene_classification.hpp"
#include "core/processor/visual_chunk.hpp"
#include "core/processor/yolo.hpp"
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

// Thirty-two hex digits without dashes. It names the output files, is passed to each script run,
// and must come back unchanged in the visual chunk records.
const std::string kUuid = "7e5700001111222233334444aaaabbbb";

// Only the project root is set; the other adapter options keep their defaults.
AdapterOptions real_scripts() { return {.project_root = script_root()}; }

std::string video(const char* name) { return (media_fixtures() / name).string(); }

// Builds <uuid>.<module>.json inside the test's own directory. Two runs with the same module in
// one test share this path, so the second is handed the file name the first one used.
std::string output(const TempDir& dir, const char* module) {
    return (dir.path() / (kUuid + "." + module + ".json")).string();
}

// Where the portrait's face lies in face.mp4 (the photo is scaled to 480 px high and centred).
constexpr double kFaceCentreX = 328.0;
constexpr double kFaceCentreY = 173.0;

// Dot product over the product of the lengths: (3,4) and (4,3) give 24 / sqrt(25 * 25) = 0.96.
// Only the common length is compared. An empty or all-zero vector gives 0/0, a NaN, which fails a
// greater-than check instead of passing it.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

TEST(FaceScript, FindsThePortraitFaceWithA512ValueEmbedding) {
    TempDir dir;
    LogCapture log;
    auto result = process_face(video("face.mp4"), output(dir, "face"), kUuid, real_scripts());
    // 50 frames at 25 fps make a clip of two seconds. The list of analysed frames needs only two
    // entries, so the sampling step is left open.
    EXPECT_EQ(result.frame_count, 50u);
    EXPECT_DOUBLE_EQ(result.fps, 25.0);
    // Two entries make front() and back() below different frames; with one, the embedding would be
    // compared with itself.
    ASSERT_GE(result.frames.size(), 2u);
    for (const auto& frame : result.frames) {
        // An assert, because faces[0] is read next and again after the loop, and an empty vector
        // has no such element.
        ASSERT_EQ(frame.faces.size(), 1u) << "frame " << frame.frame;
        const auto& face = frame.faces[0];
        // Compares the centre of the box, not its corner, so a tighter or looser box still passes:
        // x = 250 with width 156 gives 328. Dividing by 2.0 keeps the half pixel of an odd width.
        EXPECT_NEAR(face.x + face.width / 2.0, kFaceCentreX, 30.0);
        EXPECT_NEAR(face.y + face.height / 2.0, kFaceCentreY, 30.0);
        EXPECT_GT(face.width, 120);
        EXPECT_GT(float(face.confidence), 0.5f) << "above the default candidate threshold";
        EXPECT_LE(float(face.confidence), 1.0f);
        ASSERT_TRUE(face.face_id.has_value());
        // The optional is dereferenced here and in the cosine check after the loop, so a missing
        // embedding has to end the test.
        ASSERT_TRUE(face.embedding.has_value());
        EXPECT_EQ(face.embedding->size(), 512u) << "the pool stores only 512-value embeddings";
        ASSERT_TRUE(face.landmarks.has_value());
        EXPECT_EQ(face.landmarks->size(), 5u);
    }
    // The same still face must give nearly the same vector in every frame (traces rely on it).
    EXPECT_GT(cosine(*result.frames.front().faces[0].embedding,
                     *result.frames.back().faces[0].embedding),
              0.95);
    EXPECT_GE(log.count_starting_with("[FACE] FACE_"), 1);

    // A clip without a face must still list its frames, each with an empty face list. The assert
    // before the loop stops an empty result from passing unchecked.
    auto none = process_face(video("cuts.mp4"), output(dir, "face"), kUuid, real_scripts());
    ASSERT_FALSE(none.frames.empty());
    for (const auto& frame : none.frames) EXPECT_TRUE(frame.faces.empty()) << frame.frame;
}

TEST(OcrScript, ReadsTheDrawnText) {
    TempDir dir;
    auto result = process_ocr(video("text.mp4"), output(dir, "ocr"), kUuid, real_scripts());
    EXPECT_EQ(result.frame_count, 50u);
    ASSERT_GE(result.frames.size(), 2u);
    for (const auto& frame : result.frames) {
        // Joins the frame's texts with spaces, so the two expected words may come in one box or in
        // several. A word cut in two does not pass: "QUOR" and "VANE" join to "QUOR VANE ".
        std::string all;
        for (const auto& t : frame.texts) {
            all += t.text + " ";
            EXPECT_GE(t.x, 0);
            EXPECT_GE(t.y, 0);
            // Boxes are in pixels of the 640 x 240 picture and may touch its edge: x = 600 with
            // width 40 passes, width 41 does not.
            EXPECT_LE(t.x + t.width, 640);
            EXPECT_LE(t.y + t.height, 240);
            EXPECT_GT(float(t.confidence), 0.0f);
            EXPECT_LE(float(t.confidence), 1.0f);
        }
        EXPECT_NE(all.find("QUORVANE"), std::string::npos) << "frame " << frame.frame << ": " << all;
        EXPECT_NE(all.find("42"), std::string::npos) << "frame " << frame.frame << ": " << all;
    }

    auto blank = process_ocr(video("cuts.mp4"), output(dir, "ocr"), kUuid, real_scripts());
    ASSERT_FALSE(blank.frames.empty());
    for (const auto& frame : blank.frames) EXPECT_TRUE(frame.texts.empty()) << frame.frame;
}

TEST(YoloScript, ListsEveryAnalysedFrameInOrder) {
    TempDir dir;
    LogCapture log;
    auto result = process_yolo(video("face.mp4"), output(dir, "yolo"), kUuid, real_scripts());
    EXPECT_DOUBLE_EQ(result.fps, 25.0);
    ASSERT_GE(result.frames.size(), 2u);
    // Here the count must equal the number of listed frames, while the face, text and pose tests
    // hold it to the fixed 50.
    EXPECT_EQ(result.frame_count, result.frames.size());
    // Starts at 1 because each frame is compared with the one before it. The comparison is strict,
    // so a repeated frame number fails. Timestamps are seconds from frame number over rate: frame
    // 10 lies at 0.4.
    for (std::size_t i = 1; i < result.frames.size(); ++i) {
        EXPECT_LT(result.frames[i - 1].frame, result.frames[i].frame);
        EXPECT_NEAR(result.frames[i].timestamp, result.frames[i].frame / 25.0, 1e-6);
    }
    for (const auto& frame : result.frames) {
        // No detection is required: a frame with no objects passes, but whatever is listed must be
        // a person with a real width.
        for (const auto& o : frame.objects) {
            EXPECT_EQ(o.class_name, "person");
            EXPECT_GT(o.width, 0);
        }
    }
    EXPECT_GE(log.count_starting_with("[YOLO] YOLO_"), 1);
}

TEST(PoseScript, GivesTheVisiblePersonSeventeenKeypoints) {
    TempDir dir;
    auto result = process_pose(video("face.mp4"), output(dir, "pose"), kUuid, real_scripts());
    EXPECT_EQ(result.frame_count, 50u);
    ASSERT_GE(result.frames.size(), 2u);
    for (const auto& frame : result.frames) {
        ASSERT_EQ(frame.persons.size(), 1u) << "frame " << frame.frame;
        const auto& person = frame.persons[0];
        // Ends the test before keypoints[0] is read if the list has another length; index 0 must
        // be the nose.
        ASSERT_EQ(person.keypoints.size(), 17u);
        EXPECT_EQ(person.keypoints[0].name, "nose");
        EXPECT_GT(person.bbox.width, 0);
        EXPECT_GT(person.bbox.height, 0);
        // The nose lies inside the face the portrait shows.
        EXPECT_NEAR(person.keypoints[0].x, kFaceCentreX, 60.0);
    }

    auto empty = process_pose(video("cuts.mp4"), output(dir, "pose"), kUuid, real_scripts());
    ASSERT_FALSE(empty.frames.empty());
    for (const auto& frame : empty.frames) EXPECT_TRUE(frame.persons.empty());
}

// Checks that the scenes tile the video: the first starts at 0, each starts where the previous one
// ended, and the last ends within 0.05 s of the duration. A failed assert returns from this helper
// only, so the calling test carries on.
void expect_valid_scenes(const SceneClassificationResult& result, double duration) {
    ASSERT_FALSE(result.scenes.empty());
    EXPECT_DOUBLE_EQ(result.scenes.front().start_time, 0.0);
    EXPECT_NEAR(result.scenes.back().end_time, duration, 0.05);
    for (std::size_t i = 0; i < result.scenes.size(); ++i) {
        const auto& s = result.scenes[i];
        EXPECT_LT(s.start_time, s.end_time);
        if (i > 0) {
            EXPECT_DOUBLE_EQ(s.start_time, result.scenes[i - 1].end_time) << "contiguous";
        }
        ASSERT_EQ(s.top_5.size(), 5u);
        // Together with the descending order checked below, this makes the scene's own type the
        // most confident of the five.
        EXPECT_EQ(s.top_5[0].scene_type, s.scene_type);
        EXPECT_TRUE(s.scene_type_zh.has_value());
        EXPECT_GT(float(s.confidence), 0.0f);
        EXPECT_LE(float(s.confidence), 1.0f);
        // Equal neighbours are allowed: 0.4, 0.3, 0.3 passes, 0.3, 0.4 does not.
        for (std::size_t k = 1; k < s.top_5.size(); ++k) {
            EXPECT_LE(float(s.top_5[k].confidence), float(s.top_5[k - 1].confidence));
        }
    }
}

TEST(SceneScript, ClassifiesTheWholeVideoWithAndWithoutTheModel) {
    TempDir dir;
    auto result = process_scene_classification(video("cuts.mp4"), output(dir, "scene"), kUuid,
                                               real_scripts());
    EXPECT_EQ(result.frame_count, 75u);
    expect_valid_scenes(result, 3.0);

    // A project root whose scene model exists: the script is given --model and still answers.
    TempDir root;
    // The links make the real interpreter and scripts reachable under the temporary root, so the
    // model path created below is what sets this root apart.
    fs::create_directory_symlink(script_root() / "venv", root.path() / "venv");
    fs::create_directory_symlink(script_root() / "scripts", root.path() / "scripts");
    // An empty directory at the model path is enough for the adapter to report the model as
    // present.
    fs::create_directories(scene_model_path(root.path()));
    // Created after the run without a model, because the count below is exact and concerns the
    // second run.
    LogCapture log;
    auto with_model = process_scene_classification(video("cuts.mp4"), output(dir, "scene"), kUuid,
                                                   {.project_root = root.path()});
    expect_valid_scenes(with_model, 3.0);
    EXPECT_EQ(log.count_starting_with("[SCENE] SCENE_INFO: scene model present"), 1);
}

TEST(VisualChunkScript, MakesOneChunkRecordPerShot) {
    TempDir dir;
    auto result = process_visual_chunk_advanced(video("cuts.mp4"), output(dir, "visual_chunk"),
                                                kUuid, real_scripts());
    EXPECT_EQ(result.chunk_count, 3u);
    EXPECT_EQ(result.total_frames, 75u);
    ASSERT_EQ(result.chunks.size(), 3u);
    // The 75 frames hold three shots of 25, hence these first frames. A detected cut may be one
    // frame off, so the second chunk may start at 24, 25 or 26.
    const long long starts[] = {0, 25, 50};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = result.chunks[i];
        EXPECT_EQ(c.uuid, kUuid);
        // Ids count from 1 while the index counts from 0: chunks[0] is "visual_1".
        EXPECT_EQ(c.chunk_id, "visual_" + std::to_string(i + 1));
        EXPECT_EQ(c.chunk_type, quorvane::core::chunk::ChunkType::visual);
        EXPECT_LE(std::llabs(c.start_frame - starts[i]), 1) << c.chunk_id;
        // end_frame is exclusive: a chunk from 25 to 50 has 25 frames.
        EXPECT_EQ(c.frame_count, c.end_frame - c.start_frame);
        EXPECT_TRUE(c.text_content.has_value());
        EXPECT_TRUE(c.visual_stats.has_value());
    }

    // The still portrait has no cut, so the whole clip must come back as a single chunk.
    auto faces = process_visual_chunk_advanced(video("face.mp4"), output(dir, "visual_chunk"),
                                               kUuid, real_scripts());
    ASSERT_EQ(faces.chunks.size(), 1u);
    EXPECT_GE(faces.total_objects, 1u) << "the portrait's face is an object";
    EXPECT_GE(faces.unique_classes, 1u);
}

}  // namespace
