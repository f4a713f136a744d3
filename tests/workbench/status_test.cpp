// The storage status report, compared whole, against the local PostgreSQL.
// test-labels: workbench

#include "workbench/status.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"
#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
namespace chunk = quorvane::core::chunk;
namespace commands = quorvane::workbench;

namespace {

// The string constructor that repeats takes a single char, while the box characters here are three
// bytes each in UTF-8, so the piece is appended n times.
std::string times(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The report's fixed lines, as the operator's terminal shows them.
const std::string kHead =
    "\n╔" + times("═", 82) + "╗\n" +
    "║                     📊 Storage Status Report                                ║\n" +
    "╠" + times("═", 82) + "╣\n" +
    "║ Video                            │ FS       │ FS       │ PSQL     │ PObj     │ MObj     │ PVec     │ QVec     ║\n"
    "╠──────────────────────────────── ╪──────── ╪──────── ╪──────── ╪──────── ╪──────── ╪──────── ╪──────── ╣\n"
    "╠" + times("═", 82) + "╣\n" +
    "║ Video                            │ FS       │ FS       │ PSQL     │ PObj     │ MObj     │ PVec     │ QVec     ║\n"
    "║                                  │ Video    │ JSON     │ Chunk    │ Chunk    │ Chunk    │ Chunk    │ Chunk    ║\n"
    "╠──────────────────────────────── ╪──────── ╪──────── ╪──────── ╪──────── ╪──────── ╪──────── ╪──────── ╣\n";
// A report is kHead, one line per video and then kFoot, with nothing in between, so the tests can
// join the three and compare every byte.
const std::string kFoot =
    "╠" + times("═", 82) + "╣\n" +
    "║ Storage Types:                                                               ║\n"
    "║   FS_Video   - Video file on filesystem                                     ║\n"
    "║   FS_JSON    - JSON files (probe, ASR, YOLO, etc.)                         ║\n"
    "║   PSQL_Chunk - Chunks stored in PostgreSQL                                   ║\n"
    "║   PObject   - Chunks as JSON objects in PostgreSQL (future)                ║\n"
    "║   MObject   - Chunks as JSON objects in MongoDB (future)                   ║\n"
    "║   PVector   - Vectors in PostgreSQL                                         ║\n"
    "║   QVector   - Vectors in Qdrant                                             ║\n"
    "╚" + times("═", 82) + "╝\n";

// Fills a fresh schema with videos, chunks and vectors through store_ and lets the command read
// them through a store of its own, so each expected mark follows from the rows a test has added.
class StatusCommand : public quorvane::testing::StoreFixture {
protected:
    // The returned function refers to the fixture and must not outlive it.
    commands::StoreOpener opener() const {
        return [this] { return db::PostgresDb::open(schema_->url(), schema_->name()); };
    }

    // An exception from status_command passes straight through here, so the test of an unknown
    // UUID uses run_status instead.
    std::string report(const std::optional<std::string>& uuid = std::nullopt) const {
        std::ostringstream out;
        commands::status_command(uuid, out, opener());
        return out.str();
    }

    // Returns the new row's id, which the chunks need in addition to the UUID.
    std::int64_t add_video(const std::string& uuid, const std::string& name) const {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/" + name;
        v.file_name = name;
        v.duration = 10.0;
        v.fps = 25.0;
        return store_->register_video(v);
    }

    // Names the chunks s0, s1 and so on, each a tenth of a second long. Only their number matters
    // to the report.
    void add_sentence_chunks(const std::string& uuid, std::int64_t id, int count) const {
        for (int i = 0; i < count; ++i) {
            auto c = chunk::Chunk::from_seconds(static_cast<std::int32_t>(id), uuid,
                                                "s" + std::to_string(i), chunk::ChunkType::sentence,
                                                chunk::ChunkRule::rule1, nlohmann::json::object(),
                                                i * 0.1, i * 0.1 + 0.1, 25.0);
            store_->store_chunk(c.with_text_content("words"));
        }
    }

    // Uses the same names as add_sentence_chunks, so the first vectors belong to the first chunks:
    // 40 vectors for 120 chunks cover s0 to s39.
    void add_vectors(const std::string& uuid, int count) const {
        for (int i = 0; i < count; ++i) store_->store_vector("s" + std::to_string(i), {0.5f, 0.5f}, uuid);
    }
};

TEST_F(StatusCommand, WithoutVideosPrintsTheFrameAndTheLegendOnly) {
    EXPECT_EQ(report(), kHead + kFoot);
}

// 40 vectors against 120 chunks gives the half mark in the PVec column, while the chunk column is
// already full. The video flag is set by registration alone, the JSON flag is not.
TEST_F(StatusCommand, FewerVectorsThanChunksIsPartial) {
    const auto id = add_video("v1", "clip.mp4");
    add_sentence_chunks("v1", id, 120);
    add_vectors("v1", 40);
    EXPECT_EQ(report(),
              kHead +
                  "║ clip.mp4                         │   ✓   │   -   │   ✓   │   -   │   -   │   ◐   │   -   ║\n" +
                  kFoot);
}

TEST_F(StatusCommand, MarksFollowFlagsAndCountsAndLongNamesAreCutAtCharacters) {
    // Newest first: the rows come out in the reverse order of registration.
    const std::string name30 = "abcdefghijklmnopqrstuvwxyz.mp4";   // 30 bytes: whole
    const std::string name31 = "abcdefghijklmnopqrstuvwxyz1.mp4";  // 31 bytes: "..." + 27
    std::string cjk;
    // The name is 40 bytes long, so its last 27 begin at byte 13, inside the fifth character. The
    // cut moves forward to byte 15, which leaves seven whole characters and ".mp4" after the dots.
    for (int i = 0; i < 12; ++i) cjk += "视";  // 36 bytes, then ".mp4": 27 bytes back is mid-character
    cjk += ".mp4";

    const auto complete = add_video("v1", name30);
    add_sentence_chunks("v1", complete, 3);
    add_vectors("v1", 3);
    // These two columns follow stored flags and not counts, so they are set by hand. The PVec mark
    // of the same row comes from 3 vectors for 3 chunks.
    store_->update_storage_status("v1", "fs_json", true);
    store_->update_storage_status("v1", "qvector_chunk", true);
    add_video("v2", name31);
    // Vectors alone do not count: with no chunks to compare with, the PVec column of v2 stays "-".
    add_vectors("v2", 2);  // vectors without chunks
    add_video("v3", cjk);
    // The video column shows ✗ when its flag is false, where the other columns show "-".
    store_->update_storage_status("v3", "fs_video", false);

    EXPECT_EQ(report(),
              kHead +
                  "║ ...视视视视视视视.mp4                   │   ✗   │   -   │   -   │   -   │   -   │   -   │   -   ║\n"
                  "║ ...efghijklmnopqrstuvwxyz1.mp4   │   ✓   │   -   │   -   │   -   │   -   │   -   │   -   ║\n"
                  "║ abcdefghijklmnopqrstuvwxyz.mp4   │   ✓   │   ✓   │   ✓   │   -   │   -   │   ✓   │   ✓   ║\n" +
                  kFoot);

    // One video by its uuid.
    EXPECT_EQ(report("v2"),
              kHead +
                  "║ ...efghijklmnopqrstuvwxyz1.mp4   │   ✓   │   -   │   -   │   -   │   -   │   -   │   -   ║\n" +
                  kFoot);
}

TEST_F(StatusCommand, AFailedCountCountsNothingAndTheRowIsStillPrinted) {
    const auto id = add_video("v1", "clip.mp4");
    add_sentence_chunks("v1", id, 5);
    add_vectors("v1", 5);
    // Makes the chunk count fail while the video row can still be read. The five vectors then have
    // no chunk count to be measured against, so PVec shows "-" as well.
    sql("DROP TABLE chunk");
    EXPECT_EQ(report(),
              kHead +
                  "║ clip.mp4                         │   ✓   │   -   │   -   │   -   │   -   │   -   │   -   ║\n" +
                  kFoot);
}

// The video has to be looked up before the head is written, otherwise the output would hold half a
// report. run_status turns the failure into status 1 and one error line.
TEST_F(StatusCommand, AnUnknownUuidFailsBeforeAnythingIsPrinted) {
    std::ostringstream out, err;
    EXPECT_EQ(commands::run_status(std::string("nope"), out, err, opener()), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Error: Video not found: nope\n");
}

}  // namespace
