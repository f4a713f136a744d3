// The story digest over chunks and frame rows seeded in the local PostgreSQL.
// test-labels: workbench

#include "workbench/story.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"
#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
namespace chunk = quorvane::core::chunk;
namespace commands = quorvane::workbench;
using nlohmann::json;

namespace {

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

// Seeds go in through store_ on the fixture's connection, while story() lets the command open a
// second one on the same schema, so a digest can show only rows that were really stored. A test
// adds its chunks and frames first and calls story() last.
class StoryCommand : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base SetUp ends only that function, not this one. Without
        // the check the code below would go on with a store that was not fully set up.
        if (IsSkipped() || HasFatalFailure()) return;
        db::VideoRecord v;
        v.file_uuid = kUuid;
        v.file_path = "/videos/clip.mp4";
        v.file_name = "clip.mp4";
        v.duration = 60.0;
        v.fps = 25.0;
        video_id_ = store_->register_video(v);
    }

    // The command takes a callable and connects when it calls it. The lambda holds this, so it
    // must not outlive the fixture.
    commands::StoreOpener opener() const {
        return [this] { return db::PostgresDb::open(schema_->url(), schema_->name()); };
    }

    std::string story(const std::string& uuid = kUuid) const {
        std::ostringstream out;
        commands::story_command(uuid, out, opener());
        return out.str();
    }

    // The times are seconds and the last argument of from_seconds is the frame rate, which has to
    // stay equal to the fps registered in SetUp. A sentence can be stored without text, which the
    // test for sentence scenes needs.
    void add_chunk(const std::string& id, chunk::ChunkType type, double start, double end,
                   const std::optional<std::string>& text = std::nullopt) const {
        auto c = chunk::Chunk::from_seconds(static_cast<std::int32_t>(video_id_), kUuid, id, type,
                                            chunk::ChunkRule::rule1, json::object(), start, end, 25.0);
        if (text) c = std::move(c).with_text_content(*text);
        store_->store_chunk(c);
    }

    void add_frame(double time, std::optional<json> yolo, std::optional<json> ocr = std::nullopt,
                   std::optional<json> faces = std::nullopt) const {
        db::Frame f;
        f.file_id = video_id_;
        // The cast cuts towards zero: 11.5 s gives 287.5 and so frame 287, and -1.0 s gives frame
        // -25.
        f.frame_number = static_cast<std::int64_t>(time * 25.0);
        f.timestamp = time;
        f.fps = 25.0;
        f.yolo_objects = std::move(yolo);
        f.ocr_results = std::move(ocr);
        f.face_results = std::move(faces);
        store_->store_frame(f);
    }

    // A name given twice makes two detections in the same frame. The inner braces form name and
    // value pairs, which nlohmann::json reads as one object per entry, not as nested arrays.
    static json objects(std::initializer_list<const char*> classes) {
        json list = json::array();
        for (const char* c : classes) list.push_back({{"class_name", c}, {"confidence", 0.9}});
        return list;
    }
    static json texts(std::initializer_list<const char*> items) {
        json list = json::array();
        for (const char* t : items) list.push_back({{"text", t}});
        return list;
    }

    // Set from register_video in SetUp; the chunks and frames a test adds are tied to the video by
    // it.
    std::int64_t video_id_ = 0;
};

// The seeds bracket how far a window reaches past its scene. Scene 1 ends at 4.0 and still takes
// the frame at 8.0; scene 2 ends at 30.0, takes the sentence ending at 33.0 and leaves out the one
// ending at 36.0, although that one starts at 33.0 too.
TEST_F(StoryCommand, CutChunksAreTheScenesAndTheirWindowsGatherSpeechObjectsTextAndFaces) {
    add_chunk("c1", chunk::ChunkType::cut, 0.0, 4.0);
    add_chunk("s1", chunk::ChunkType::sentence, 1.0, 2.0, "hello there");
    add_chunk("s2", chunk::ChunkType::sentence, 12.0, 14.0, "between the windows");
    add_chunk("c2", chunk::ChunkType::cut, 20.0, 30.0);
    add_chunk("s3", chunk::ChunkType::sentence, 31.0, 33.0, "late words");
    add_chunk("s4", chunk::ChunkType::sentence, 33.0, 36.0, "ends after the window");

    // A stored time before the start: a window clamped at 0.0 leaves it out.
    add_frame(-1.0, objects({"ghost"}));
    // The two persons in this one frame are reported as "2 frames": the count is of detections,
    // not of distinct frames.
    add_frame(0.0, objects({"person", "person", "car"}),
              texts({"OK", "一", "EXIT"}),  // two bytes dropped, one three-byte character kept
              json::array({json::object(), json::object()}));
    // Malformed entries are passed over one by one: the numeric class name and the bare string are
    // dropped while the dog beside them counts, even without a confidence. OCR results that are an
    // object add no text. The single face here and the two at 0.0 give the 3 reported.
    add_frame(8.0, json::array({{{"class_name", "dog"}}, {{"class_name", 7}}, "junk"}),
              json{{"text", "not an array"}}, json::array({json::object()}));
    // Face results in the form of an object, not an array, give scene 2 no face section.
    add_frame(25.0, objects({"bus"}), texts({"STOP"}), json::object());

    // The whole output is compared, so blank lines and the absence of headings for empty sections
    // are part of the check. Objects go by falling count and then name, which puts car before dog;
    // texts keep the order of the frames.
    EXPECT_EQ(story(),
              std::string("Generating story for: ") + kUuid + "\n"
              "Found 2 cut scenes\n"
              "\n=== Scene 1 ===\n"
              "Time: 0.00s - 4.00s\n"
              "Scene 1 (0.0s - 4.0s)\n\n"
              "【Speech】\n"
              "  - hello there\n"
              "\n"
              "【Objects】\n"
              "  - person (2 frames)\n"
              "  - car (1 frames)\n"
              "  - dog (1 frames)\n"
              "\n"
              "【Text in video】\n"
              "  - 一\n"
              "  - EXIT\n"
              "\n"
              "【Faces】\n"
              "  - 3 face(s) detected\n\n"
              "\n"
              "\n=== Scene 2 ===\n"
              "Time: 20.00s - 30.00s\n"
              "Scene 2 (20.0s - 30.0s)\n\n"
              "【Speech】\n"
              "  - late words\n"
              "\n"
              "【Objects】\n"
              "  - bus (1 frames)\n"
              "\n"
              "【Text in video】\n"
              "  - STOP\n"
              "\n"
              "\n");
}

