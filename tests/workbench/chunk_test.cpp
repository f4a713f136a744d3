// The chunk command over result files in a temporary output directory and the local
// PostgreSQL: pre-chunks, frame rows, rule-1 chunks, the storage flag and the report.
// test-labels: workbench

#include "workbench/chunk.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/face.hpp"
#include "core/processor/ocr.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/yolo.hpp"
#include "core/storage/output_dir.hpp"
#include "support/store_fixture.hpp"
#include "support/test_env.hpp"

namespace db = quorvane::core::db;
namespace processor = quorvane::core::processor;
namespace commands = quorvane::workbench;
namespace json = quorvane::core::json;

namespace {

// Names both the registered video and the result files. The two must agree, because the command
// finds the files through the same identifier as the video row.
constexpr const char* kUuid = "00112233445566778899aabbccddeeff";

processor::AsrResult asr_fixture() {
    processor::AsrResult r;
    r.language = "en";
    r.language_probability = 0.75;
    // The last end time falls between frames: 14.5 s at 25 frames per second is 362.5, stored as
    // frame 363, and the pre-chunk's end time then becomes 363 / 25 = 14.52.
    r.segments = {{0.0, 2.0, "hello there"}, {3.0, 5.0, "who speaks"}, {12.0, 14.5, "later words"}};
    return r;
}

processor::CutResult cut_fixture() {
    processor::CutResult r;
    // The scene numbers 5 and 9 differ from the positions 0 and 1, so the tests can tell them
    // apart: chunk ids count positions (cut_0, cut_1), while the content keeps the scene number.
    r.scenes = {{5, 0, 250, 0.0, 10.0}, {9, 250, 625, 10.0, 25.0}};
    return r;
}

// A (0 to 3 s, no speaker) touches the second sentence (3 to 5 s) and comes first, so that
// sentence has no speaker although B (2 to 6 s, "S") overlaps it too.
processor::AsrxResult asrx_fixture() {
    processor::AsrxResult r;
    processor::AsrxSegment a;
    a.start_time = 0.0;
    a.end_time = 3.0;
    processor::AsrxSegment b;
    b.start_time = 2.0;
    b.end_time = 6.0;
    b.speaker_id = "S";
    processor::AsrxSegment c;
    c.start_time = 11.0;
    c.end_time = 15.0;
    c.speaker_id = "T";
    // The order matters, as the first overlapping segment decides. The first two sentences both
    // meet the segment without a speaker first; the third, 12 to 14.5 s, lies only within the one
    // from 11 to 15 s and gets "T".
    r.segments = {a, b, c};
    return r;
}

// Three entries cover two frame numbers. The report's "Loaded YOLO" line counts entries, whereas
// the frames table keeps one row for each number.
processor::YoloResult yolo_fixture() {
    processor::YoloResult r;
    processor::YoloObject person;
    person.class_name = "person";
    person.confidence = 0.9f;
    processor::YoloObject car;
    car.class_name = "car";
    // Frame 50 twice: the later entry replaces the earlier.
    r.frames = {{25, 1.0, {person}}, {50, 2.0, {person}}, {50, 2.0, {car}}};
    return r;
}

// Shares frame 25 with the object results, so the two must be merged into a single row.
processor::OcrResult ocr_fixture() {
    processor::OcrResult r;
    processor::OcrText sign;
    sign.text = "EXIT";
    r.frames = {{25, 1.0, {sign}}};
    return r;
}

processor::PoseResult pose_fixture() {
    processor::PoseResult r;
    // Frame 75 occurs in no other result and still has to get a row. One default pose is enough,
    // since the test looks only at the length of the stored array.
    r.frames = {{75, 3.0, {processor::PersonPose{}}}};
    return r;
}

// Adds a temporary directory for result files and a registered video of 25 s at 25 frames per
// second, that is 625 frames, which is where the last scene and the last time interval end.
class ChunkCommand : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before store_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        video_id_ = register_video(25.0, 25.0);
    }

    // Calling this again with the same uuid is how tests change the duration or frame rate of the
    // video that SetUp registered.
    std::int64_t register_video(double duration, double fps, const std::string& uuid = kUuid) const {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/clip.mp4";
        v.file_name = "clip.mp4";
        v.duration = duration;
        v.fps = fps;
        return store_->register_video(v);
    }

    // Points the command at the directory that write_text fills, so files written by a test are
    // the ones the command reads.
    quorvane::core::storage::OutputDir output() const {
        return {dir_.path(), dir_.path() / "backups", false};
    }

    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the command opens it. An existing file of the same type is replaced, and text that is
    // not valid JSON can be written as well.
    void write_text(const std::string& type, const std::string& text) const {
        std::ofstream(dir_.path() / (std::string(kUuid) + "." + type)) << text;
    }
    // Serialises the same result types that the command loads, so a fixture needs no JSON written
    // by hand.
    template <typename Result>
    void write(const std::string& type, const Result& result) const {
        write_text(type, json::to_pretty_string(result));
    }
    // The face file is left out, so each test that uses this also covers an optional result that
    // is absent.
    void write_all_but_face() const {
        write("asr.json", asr_fixture());
        write("cut.json", cut_fixture());
        write("yolo.json", yolo_fixture());
        write("ocr.json", ocr_fixture());
        write("pose.json", pose_fixture());
        write("asrx.json", asrx_fixture());
    }

    // Returns the report of a successful run. If the command throws, the exception reaches the
    // test and the text printed before it is lost.
    std::string chunk(const std::string& uuid = kUuid) const {
        std::ostringstream out;
        commands::chunk_command(uuid, out, output(), [this] {
            return db::PostgresDb::open(schema_->url(), schema_->name());
        });
        return out.str();
    }

    // Gives the row counts as pre_chunks|frames|chunk for the whole schema, without filtering by
    // video, so rows stored under a wrong video would show up too.
    std::string counts() const {
        return scalar("SELECT concat_ws('|', (SELECT count(*) FROM pre_chunks), "
                      "(SELECT count(*) FROM frames), (SELECT count(*) FROM chunk))");
    }

    // GoogleTest builds a new fixture object for each test, so result files do not carry over from
    // one test to the next.
    quorvane::testing::TempDir dir_;
    std::int64_t video_id_ = 0;
};

