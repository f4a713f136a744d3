// Identity read queries against the local PostgreSQL, on a small fixture.
// test-labels: store

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;

namespace {

// Runs the identity queries on one fixed set of rows and compares the answers with values worked
// out by hand. SetUp inserts everything with raw SQL and the tests only read, so each expected
// value can be traced to the insert statements. Face detections are the link between the tables:
// an identity reaches a file through its detections there, and reaches chunks through that file.
constexpr const char* kAlice = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kBob = "b0000000-0000-4000-8000-000000000002";
// A well-formed UUID that is never inserted, so it tests a missing row and not a malformed key.
constexpr const char* kNobody = "c0000000-0000-4000-8000-000000000003";

// The rows are chosen so that wrong joins or sort keys change an answer. fx has detections and a
// chunk but no videos row, while fc has a video and a chunk but no identity on its detections.
// generate_series(100, 400, 75) gives frames 100, 175, 250, 325 and 400, the five detections in
// fb. A new row here can shift counts, averages and page contents in several tests.
class IdentityReads : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Alice: 3 detections in fa (frames 10, 20, 500), 5 in fb (frames 100..400), 1 in fx,
        // which has no videos row. Bob: 1 in fa. fc: detections bound to no identity.
        schema_->exec(std::string(
            "INSERT INTO identities (uuid, name, identity_type, source, metadata, reference_data, "
            "face_embedding, tmdb_id, created_at) VALUES "
            "('") + kAlice + "', 'Alice', 'person', 'agent', '{\"role\": \"host\"}', '{\"seed\": 1}', "
            "'[0.5,1.5,-2]', 42, '2024-02-03 04:05:06'), "
            "('" + kBob + "', 'Bob', NULL, NULL, '{}', '{}', NULL, NULL, '2024-02-03 04:05:06');"
            "INSERT INTO videos (file_uuid, file_path, file_name, duration, status) VALUES "
            "('fa', '/v/a.mp4', 'a.mp4', 1, 'completed'), ('fb', '/v/b.mp4', 'b.mp4', 1, 'pending'), "
            "('fc', '/v/c.mp4', 'c.mp4', 1, 'pending');"
            "INSERT INTO face_detections (file_uuid, frame_number, confidence, identity_id) "
            "SELECT 'fa', f, c, (SELECT id FROM identities WHERE name = 'Alice') FROM "
            "(VALUES (10, 0.9::real), (20, 0.8), (500, 0.7)) d(f, c);"
            "INSERT INTO face_detections (file_uuid, frame_number, confidence, identity_id) "
            "SELECT 'fb', f, 0.5, (SELECT id FROM identities WHERE name = 'Alice') FROM "
            "generate_series(100, 400, 75) f;"
            "INSERT INTO face_detections (file_uuid, frame_number, confidence, identity_id) "
            "SELECT 'fx', 1, 0.6, id FROM identities WHERE name = 'Alice';"
            "INSERT INTO face_detections (file_uuid, frame_number, confidence, identity_id) "
            "SELECT 'fa', 30, 0.99, id FROM identities WHERE name = 'Bob';"
            "INSERT INTO face_detections (file_uuid, frame_number, confidence, identity_id) VALUES "
            "('fc', 1, 0.9, NULL), ('fc', 2, 0.8, NULL);"
            "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, text_content, "
            "content) VALUES "
            "('fa', 'a0', 'sentence', 0, 1, 'hello', '{\"rule\": \"rule_1\", \"data\": {\"t\": 1}}'), "
            "('fa', 'a10', 'cut', 10, 11, NULL, '{\"scene\": 1}'), "
            "('fb', 'b5', 'sentence', 5, 6, 'x', '{}'), ('fb', 'b15', 'sentence', 15, 16, 'y', '{}'), "
            "('fx', 'x7', 'sentence', 7, 8, 'z', '{}'), ('fc', 'c1', 'sentence', 1, 2, 'w', '{}')");
    }
};

// fa comes first because its highest frame, 500, beats 400 in fb. Sorting by number of detections
// would give the reverse, 5 against 3.
TEST_F(IdentityReads, FilesOfAnIdentityByHighestFrameWithCountsAndConfidence) {
    // The last two arguments are the limit and then the offset.
    auto files = store_->get_identity_files(kAlice, 20, 0);
    ASSERT_EQ(files.size(), 2u);  // fx has no videos row
    EXPECT_EQ(files[0].file_uuid, "fa");
    EXPECT_EQ(files[0].file_name, "a.mp4");
    EXPECT_EQ(files[0].file_path, "/v/a.mp4");
    EXPECT_EQ(files[0].status, "completed");
    EXPECT_EQ(files[0].face_count, 3);
    ASSERT_TRUE(files[0].confidence.has_value());
    // The value is the mean of 0.9, 0.8 and 0.7; the tolerance absorbs single-precision rounding.
    EXPECT_NEAR(*files[0].confidence, 0.8, 1e-6);
    EXPECT_EQ(files[1].file_uuid, "fb");
    EXPECT_EQ(files[1].face_count, 5);
    // Speaker counts come back as zero and appearance times as unset, even though both files have
    // detections with frame numbers.
    for (const auto& f : files) {
        EXPECT_EQ(f.speaker_count, 0);
        EXPECT_FALSE(f.first_appearance.has_value());
        EXPECT_FALSE(f.last_appearance.has_value());
    }
    // Skipping one row and taking one leaves fb, which also depends on the order staying the same
    // between calls.
    auto second_page = store_->get_identity_files(kAlice, 1, 1);
    ASSERT_EQ(second_page.size(), 1u);
    EXPECT_EQ(second_page[0].file_uuid, "fb");
}

