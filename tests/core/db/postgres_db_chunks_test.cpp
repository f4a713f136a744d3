// Chunk store against the local PostgreSQL.
// test-labels: store

#include <gtest/gtest.h>

#include "core/chunk/types.hpp"
#include "core/db/video_guard.hpp"
#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
using quorvane::core::chunk::Chunk;
using quorvane::core::chunk::ChunkRule;
using quorvane::core::chunk::ChunkType;

namespace {

// Tests writing chunks singly, in a batch and inside a caller's transaction, and reading them back
// by id, by video and by time range. The fixture registers vid-1 and vid-2 first, because storing
// a batch for an unregistered video throws. Tests build a chunk with make, change the fields they
// care about, store it, and then compare either whole Chunk objects from the readers or raw column
// values fetched with scalar. Rows are identified by video and chunk id together, so storing the
// same pair again updates the row instead of adding one.
class ChunkStore : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be tested here before the store is used.
        if (IsSkipped() || HasFatalFailure()) return;
        register_videos({"vid-1", "vid-2"});
    }
    // Each chunk gets file id 7 and rule 1, which is why the time-range tests ask for file 7.
    // Start and end are frame numbers; the fps turns them into seconds, so frame 50 at 25 fps is
    // stored as 2 s.
    static Chunk make(const std::string& chunk_id, std::int64_t start, std::int64_t end,
                      nlohmann::json content = nlohmann::json::object(), double fps = 25.0,
                      const std::string& uuid = "vid-1", ChunkType type = ChunkType::sentence) {
        return Chunk::create(7, uuid, chunk_id, type, ChunkRule::rule1, start, end,
                             std::move(content), fps);
    }
};