// In the queries below concat_ws leaves out null values together with their separators. A chunk
// with no speaker or metadata therefore gives a shorter text, not one with empty fields.
TEST_F(ChunkCommand, StoresPreChunksFramesAndChunksAndReportsThem) {
    write_all_but_face();
    const std::string asr_path = (dir_.path() / (std::string(kUuid) + ".asr.json")).string();

    // The totals follow from the fixtures: 25 s cut into 10 s steps gives three intervals, the
    // last only 5 s long, so 3 sentences + 2 scenes + 3 intervals make 8. Frames 25, 50 and 75
    // give 3 rows.
    EXPECT_EQ(chunk(), std::string("Chunking: ") + kUuid + "\n"
              "Loaded ASR: 3 segments\n"
              "Loaded CUT: 2 scenes\n"
              "Loaded YOLO: 3 frames\n"
              "Loaded OCR: 1 frames\n"
              "Warning: Face file not found. Skipping Face.\n"
              "Loaded Pose: 1 frames\n"
              "Loaded ASRX: 3 segments\n"
              "\nStoring pre_chunks...\n"
              "Stored pre_chunks: 3 asr + 2 cut + 3 time\n"
              "\nStoring frames...\n"
              "Stored 3 frames\n"
              "\nCreating chunks...\n"
              "  ASRX merge: 1/3 sentence chunks matched to speakers\n"
              "Storing 3 sentence chunks (rule_1)...\n"
              "Storing 2 cut chunks (rule_1)...\n"
              "Storing 3 time-based chunks (rule_1)...\n"
              "\n✓ Chunk stage completed!\n"
              "  - pre_chunks: 8 (asr + cut + time)\n"
              "  - frames: 3\n"
              "  - chunks: 8 (sentence + cut + time_based)\n");

    // Pre-chunks in the order asr, cut, time, each naming the video.
    EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':', source_type, chunk_type, start_frame, end_frame, "
                     "start_time, end_time, raw_json::text, coalesce(text_content, '-'), "
                     "coalesce(source_file, '-') = '" + asr_path + "', fps, processed, file_id, "
                     "file_uuid), ' ' ORDER BY id) FROM pre_chunks"),
              "asr:sentence:0:50:0:2:{\"text\": \"hello there\"}:hello there:t:25:f:" +
                  std::to_string(video_id_) + ":" + kUuid +
              " asr:sentence:75:125:3:5:{\"text\": \"who speaks\"}:who speaks:t:25:f:" +
                  std::to_string(video_id_) + ":" + kUuid +
              " asr:sentence:300:363:12:14.52:{\"text\": \"later words\"}:later words:t:25:f:" +
                  std::to_string(video_id_) + ":" + kUuid +
              " cut:cut:0:250:0:10:{\"scene_number\": 5}:-:f:25:f:" + std::to_string(video_id_) + ":" + kUuid +
              " cut:cut:250:625:10:25:{\"scene_number\": 9}:-:f:25:f:" + std::to_string(video_id_) + ":" + kUuid +
              " time:time:0:250:0:10:{\"interval\": 10.0}:-:f:25:f:" + std::to_string(video_id_) + ":" + kUuid +
              " time:time:250:500:10:20:{\"interval\": 10.0}:-:f:25:f:" + std::to_string(video_id_) + ":" + kUuid +
              " time:time:500:625:20:25:{\"interval\": 10.0}:-:f:25:f:" + std::to_string(video_id_) + ":" + kUuid);

    // One row per frame number; the pose-only frame has no other results.
    EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':', frame_number, timestamp, fps, "
                     "coalesce(yolo_objects->0->>'class_name', '-'), coalesce(ocr_results->0->>'text', '-'), "
                     "face_results IS NULL, jsonb_array_length(pose_results)), ' ' ORDER BY frame_number) "
                     "FROM frames WHERE file_id = " + std::to_string(video_id_)),
              "25:1:25:person:EXIT:t 50:2:25:car:-:t 75:3:25:-:-:t:1");

    // Chunks: each names the pre-chunk at its position; only the third sentence has a speaker.
    EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':', c.chunk_id, c.chunk_type, c.start_frame, c.end_frame, "
                     "c.fps, c.file_id, c.content->>'rule', c.content->'data'->>'speaker_id', "
                     "c.content->'data'->>'scene_number', c.content->'data'->>'interval', "
                     "c.metadata::text, p.source_type, p.start_frame), ' ' ORDER BY c.id) "
                     "FROM chunk c JOIN pre_chunks p ON p.id = c.pre_chunk_ids[1]"),
              "0:sentence:0:50:25:" + std::to_string(video_id_) + ":rule_1:asr:0"
              " 1:sentence:75:125:25:" + std::to_string(video_id_) + ":rule_1:asr:75"
              " 2:sentence:300:363:25:" + std::to_string(video_id_) +
                  ":rule_1:T:{\"language\": \"en\", \"speaker_matched\": true, \"language_probability\": 0.75}:asr:300"
              " cut_0:cut:0:250:25:" + std::to_string(video_id_) + ":rule_1:5:cut:0"
              " cut_1:cut:250:625:25:" + std::to_string(video_id_) + ":rule_1:9:cut:250"
              " time_0:time:0:250:25:" + std::to_string(video_id_) + ":rule_1:10.0:time:0"
              " time_1:time:250:500:25:" + std::to_string(video_id_) + ":rule_1:10.0:time:250"
              " time_2:time:500:625:25:" + std::to_string(video_id_) + ":rule_1:10.0:time:500");
    EXPECT_EQ(scalar("SELECT text_content FROM chunk WHERE chunk_id = '1'"), "who speaks");
    // The flag on the video row records that the chunk stage has stored its results.
    EXPECT_EQ(scalar("SELECT psql_chunk FROM videos WHERE file_uuid = '" + std::string(kUuid) + "'"), "t");
}

