// Scene vector search and child chunks against the local PostgreSQL.
// test-labels: store

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;

namespace {

// Stored and query vectors need this length, and a shorter query vector makes the search throw.
constexpr std::size_t kDim = 768;  // the dimension of chunk.embedding

// A stored vector whose first three components are given and the rest zero.
std::vector<float> vec(float a, float b, float c) {
    // With zeros in the other components, the cosine similarities in the tests can be worked out
    // by hand from the first three.
    std::vector<float> v(kDim, 0.0f);
    v[0] = a;
    v[1] = b;
    v[2] = c;
    return v;
}

// Fills chunk and child_chunks with plain SQL, then checks the scene search and the two ways of
// fetching a scene's children. Scenes are chunk rows of type cut, and the row id that scene
// returns is what the search reports and what the child lookups take as parent.
class SceneSearch : public quorvane::testing::StoreFixture {
protected:
    // Inserts a chunk row as rule 3 ingestion and the summary agent leave it; returns its id.
    int scene(const std::string& uuid, const std::string& chunk_id, const std::string& type,
              const std::optional<std::vector<float>>& embedding, const std::string& summary_sql,
              const std::string& text_sql, const std::string& metadata_sql, double start) {
        // The summary, text and metadata arguments are pasted as SQL expressions, so callers pass
        // NULL or a quoted literal, while uuid, chunk id and type are quoted here. A scene ends 5
        // seconds after its start, and a missing embedding is stored as NULL.
        return std::stoi(scalar(
            "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content, start_time, end_time, "
            "summary_text, text_content, metadata, embedding) VALUES ('" + uuid + "', '" + chunk_id +
            "', '" + type + "', '{}', " + std::to_string(start) + ", " + std::to_string(start + 5) +
            ", " + summary_sql + ", " + text_sql + ", " + metadata_sql + ", " +
            (embedding ? "'" + db::float32_vector_text(*embedding) + "'" : std::string("NULL")) +
            ") RETURNING id"));
    }
};

// The digits are those that single precision needs, so 0.1f is written as 0.1 and not as its
// longer double value. Infinity has no JSON number and comes out as null.
TEST(VectorText, WritesShortestSinglePrecisionFormsWithWholeNumbersAsDecimals) {
    EXPECT_EQ(db::float32_vector_text({3.0f, 0.1f, -2.5f, 0.0f}), "[3.0,0.1,-2.5,0.0]");
    EXPECT_EQ(db::float32_vector_text({}), "[]");
    EXPECT_EQ(db::float32_vector_text({std::numeric_limits<float>::infinity()}), "[null]");
}

// Similarity is the cosine, so vector length does not matter: the query (2,0,0) scores 1 against
// (1,0,0), about 0.707 against (1,1,0), and 0 against (0,0,2).
TEST_F(SceneSearch, ScenesComeMostSimilarFirstAndOnlyCutChunksWithAnEmbedding) {
    const int same = scene("vid-1", "s1", "cut", vec(1, 0, 0), "'beach at dawn'", "NULL",
                           "'{\"n\": 1}'", 0);
    const int near = scene("vid-1", "s2", "cut", vec(1, 1, 0), "NULL", "'spoken words'", "'{}'", 5);
    const int orthogonal = scene("vid-1", "s3", "cut", vec(0, 0, 2), "NULL", "NULL", "'{}'", 10);
    // The next three rows have to be left out: one has no embedding, one is a sentence and one
    // belongs to another video. The last two point the same way as the query, so a missing filter
    // would put them level with the best match.
    scene("vid-1", "s4", "cut", std::nullopt, "'no vector'", "NULL", "'{}'", 15);
    scene("vid-1", "sent", "sentence", vec(1, 0, 0), "'a sentence'", "NULL", "'{}'", 20);
    scene("vid-2", "s1", "cut", vec(1, 0, 0), "'other video'", "NULL", "'{}'", 0);

    auto found = store_->search_parent_chunks_semantic("vid-1", vec(2, 0, 0), 10);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].id, same);
    EXPECT_EQ(found[1].id, near);
    EXPECT_EQ(found[2].id, orthogonal);
    // scene_order carries the row id, not a position from 0 within the video.
    for (const auto& s : found) EXPECT_EQ(s.id, s.scene_order);
    // Guards the dereferences below, since similarity is optional in the result.
    ASSERT_TRUE(found[0].similarity && found[1].similarity && found[2].similarity);
    EXPECT_NEAR(*found[0].similarity, 1.0, 1e-6);
    EXPECT_NEAR(*found[1].similarity, std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(*found[2].similarity, 0.0, 1e-6);
    // The summary prefers the scene summary, then the search text, then "".
    EXPECT_EQ(found[0].summary, "beach at dawn");
    EXPECT_EQ(found[1].summary, "spoken words");
    EXPECT_EQ(found[2].summary, "");
    EXPECT_EQ(found[0].metadata, (nlohmann::json{{"n", 1}}));
    EXPECT_EQ(found[0].start_time, 0.0);
    EXPECT_EQ(found[0].end_time, 5.0);

    // The query now points along s3, the last scene stored, so getting it with a limit of 1 shows
    // that rows are ranked before the limit cuts them.
    auto limited = store_->search_parent_chunks_semantic("vid-1", vec(0, 0, 1), 1);
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0].id, orthogonal);
}