// Bob's single detection at 0.99 outranks Alice, whose best in this file is 0.9, although she has
// three detections to his one.
TEST_F(IdentityReads, IdentitiesOfAFileMostConfidentFirst) {
    auto identities = store_->get_file_identities("fa", 20, 0);
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0].name, "Bob");
    EXPECT_EQ(identities[0].face_count, 1);
    EXPECT_EQ(identities[1].name, "Alice");
    EXPECT_EQ(identities[1].face_count, 3);
    EXPECT_EQ(identities[1].metadata, (nlohmann::json{{"role", "host"}}));
    // The database key is in identity_id, while id stays 0 in these records. The key is generated
    // on insert, so it is looked up by name here.
    EXPECT_EQ(identities[1].identity_id, std::stoi(scalar("SELECT id FROM identities WHERE name = 'Alice'")));
    for (const auto& i : identities) {
        EXPECT_EQ(i.id, 0);
        EXPECT_EQ(i.file_uuid, "fa");
        EXPECT_EQ(i.speaker_count, 0);
    }
    EXPECT_TRUE(store_->get_file_identities("fc", 20, 0).empty());  // detections bound to none
}

TEST_F(IdentityReads, ChunksOfEveryFileTheIdentityWasSeenInByTime) {
    auto ids = [](const std::vector<db::IdentityChunkRecord>& chunks) {
        std::vector<std::string> out;
        for (const auto& c : chunks) out.push_back(c.chunk_id);
        return out;
    };
    // Start times 0, 5, 7, 10 and 15 interleave the files. x7 is present although fx has no videos
    // row, unlike in get_identity_files, and c1 is absent because no detection in fc names Alice.
    auto all = store_->get_identity_chunks(kAlice, 20, 0);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"a0", "b5", "x7", "a10", "b15"}));
    EXPECT_EQ(ids(store_->get_identity_chunks(kAlice, 2, 2)), (std::vector<std::string>{"x7", "a10"}));
    // The stored content as the row holds it, not unwrapped.
    EXPECT_EQ(all[0].content, nlohmann::json::parse(R"({"rule": "rule_1", "data": {"t": 1}})"));
    EXPECT_EQ(all[0].text_content, "hello");
    // A NULL text stays unset and does not turn into an empty string.
    EXPECT_EQ(all[3].text_content, std::nullopt);
    EXPECT_EQ(all[3].chunk_type, "cut");
    EXPECT_EQ(all[3].start_time, 10.0);
    // Bob has one detection in fa yet gets both of its chunks: the match is by file, not by the
    // time of the detection.
    EXPECT_EQ(ids(store_->get_identity_chunks(kBob, 20, 0)), (std::vector<std::string>{"a0", "a10"}));
}

TEST_F(IdentityReads, OneIdentityInFull) {
    auto alice = store_->get_identity_by_uuid(kAlice);
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->uuid, kAlice);
    EXPECT_EQ(alice->name, "Alice");
    EXPECT_EQ(alice->identity_type, "person");
    EXPECT_EQ(alice->source, "agent");
    // The insert leaves status out, and the record reports that as unset.
    EXPECT_EQ(alice->status, std::nullopt);
    EXPECT_EQ(alice->metadata, (nlohmann::json{{"role", "host"}}));
    EXPECT_EQ(alice->reference_data, (nlohmann::json{{"seed", 1}}));
    // These three numbers are exact in binary, so plain equality is enough.
    EXPECT_EQ(alice->face_embedding, (std::vector<float>{0.5f, 1.5f, -2.0f}));
    EXPECT_FALSE(alice->voice_embedding.has_value());
    EXPECT_FALSE(alice->identity_embedding.has_value());
    EXPECT_EQ(alice->tmdb_id, 42);
    using namespace std::chrono;
    // The stored text carries no zone and is read as UTC.
    EXPECT_EQ(alice->created_at, sys_days(2024y / 2 / 3) + 4h + 5min + 6s);
    EXPECT_FALSE(alice->updated_at.has_value());

    // Bob's row has NULL where Alice has values, which separates a missing embedding from an empty
    // one.
    auto bob = store_->get_identity_by_uuid(kBob);
    ASSERT_TRUE(bob.has_value());
    EXPECT_FALSE(bob->face_embedding.has_value());
    EXPECT_FALSE(bob->tmdb_id.has_value());
}

TEST_F(IdentityReads, UnknownIdentityGivesNothing) {
    EXPECT_TRUE(store_->get_identity_files(kNobody, 20, 0).empty());
    EXPECT_TRUE(store_->get_identity_chunks(kNobody, 20, 0).empty());
    EXPECT_FALSE(store_->get_identity_by_uuid(kNobody).has_value());
    // Text that is not a UUID raises an error, whereas an unknown UUID gives an empty answer, so
    // callers that pass on outside text have to handle both.
    EXPECT_THROW(store_->get_identity_by_uuid("not-a-uuid"), db::DatabaseError);
}

}  // namespace