TEST_F(ChunkCommand, ASecondRunRewritesTheSameRows) {
    write_all_but_face();
    const std::string first = chunk();
    const std::string before = counts();
    EXPECT_EQ(before, "8|3|8");
    // Equal counts alone would not show whether rows were replaced, so the ids are kept as well.
    // Deleting and inserting again would draw new ids from the sequence.
    const std::string ids = scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM pre_chunks");

    // The report must not change either: a repeated run counts the rows it writes, not just those
    // that are new.
    EXPECT_EQ(chunk(), first);
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM pre_chunks"), ids);
}

// The pre-chunks belong to the video, so deleting it must not leave them behind.
TEST_F(ChunkCommand, DeletingTheVideoRemovesItsPreChunks) {
    write_all_but_face();
    chunk();
    store_->delete_video(kUuid);
    EXPECT_EQ(scalar("SELECT count(*) FROM pre_chunks"), "0");
}

TEST_F(ChunkCommand, AFrameRateThatIsNoRateTimesEverythingAtThirty) {
    struct Case {
        double fps;
        const char* stored;
    };
    // None of these values can serve as a divisor for frame times. The stored column shows that
    // the rate is kept as registered, even NaN, and that only the calculation falls back to 30.
    const Case cases[] = {{0.0, "0"}, {-25.0, "-25"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
    write_all_but_face();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Each round starts from empty tables, so the rows compared below were written with the
        // rate of that round.
        for (const char* table : {"pre_chunks", "frames", "chunk"}) sql(std::string("DELETE FROM ") + table);
        register_video(25.0, c.fps);
        chunk();
        // Frames 30 per second everywhere: pre-chunks, frame times and chunks agree.
        EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':', start_frame, end_frame, start_time, end_time, fps), "
                         "' ' ORDER BY id) FROM pre_chunks WHERE source_type = 'time'"),
                  std::string("0:300:0:10:") + c.stored + " 300:600:10:20:" + c.stored + " 600:750:20:25:" + c.stored);
        // The times given in the result files (1, 2 and 3 s) are not used; they are worked out
        // again from the frame number: 25 / 30 = 0.83, 50 / 30 = 1.67 and 75 / 30 = 2.5.
        EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':', frame_number, timestamp), ' ' ORDER BY frame_number) "
                         "FROM frames"),
                  "25:0.8333333333333334 50:1.6666666666666667 75:2.5");
        // Scenes are left out because their frame numbers come from the cut file. The others are
        // calculated from seconds, for example 12 s * 30 = 360 and 14.5 s * 30 = 435.
        EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':', chunk_id, start_frame, end_frame, start_time, end_time), "
                         "' ' ORDER BY id) FROM chunk WHERE chunk_type <> 'cut'"),
                  "0:0:60:0:2 1:90:150:3:5 2:360:435:12:14.5 time_0:0:300:0:10 time_1:300:600:10:20 "
                  "time_2:600:750:20:25");
    }
}