TEST_F(ChunkStore, SearchTextIsChosenAndSegmentedAsAStoreRule) {
    struct Case {
        const char* name;
        std::optional<std::string> text_content;
        nlohmann::json content;
        const char* stored;  // "NULL" for SQL NULL
    };
    // The order of choice is the chunk's own text, then data.text, then the top-level text. An own
    // text that is set but empty ends the search and is stored as NULL; it does not fall through
    // to the content.
    const Case cases[] = {
        {"own text wins", std::string("own text"), {{"data", {{"text", "inner"}}}, {"text", "top"}},
         "own text"},
        {"empty own text is NULL even with content text", std::string(""),
         {{"text", "top"}}, "NULL"},
        {"data.text", std::nullopt, {{"data", {{"text", "inner"}}}, {"text", "top"}}, "inner"},
        {"top-level text", std::nullopt, {{"text", "top"}}, "top"},
        {"data.text not a string falls back to text", std::nullopt,
         {{"data", {{"text", 5}}}, {"text", "top"}}, "top"},
        {"no text anywhere", std::nullopt, {{"other", "x"}}, "NULL"},
        {"content not an object", std::nullopt, nlohmann::json::array({"text"}), "NULL"},
        {"Latin text unchanged", std::string("Hello,  World 42"), nlohmann::json::object(),
         "Hello,  World 42"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each case keeps one case from updating the row of the one before.
        auto chunk = make("c" + std::to_string(n++), 0, 10, c.content);
        chunk.text_content = c.text_content;
        store_->store_chunk(chunk);
        EXPECT_EQ(scalar("SELECT text_content FROM chunk WHERE chunk_id = '" + chunk.chunk_id + "'"),
                  c.stored)
            << c.name;
    }
}

TEST_F(ChunkStore, ChineseTextIsStoredAsSpaceSeparatedWords) {
    auto chunk = make("zh", 0, 10);
    chunk.text_content = "我们在北京吃饭OK";
    store_->store_chunk(chunk);
    const std::string stored = scalar("SELECT text_content FROM chunk WHERE chunk_id = 'zh'");
    // Where the words are split is left open: the test asks for at least one space, and that
    // removing the spaces gives back the original text, so no character is lost or changed.
    EXPECT_NE(stored.find(' '), std::string::npos) << stored;
    std::string joined = stored;
    joined.erase(std::remove(joined.begin(), joined.end(), ' '), joined.end());
    EXPECT_EQ(joined, "我们在北京吃饭OK");
    // The reader returns what is stored.
    EXPECT_EQ(store_->get_chunk_by_chunk_id_and_uuid("zh", "vid-1")->text_content, stored);
}

TEST_F(ChunkStore, WritesRoundTripThroughTheReaders) {
    // At 25 fps, frames 50 to 125 are seconds 2 to 5, the values checked in the time columns
    // below.
    auto chunk = make("full", 50, 125, {{"words", {1, 2}}}, 25.0);
    chunk.rule = ChunkRule::rule2;
    chunk.text_content = "some words";
    chunk.metadata = nlohmann::json{{"speaker", "S1"}};
    chunk.vector_id = "vec-1";
    chunk.frame_count = 99;
    // The ids are out of order on purpose: sorting them on the way would break the equality
    // checks.
    chunk.pre_chunk_ids = {3, 1, 2};
    chunk.parent_chunk_id = "scene_1";
    // Commas and braces are syntax in a PostgreSQL array literal, so these elements survive only
    // if they are quoted properly.
    chunk.child_chunk_ids = {"a", "b,c", "{d}"};
    store_->store_chunk(chunk);

    // The rule has no separate place in the result: it is stored inside the content column, next
    // to the chunk's own content under "data". The readers have to undo this wrapping.
    EXPECT_EQ(scalar("SELECT content::text FROM chunk"),
              R"({"data": {"words": [1, 2]}, "rule": "rule_2"})");
    EXPECT_EQ(scalar("SELECT start_time || ',' || end_time FROM chunk"), "2,5");

    auto by_id = store_->get_chunk_by_chunk_id_and_uuid("full", "vid-1");
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(*by_id, chunk);
    auto by_uuid = store_->get_chunks_by_uuid("vid-1");
    ASSERT_EQ(by_uuid.size(), 1u);
    EXPECT_EQ(by_uuid[0], chunk);
    // The window has exactly the chunk's start and end, so both bounds must be inclusive for it to
    // be found.
    auto in_range = store_->get_chunks_by_time_range(7, 2.0, 5.0);
    ASSERT_EQ(in_range.size(), 1u);
    EXPECT_EQ(in_range[0], chunk);
}

TEST_F(ChunkStore, VisualStatsAreWrittenAndReplacedByTheUpsert) {
    auto chunk = make("v", 0, 25, {{"objects", 1}}, 25.0, "vid-1", ChunkType::visual);
    chunk.visual_stats = nlohmann::json{{"frames_with_objects", 2}, {"face", 2}};
    store_->store_chunk(chunk);
    EXPECT_EQ(scalar("SELECT visual_stats::text FROM chunk"), R"({"face": 2, "frames_with_objects": 2})");
    EXPECT_EQ(store_->get_chunk_by_chunk_id_and_uuid("v", "vid-1")->visual_stats, chunk.visual_stats);

    // The new value replaces the old one as a whole. Merging the two objects would leave
    // frames_with_objects behind.
    chunk.visual_stats = nlohmann::json{{"face", 3}};
    store_->store_chunk(chunk);
    EXPECT_EQ(scalar("SELECT visual_stats::text FROM chunk"), R"({"face": 3})");
    // An unset value must overwrite the stored one with NULL, not leave the old statistics in
    // place.
    chunk.visual_stats.reset();
    store_->store_chunk(chunk);
    EXPECT_EQ(scalar("SELECT visual_stats IS NULL FROM chunk"), "t");
}

TEST_F(ChunkStore, SecondStoreUpdatesButKeepsFileIdAndType) {
    auto first = make("c1", 0, 25, {{"v", 1}});
    first.text_content = "first";
    store_->store_chunk(first);
    // A first insert leaves updated_at NULL, so this column tells an updated row from one written
    // once.
    EXPECT_EQ(scalar("SELECT updated_at IS NULL FROM chunk"), "t");

    auto second = make("c1", 25, 50, {{"v", 2}}, 25.0, "vid-1", ChunkType::cut);
    // The second chunk differs in file id and type as well, to show that the update ignores these
    // two while it takes over text, content and frames.
    second.file_id = 99;
    second.text_content = "second";
    store_->store_chunk(second);

    EXPECT_EQ(scalar("SELECT count(*) FROM chunk"), "1");
    EXPECT_EQ(scalar("SELECT updated_at IS NOT NULL FROM chunk"), "t");
    auto stored = store_->get_chunk_by_chunk_id_and_uuid("c1", "vid-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->text_content, "second");
    EXPECT_EQ(stored->content, (nlohmann::json{{"v", 2}}));
    EXPECT_EQ(stored->start_frame, 25);
    EXPECT_EQ(stored->file_id, 7);                      // kept
    EXPECT_EQ(stored->chunk_type, ChunkType::sentence);  // kept
}

TEST_F(ChunkStore, ZeroFpsStoresZeroButTimesAtThirtyFramesASecond) {
    // With no usable frame rate the seconds are worked out at 30 fps: 90 / 30 = 3 and 120 / 30 =
    // 4. The fps column still keeps the 0 that was given.
    store_->store_chunk(make("z", 90, 120, nlohmann::json::object(), 0.0));
    EXPECT_EQ(scalar("SELECT fps || ' ' || start_time || ' ' || end_time FROM chunk"), "0 3 4");
}

TEST_F(ChunkStore, RowsWrittenByOtherCodeReadWithDefaultsTypesAndRules) {
    // These rows bypass the store, so the content lacks the usual wrapping or has only part of it.
    // The indexes below rely on the rows coming back in this order, which is that of insertion and
    // of start time.
    schema_->exec(
        "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content, start_time, end_time) VALUES "
        "('vid-1', 'bare', 'cut', '{\"scene\": 3}', 0, 1), "
        "('vid-1', 'nodata', 'weird', '{\"rule\": \"rule_2\", \"x\": 1}', 1, 2), "
        "('vid-1', 'oddrule', 'visual', '{\"rule\": 5, \"data\": [1]}', 2, 3), "
        "('vid-1', 'time', 'time', '{\"rule\": \"rule_1\", \"data\": null}', 3, 4)");
    schema_->exec("UPDATE chunk SET pre_chunk_ids = NULL, visual_stats = '{\"colour\": 1}' "
                  "WHERE chunk_id = 'bare'");
    auto chunks = store_->get_chunks_by_uuid("vid-1");
    ASSERT_EQ(chunks.size(), 4u);

    EXPECT_EQ(chunks[0].chunk_id, "bare");
    EXPECT_EQ(chunks[0].chunk_type, ChunkType::cut);
    // Without a "rule" member the reader assumes rule 1, and without "data" it hands back the
    // stored object whole.
    EXPECT_EQ(chunks[0].rule, ChunkRule::rule1);
    EXPECT_EQ(chunks[0].content, (nlohmann::json{{"scene", 3}}));
    EXPECT_EQ(chunks[0].file_id, 0);
    // This reader replaces missing columns with defaults: 24 for fps, 0 for the file id and frame
    // numbers, and an empty list for the NULL pre_chunk_ids.
    EXPECT_EQ(chunks[0].fps, 24.0);
    EXPECT_EQ(chunks[0].start_frame, 0);
    EXPECT_EQ(chunks[0].frame_count, 0);
    EXPECT_TRUE(chunks[0].pre_chunk_ids.empty());
    EXPECT_FALSE(chunks[0].parent_chunk_id.has_value());
    EXPECT_EQ(chunks[0].visual_stats, (nlohmann::json{{"colour", 1}}));

    // A "rule" member without "data": rule 2, and the whole stored value is the content.
    EXPECT_EQ(chunks[1].chunk_type, ChunkType::time_based);
    EXPECT_EQ(chunks[1].rule, ChunkRule::rule2);
    EXPECT_EQ(chunks[1].content, (nlohmann::json{{"rule", "rule_2"}, {"x", 1}}));

    EXPECT_EQ(chunks[2].chunk_type, ChunkType::visual);
    // A rule that is a number and not a string falls back to rule 1, while "data" is still
    // unwrapped, here to an array.
    EXPECT_EQ(chunks[2].rule, ChunkRule::rule1);
    EXPECT_EQ(chunks[2].content, nlohmann::json::array({1}));

    EXPECT_EQ(chunks[3].chunk_type, ChunkType::time_based);
    // "data" is present but null, so the content is null. Only a missing "data" makes the reader
    // return the whole stored value.
    EXPECT_TRUE(chunks[3].content.is_null());

    // The time-range reader applies no defaults: a NULL file_id row is not readable there, and
    // a NULL fps fails the read instead of passing silently.
    schema_->exec("UPDATE chunk SET file_id = 7 WHERE chunk_id = 'bare'");
    EXPECT_THROW(store_->get_chunks_by_time_range(7, 0.0, 10.0), db::DatabaseError);
}

TEST_F(ChunkStore, TimeRangeKeepsOnlyChunksWhollyInsideTheWindow) {
    // At 10 fps: frames are tenths of a second.
    struct Span {
        const char* id;
        std::int64_t start, end;
    };
    // The window of 2.0 to 5.0 s is frames 20 to 50. The "around" span covers all of it and is
    // still left out, so overlapping is not enough: a chunk must start at or after 2.0 and end at
    // or before 5.0.
    const Span spans[] = {
        {"before", 19, 40},   // starts 0.1 s before the window
        {"at-start", 20, 30},
        {"inside", 25, 35},
        {"at-end", 40, 50},
        {"after", 41, 51},    // ends 0.1 s after the window
        {"around", 10, 60},
    };
    for (const auto& s : spans) store_->store_chunk(make(s.id, s.start, s.end, {}, 10.0));
    // This chunk lies inside the window, from 2.5 to 3.0 s, but has file id 8, so it appears only
    // if the filter on the file is missing.
    store_->store_chunk(
        [&] { auto c = make("other-file", 25, 30, {}, 10.0, "vid-2"); c.file_id = 8; return c; }());

    std::vector<std::string> got;
    for (const auto& c : store_->get_chunks_by_time_range(7, 2.0, 5.0)) got.push_back(c.chunk_id);
    // The result is also expected in order of start time: 2.0, 2.5 and 4.0 s.
    EXPECT_EQ(got, (std::vector<std::string>{"at-start", "inside", "at-end"}));
    for (const auto& c : store_->get_chunks_by_time_range(7, 2.0, 5.0)) {
        EXPECT_FALSE(c.visual_stats.has_value());
    }
    // A window whose end lies before its start gives an empty result, not an error.
    EXPECT_TRUE(store_->get_chunks_by_time_range(7, 5.0, 2.0).empty());
}

TEST_F(ChunkStore, CountsSentenceAndTimeChunksOnly) {
    int n = 0;
    // The running number gives each chunk its own id; a repeated id within a video would update a
    // row and make the counts too low.
    auto add = [&](ChunkType type, const std::string& uuid) {
        store_->store_chunk(make("c" + std::to_string(n++), 0, 1, {}, 25.0, uuid, type));
    };
    for (int i = 0; i < 3; ++i) add(ChunkType::sentence, "vid-1");
    for (int i = 0; i < 2; ++i) add(ChunkType::time_based, "vid-1");
    add(ChunkType::cut, "vid-1");
    add(ChunkType::visual, "vid-1");
    add(ChunkType::sentence, "vid-2");
    // The pair holds sentence chunks first and time chunks second. The cut and visual chunks count
    // in neither, and the sentence of vid-2 stays out.
    EXPECT_EQ(store_->get_chunk_count("vid-1"), std::make_pair(std::int64_t{3}, std::int64_t{2}));
    EXPECT_EQ(store_->get_chunk_count("nothing"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(ChunkStore, LookupIsConfinedToTheVideo) {
    store_->store_chunk(make("3", 0, 1, {}, 25.0, "vid-1"));
    EXPECT_TRUE(store_->get_chunk_by_chunk_id_and_uuid("3", "vid-1").has_value());
    // The same chunk id asked of another registered video must find nothing, so the id alone does
    // not select a row.
    EXPECT_FALSE(store_->get_chunk_by_chunk_id_and_uuid("3", "vid-2").has_value());
    EXPECT_TRUE(store_->get_chunks_by_uuid("vid-2").empty());
}

TEST_F(ChunkStore, StoresInTheCallersTransactionUntilItCommits) {
    {
        db::Transaction tx(store_->pool());
        store_->store_chunk_in_tx(make("a", 0, 1), tx);
        store_->store_chunk_in_tx(make("b", 1, 2), tx);
        EXPECT_EQ(scalar("SELECT count(*) FROM chunk"), "0");  // not visible before commit
        tx.commit();
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM chunk"), "2");
    // The constraint makes the database itself refuse "d" while "c" still passes, giving a failure
    // halfway through a transaction.
    schema_->exec("ALTER TABLE chunk ADD CONSTRAINT no_d CHECK (chunk_id <> 'd')");
    {
        db::Transaction tx(store_->pool());
        store_->store_chunk_in_tx(make("c", 2, 3), tx);
        EXPECT_THROW(store_->store_chunk_in_tx(make("d", 3, 4), tx), db::DatabaseError);
    }  // dropped unfinished: rolled back
    // "c" had been accepted before "d" failed, yet it must vanish with the transaction, leaving
    // just "a" and "b".
    EXPECT_EQ(scalar("SELECT count(*) FROM chunk"), "2");
}

// The batch upsert leaves what the single upserts in the same order leave: every column, a
// repeated chunk id (the later one wins, file id and type of the first kept), and rows beyond
// one statement.
TEST_F(ChunkStore, ChunksStoredTogetherLeaveTheRowsOfOneByOne) {
    // Builds the same 522 chunks for whichever video is given: 520 ids and two repeats of c3. The
    // differing remainders mix set and unset optional fields between neighbouring rows, so a value
    // that slips into another row or column shows up in the comparison.
    auto chunks_of = [&](const std::string& uuid) {
        std::vector<Chunk> out;
        for (int i = 0; i < 520; ++i) {
            auto c = make("c" + std::to_string(i), i * 10, i * 10 + 9, {{"n", i}}, 25.0, uuid);
            // Chinese words and double quotes in one text put both the word splitting and the
            // escaping of the batch to work.
            if (i % 3 == 0) c.text_content = "text 你好 \"" + std::to_string(i) + "\"";
            if (i % 4 == 0) c.metadata = nlohmann::json{{"speaker", "S" + std::to_string(i)}};
            if (i % 5 == 0) c.vector_id = "vec-" + std::to_string(i);
            if (i % 6 == 0) c.frame_count = i;
            if (i % 7 == 0) c.pre_chunk_ids = {i, 1};
            if (i % 8 == 0) c.parent_chunk_id = "scene_" + std::to_string(i);
            if (i % 9 == 0) c.child_chunk_ids = {"a", "b,c", "{d}"};
            if (i % 10 == 0) c.visual_stats = nlohmann::json{{"face", i}};
            out.push_back(std::move(c));
        }
        // Written again later in the list, with other values and another type.
        auto again = make("c3", 1, 2, {{"again", true}}, 30.0, uuid, ChunkType::cut);
        again.file_id = 99;
        again.text_content = "again";
        // The first repeat sits shortly after the original c3 and the second at the very end, so
        // repeats are tried both close together and far apart. The row must end with the text
        // "third" but keep file id 7 and the sentence type.
        out.insert(out.begin() + 10, again);
        auto third = again;
        third.text_content = "third";
        out.push_back(third);
        return out;
    };
    // The rows of vid-1, written singly, serve as the reference for the batch written to vid-2.
    for (const auto& c : chunks_of("vid-1")) store_->store_chunk(c);
    store_->store_chunks("vid-2", chunks_of("vid-2"));

    // Joins a video's rows into one string, sorted by chunk id so that the order of writing does
    // not matter. file_uuid is left out because it differs between the two videos, and updated_at
    // is compared only as NULL or not, since the two runs happen at different times.
    const std::string columns =
        "string_agg(concat_ws('|', file_id, chunk_id, chunk_type, start_time, end_time, fps, start_frame, "
        "end_frame, frame_count, text_content, content::text, metadata::text, vector_id, pre_chunk_ids::text, "
        "parent_chunk_id, child_chunk_ids::text, visual_stats::text, updated_at IS NULL), E'\\n' ORDER BY chunk_id)";
    const std::string one_by_one = scalar("SELECT " + columns + " FROM chunk WHERE file_uuid = 'vid-1'");
    EXPECT_EQ(scalar("SELECT " + columns + " FROM chunk WHERE file_uuid = 'vid-2'"), one_by_one);
    // The 522 chunks given must end as 520 rows, the two repeats of c3 having updated the first.
    EXPECT_EQ(scalar("SELECT count(*) FROM chunk WHERE file_uuid = 'vid-2'"), "520");
    EXPECT_EQ(store_->get_chunk_by_chunk_id_and_uuid("c3", "vid-2")->text_content, "third");

    // A video that is not registered gets no row.
    auto gone = chunks_of("vid-gone");
    // The batch must fail with this specific error, and the count after it shows that no part of
    // the list was kept.
    EXPECT_THROW(store_->store_chunks("vid-gone", gone), db::VideoNotRegisteredError);
    EXPECT_EQ(scalar("SELECT count(*) FROM chunk WHERE file_uuid = 'vid-gone'"), "0");
}

}  // namespace