// NULL metadata is read as an empty object, so a caller can look up keys without testing for null
// first.
TEST_F(SceneSearch, SceneWithoutMetadataReadsAsAnEmptyObject) {
    scene("vid-1", "s1", "cut", vec(1, 0, 0), "'x'", "NULL", "NULL", 0);
    scene("vid-1", "s2", "cut", vec(0, 1, 0), "'y'", "NULL", "'{\"k\": true}'", 5);
    auto found = store_->search_parent_chunks_semantic("vid-1", vec(1, 0, 0), 10);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].metadata, nlohmann::json::object());
    EXPECT_EQ(found[1].metadata, (nlohmann::json{{"k", true}}));
}

TEST_F(SceneSearch, VideoWithoutScenesGivesNothingAndAWrongLengthFails) {
    EXPECT_TRUE(store_->search_parent_chunks_semantic("vid-1", vec(1, 0, 0), 10).empty());
    scene("vid-1", "s1", "cut", vec(1, 0, 0), "'x'", "NULL", "'{}'", 0);
    // Two components against the 768 of the column is an error reported as DatabaseError, not an
    // empty result.
    EXPECT_THROW(store_->search_parent_chunks_semantic("vid-1", {1.0f, 0.0f}, 10), db::DatabaseError);
}

// The limit applies to each parent separately. A shared limit of 10 would let one parent's many
// children crowd out another's.
TEST_F(SceneSearch, ChildrenAreTheEarliestPerParentOrderedByParentThenTime) {
    // Parent 7 with 25 children stored latest first; parent 3 with 2; parent 9 not asked for.
    std::string values;
    // Appends one row whose values all follow from i, which lets the checks below recompute them.
    // Child 5 covers frames 50 to 59 and seconds 5 to 6, with speaker S1.
    auto child = [&](int parent, int i) {
        if (!values.empty()) values += ", ";
        values += "(" + std::to_string(parent) + ", " + std::to_string(i * 10) + ", " +
                  std::to_string(i * 10 + 9) + ", 10.0, " + std::to_string(i) + ", " +
                  std::to_string(i + 1) + ", 'child " + std::to_string(i) + "', '{S" +
                  std::to_string(i % 2) + "}')";
    };
    // Stored from the latest to the earliest, so taking the first ten rows as stored would give
    // the wrong children.
    for (int i = 24; i >= 0; --i) child(7, i);
    child(3, 5);
    child(3, 1);
    child(9, 0);
    schema_->exec("INSERT INTO child_chunks (parent_id, start_frame, end_frame, fps, start_time, "
                  "end_time, raw_text, speaker_ids) VALUES " + values);

    auto children = store_->get_children_for_parents({7, 3}, 10);
    // Parent 3 gives its 2 children and parent 7 its first 10 of 25, which makes 12. The result is
    // sorted by parent id, not in the order asked for.
    ASSERT_EQ(children.size(), 12u);
    EXPECT_EQ(children[0].parent_id, 3);
    EXPECT_EQ(children[0].start_time, 1.0);
    EXPECT_EQ(children[1].parent_id, 3);
    EXPECT_EQ(children[1].start_time, 5.0);
    for (int i = 0; i < 10; ++i) {
        // Skips the two rows of parent 3, after which parent 7's children 0 to 9 follow in time
        // order.
        const auto& c = children[2 + i];
        EXPECT_EQ(c.parent_id, 7);
        EXPECT_EQ(c.start_time, i);
        EXPECT_EQ(c.end_time, i + 1);
        EXPECT_EQ(c.start_frame, i * 10);
        EXPECT_EQ(c.end_frame, i * 10 + 9);
        EXPECT_EQ(c.fps, 10.0);
        EXPECT_EQ(c.raw_text, "child " + std::to_string(i));
        EXPECT_EQ(c.speaker_ids, (std::vector<std::string>{"S" + std::to_string(i % 2)}));
    }
    // An empty list of parents and a limit of zero both give an empty result and no error.
    EXPECT_TRUE(store_->get_children_for_parents({}, 10).empty());
    EXPECT_TRUE(store_->get_children_for_parents({7}, 0).empty());
}