TEST_F(ChunkCommand, OptionalResultsThatCannotBeUsedAreWarnedAboutAndSkipped) {
    write("asr.json", asr_fixture());
    write("cut.json", cut_fixture());
    // Two kinds of unusable file: this one breaks off in the middle of the JSON, while the next is
    // valid JSON with an array where an object is expected. Both have to be reported as parse
    // failures.
    write_text("yolo.json", "{\"frames\": ");
    write_text("ocr.json", "[]");
    write("pose.json", pose_fixture());
    const std::string out = chunk();
    // The parser's own message stands between the two fixed parts, so they are searched for
    // separately and its wording is left open.
    EXPECT_NE(out.find("Warning: Failed to parse YOLO JSON: "), std::string::npos) << out;
    EXPECT_NE(out.find(". Skipping YOLO.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: Failed to parse OCR JSON: "), std::string::npos) << out;
    // Only the pose file yields frames here, which is why a single row is reported.
    for (const char* line : {"Warning: Face file not found. Skipping Face.\n",
                             "Warning: ASRX file not found. Skipping ASRX.\n", "Stored 1 frames\n",
                             "✓ Chunk stage completed!\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }
    // No diarisation: no speakers, no metadata and no merge line.
    EXPECT_EQ(out.find("ASRX merge"), std::string::npos) << out;
    // The jsonb operator ? asks whether the key exists, so a speaker_id stored as null would be
    // counted too. The key has to be absent altogether.
    EXPECT_EQ(scalar("SELECT count(*) FROM chunk WHERE metadata IS NOT NULL OR content->'data' ? 'speaker_id'"), "0");
}

TEST_F(ChunkCommand, MissingOrBrokenRequiredResultsStopBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        const char* asr;  // nullptr: no file
        const char* cut;
        const char* top_message;
    };
    // The cases below keep pointers into these two strings, so both must outlive the table.
    const std::string asr = json::to_pretty_string(asr_fixture());
    const std::string cut = json::to_pretty_string(cut_fixture());
    // Where the expected message is null, the file exists but cannot be read as a result, and the
    // check is on the type of the error and not on its text.
    const Case cases[] = {
        {"no ASR", nullptr, cut.c_str(), "ASR file not found. Run 'process' first."},
        {"no CUT", asr.c_str(), nullptr, "CUT file not found. Run 'process' first."},
        {"ASR without segments member", "{\"language\": null}", cut.c_str(), nullptr},
        {"CUT not JSON", asr.c_str(), "scenes", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed first, or a case that expects one to be absent would find the
        // copy from the round before. Removing a file that does not exist is not an error.
        std::filesystem::remove(dir_.path() / (std::string(kUuid) + ".asr.json"));
        std::filesystem::remove(dir_.path() / (std::string(kUuid) + ".cut.json"));
        if (c.asr) write_text("asr.json", c.asr);
        if (c.cut) write_text("cut.json", c.cut);
        try {
            chunk();
            ADD_FAILURE() << "expected the command to fail";
        } catch (const quorvane::Error& e) {
            if (c.top_message) {
                // The front of the chain is the outermost message, the one that tells the user
                // what to do; the cause must follow it.
                EXPECT_EQ(e.chain().front(), c.top_message);
                EXPECT_GE(e.chain().size(), 2u) << "the read error is carried";
            } else {
                EXPECT_NE(dynamic_cast<const json::ReadError*>(&e), nullptr) << e.what();
            }
        }
        // Checked for each case, including those with a good ASR file and a bad CUT file: both
        // required results have to be read before the first row is written.
        EXPECT_EQ(counts(), "0|0|0");
    }
}

TEST_F(ChunkCommand, NoSpeechAndNoDurationStillStoreTheScenes) {
    // Registers the same video again with a duration of zero, so there is no time span to divide
    // into intervals.
    register_video(0.0, 25.0);
    // A result without segments is still a valid file, unlike one that lacks the segments member,
    // so the command has to continue with zero sentences.
    processor::AsrResult silent;
    write("asr.json", silent);
    write("cut.json", cut_fixture());
    const std::string out = chunk();
    EXPECT_NE(out.find("Stored pre_chunks: 0 asr + 2 cut + 0 time\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  - chunks: 2 (sentence + cut + time_based)\n"), std::string::npos) << out;
    // No results for frames were written either, so the two scenes account for all the pre-chunks
    // and chunks.
    EXPECT_EQ(counts(), "2|0|2");
}

TEST_F(ChunkCommand, AnUnknownVideoIsReported) {
    write_all_but_face();
    try {
        // The result files carry the other identifier, so this one has neither a video nor files.
        // Getting "Video not found" and not the message about a missing ASR file shows that the
        // video is looked up first.
        chunk("ffffffffffffffffffffffffffffffff");
        FAIL() << "expected an error";
    } catch (const quorvane::Error& e) {
        EXPECT_STREQ(e.what(), "Video not found: ffffffffffffffffffffffffffffffff");
    }
    EXPECT_EQ(counts(), "0|0|0");
}

}  // namespace