TEST_F(StoryCommand, TheTenMostFrequentClassesAreListedEqualCountsByName) {
    add_chunk("c1", chunk::ChunkType::cut, 10.0, 12.0);
    // Eleven classes: "k" three times, "a" to "j" once each except "c" twice; "j" is the one
    // left out, as equal counts go by name.
    add_frame(10.0, objects({"k", "j", "i", "h", "g", "f", "e", "d", "c", "b", "a"}));
    // With the first frame this makes k 1 + 2 = 3 and c 1 + 1 = 2, so the order depends on adding
    // up across frames as well as within one.
    add_frame(11.0, objects({"k", "k", "c"}));
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i) many.push_back("text" + std::to_string(i));
    json ocr = json::array();
    for (const auto& t : many) ocr.push_back({{"text", t}});
    add_frame(11.5, std::nullopt, ocr);

    const std::string out = story();
    const std::string expected_objects =
        "【Objects】\n"
        "  - k (3 frames)\n"
        "  - c (2 frames)\n"
        "  - a (1 frames)\n  - b (1 frames)\n  - d (1 frames)\n  - e (1 frames)\n"
        "  - f (1 frames)\n  - g (1 frames)\n  - h (1 frames)\n  - i (1 frames)\n\n";
    // The expected text ends in the blank line that closes the section, so a listed "j" would
    // break the match.
    EXPECT_NE(out.find(expected_objects), std::string::npos) << out;
    std::string expected_texts = "【Text in video】\n";
    for (int i = 0; i < 10; ++i) expected_texts += "  - text" + std::to_string(i) + "\n";
    // The added newline demands that the list stops after text9, the tenth of the twelve texts.
    EXPECT_NE(out.find(expected_texts + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("text10"), std::string::npos) << out;
}

// Both scenes list both sentences because their windows overlap: the first scene ends at 3.0 but
// reaches the sentence ending at 5.6, and the second starts at 4.0 but reaches back to 2.0. The
// time-based chunk overlaps them too and appears neither as a scene nor as speech.
TEST_F(StoryCommand, WithoutCutChunksEachSentenceWithTextIsAScene) {
    add_chunk("s1", chunk::ChunkType::sentence, 2.0, 3.0, "first");
    add_chunk("s2", chunk::ChunkType::sentence, 4.0, 5.6, "second");
    add_chunk("s3", chunk::ChunkType::sentence, 40.0, 41.0);  // no text: no scene
    add_chunk("t1", chunk::ChunkType::time_based, 0.0, 10.0, "a time window");

    EXPECT_EQ(story(),
              std::string("Generating story for: ") + kUuid + "\n"
              "Found 2 sentence scenes\n"
              "\n=== Scene 1 ===\nTime: 2.00s - 3.00s\nScene 1 (2.0s - 3.0s)\n\n"
              "【Speech】\n  - first\n  - second\n\n\n"
              "\n=== Scene 2 ===\nTime: 4.00s - 5.60s\nScene 2 (4.0s - 5.6s)\n\n"
              "【Speech】\n  - first\n  - second\n\n\n");
}

TEST_F(StoryCommand, WindowsEndAtTheVideosDuration) {
    // Changed after registration, so the chunks and the frame lie beyond the end of the video. The
    // scene itself is still listed; the duration limits what its window gathers.
    sql("UPDATE videos SET duration = 0.0");
    add_chunk("c1", chunk::ChunkType::cut, 1.0, 2.0);
    add_chunk("s1", chunk::ChunkType::sentence, 1.0, 2.0, "inside the scene, beyond the video");
    add_frame(1.5, objects({"inside the scene, beyond the video"}));

    // The window is [0.0, 0.0]: it holds nothing, so the digest is the scene line alone.
    EXPECT_EQ(story(),
              std::string("Generating story for: ") + kUuid + "\n"
              "Found 1 cut scenes\n"
              "\n=== Scene 1 ===\nTime: 1.00s - 2.00s\nScene 1 (1.0s - 2.0s)\n\n\n");
}

// A time-based chunk is no substitute for a scene even though it has text. That case ends with a
// hint in the normal output, whereas an unknown video is an error with exit code 1.
TEST_F(StoryCommand, NoScenesAndUnknownVideos) {
    add_chunk("t1", chunk::ChunkType::time_based, 0.0, 10.0, "only a time window");
    EXPECT_EQ(story(), std::string("Generating story for: ") + kUuid + "\n" +
                           "No story chunks found. Run 'chunk' command first.\n");

    std::ostringstream out, err;
    EXPECT_EQ(commands::run_story("ffffffffffffffffffffffffffffffff", out, err, opener()), 1);
    // The heading is written before the video is looked up, so it stands in the output even when
    // the lookup fails.
    EXPECT_EQ(out.str(), "Generating story for: ffffffffffffffffffffffffffffffff\n");
    EXPECT_EQ(err.str(), "Error: Video not found: ffffffffffffffffffffffffffffffff\n");
}

}  // namespace