TEST_F(SceneSearch, SentenceChildrenAreTheScenesOwnSentencesWithUnsetColumnsAsZero) {
    // Chunk ids are unique within one video only: vid-2's sentence "a" is not vid-1's.
    schema_->exec("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content, start_time, end_time, fps, "
                  "start_frame, end_frame, text_content) VALUES "
                  "('vid-1', 'a', 'sentence', '{}', 4, 5, 25, 100, 125, 'later'), "
                  "('vid-1', 'b', 'sentence', '{}', NULL, NULL, NULL, NULL, NULL, NULL), "
                  "('vid-1', 'c', 'sentence', '{}', 1, 2, 25, 25, 50, 'not named'), "
                  "('vid-2', 'a', 'sentence', '{}', 0, 1, 25, 0, 25, 'other video')");
    // The scene names its sentences by chunk id: a and b exist in its video, while missing matches
    // no row and is passed over. Sentence c lies within the scene's time but is not named, so it
    // is not a child.
    const int scene = std::stoi(scalar(
        "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content, start_time, end_time, child_chunk_ids) "
        "VALUES ('vid-1', 's1', 'cut', '{}', 0, 10, '{a,b,missing}') RETURNING id"));
    // The lookup needs the video as well, because vid-2 has a sentence with the same chunk id.
    const int sentence_a = std::stoi(scalar("SELECT id FROM chunk WHERE file_uuid = 'vid-1' AND chunk_id = 'a'"));
    const int sentence_b = std::stoi(scalar("SELECT id FROM chunk WHERE file_uuid = 'vid-1' AND chunk_id = 'b'"));

    auto children = store_->get_sentence_children_for_parents({scene}, 10);
    ASSERT_EQ(children.size(), 2u);
    // The values are id, parent, start and end frame, fps, start and end time, text and speakers.
    // Sentence b has none of these columns set, so it reads as zeros and empty text, and it comes
    // ahead of a, which starts at 4.
    EXPECT_EQ(children[0], (db::ChildChunkResult{sentence_b, scene, 0, 0, 0.0, 0.0, 0.0, "", {}}));
    EXPECT_EQ(children[1], (db::ChildChunkResult{sentence_a, scene, 100, 125, 25.0, 4.0, 5.0, "later", {}}));
    // Two children are available, so the limit is what cuts the result to one.
    EXPECT_EQ(store_->get_sentence_children_for_parents({scene}, 1).size(), 1u);
    EXPECT_TRUE(store_->get_sentence_children_for_parents({sentence_a}, 10).empty());  // not a scene
}

}  // namespace
