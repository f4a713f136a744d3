// The trace rows of identity_bindings follow the identities the faces carry, per video, also
// when writers change faces of one trace at the same time.
// test-labels: store identity
#include "core/db/trace_bindings.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace db = quorvane::core::db;

constexpr const char* kVideoA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kVideoB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class TraceBindings : public quorvane::testing::StoreFixture {
protected:
    pqxx::result run(const std::string& statement, const db::Params& params = {}) const {
        return db::exec(store_->pool(), statement, params);
    }
    std::int32_t add_identity(const std::string& name) const {
        return db::row::int32(
            run("INSERT INTO identities (name) VALUES ($1) RETURNING id", db::Params().add(name))[0], "id");
    }
    void add_face(const std::string& video, const std::string& face_id, std::optional<std::int32_t> trace,
                  std::optional<std::int32_t> identity = std::nullopt) const {
        run("INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, trace_id, identity_id) "
            "VALUES ($1, $2, 0, 0.9, $3, $4)",
            db::Params().add(face_id).add(video).add(trace).add(identity));
    }
    void set_identity(const std::string& video, const std::string& face_id, std::optional<std::int32_t> identity) const {
        run("UPDATE face_detections SET identity_id = $1 WHERE file_uuid = $2 AND face_id = $3",
            db::Params().add(identity).add(video).add(face_id));
    }
    // The trace rows as "identity video trace", sorted.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (const auto& r : run("SELECT identity_id || ' ' || COALESCE(file_uuid, 'none') || ' ' || identity_value "
                                 "FROM identity_bindings WHERE identity_type = 'trace' ORDER BY 1")) {
            out.push_back(r[0].c_str());
        }
        return out;
    }
    std::string row(std::int32_t identity, const char* video, int trace) const {
        return std::to_string(identity) + " " + video + " " + std::to_string(trace);
    }
    db::TraceBindingChanges sync(const std::string& video) const {
        return db::sync_video_trace_bindings(store_->pool(), video);
    }
};

TEST_F(TraceBindings, AVideosRowsFollowItsFacesAndNoOtherVideos) {
    const auto ann = add_identity("Ann");
    const auto bob = add_identity("Bob");
    // Trace 7 in both videos, trace 8 without an identity, a face outside any trace.
    add_face(kVideoA, "a1", 7, ann);
    add_face(kVideoA, "a2", 7, ann);
    add_face(kVideoA, "a3", 8);
    add_face(kVideoA, "a4", std::nullopt, bob);
    add_face(kVideoB, "b1", 7);

    auto changes = sync(kVideoA);
    EXPECT_EQ(changes.added, 1u);
    EXPECT_EQ(changes.removed, 0u);
    EXPECT_EQ(rows(), (std::vector<std::string>{row(ann, kVideoA, 7)}));
    changes = sync(kVideoA);
    EXPECT_EQ(changes.added + changes.removed, 0u) << "a second call finds nothing to change";

    // One face of the trace to another identity: the trace stands for both.
    set_identity(kVideoA, "a2", bob);
    sync(kVideoA);
    EXPECT_EQ(rows(), (std::vector<std::string>{row(ann, kVideoA, 7), row(bob, kVideoA, 7)}));

    // Video B's trace 7 gets Bob: its own row; a sync of B leaves A's rows alone.
    set_identity(kVideoB, "b1", bob);
    sync(kVideoB);
    EXPECT_EQ(rows(), (std::vector<std::string>{row(ann, kVideoA, 7), row(bob, kVideoA, 7), row(bob, kVideoB, 7)}));

    // The last face of Ann leaves trace 7 of A: her row goes, Bob's stay.
    set_identity(kVideoA, "a1", std::nullopt);
    changes = sync(kVideoA);
    EXPECT_EQ(changes.added, 0u);
    EXPECT_EQ(changes.removed, 1u);
    EXPECT_EQ(rows(), (std::vector<std::string>{row(bob, kVideoA, 7), row(bob, kVideoB, 7)}));
}

TEST_F(TraceBindings, AnIdentitysRowsInEveryVideoAndOnlyItsOwn) {
    const auto ann = add_identity("Ann");
    const auto bob = add_identity("Bob");
    const auto cleo = add_identity("Cleo");
    add_face(kVideoA, "a1", 7, ann);
    add_face(kVideoB, "b1", 3, ann);
    add_face(kVideoB, "b2", 4, cleo);
    sync(kVideoA);
    sync(kVideoB);
    // A row written before rows named their video, and a speaker binding: neither is a face's.
    run("INSERT INTO identity_bindings (identity_id, identity_type, identity_value) VALUES ($1, 'trace', '7'), "
        "($1, 'speaker', 'SPEAKER_00')",
        db::Params().add(ann));

    // Ann's faces move to Bob, as a merge moves them.
    run("UPDATE face_detections SET identity_id = $1 WHERE identity_id = $2", db::Params().add(bob).add(ann));
    db::Transaction tx(store_->pool());
    const auto changes = db::sync_identity_trace_bindings(tx.work(), store_->pool(), {ann, bob});
    tx.commit();
    EXPECT_EQ(changes.added, 2u);
    EXPECT_EQ(changes.removed, 3u);
    EXPECT_EQ(rows(), (std::vector<std::string>{row(bob, kVideoA, 7), row(bob, kVideoB, 3), row(cleo, kVideoB, 4)}));
    EXPECT_EQ(run("SELECT count(*) FROM identity_bindings WHERE identity_type = 'speaker'")[0][0].as<int>(), 1);
}

// Two writers change faces of one trace at the same time, each in its own transaction, and
// each syncs before it commits. Without the lock the later one's view can miss the earlier
// one's face and drop a row a face still supports (or keep one none does).
TEST_F(TraceBindings, ConcurrentWritersOfOneTraceLeaveTheRowsOfTheFinalFaces) {
    const auto ann = add_identity("Ann");
    constexpr int kFaces = 4;
    for (int i = 0; i < kFaces; ++i) add_face(kVideoA, "f" + std::to_string(i), 7, ann);
    sync(kVideoA);

    constexpr int kRounds = 60;
    std::atomic<bool> failed{false};
    auto writer = [&](int face, bool bind) {
        try {
            db::Transaction tx(store_->pool());
            db::exec(tx.work(), "UPDATE face_detections SET identity_id = $1 WHERE file_uuid = $2 AND face_id = $3",
                     db::Params().add(bind ? std::optional<std::int32_t>(ann) : std::nullopt).add(kVideoA)
                         .add("f" + std::to_string(face)));
            db::sync_video_trace_bindings(tx.work(), store_->pool(), kVideoA);
            tx.commit();
        } catch (const std::exception& e) {
            failed = true;
            ADD_FAILURE() << e.what();
        }
    };
    for (int round = 0; round < kRounds && !failed; ++round) {
        // All faces but one unbound; then two writers at once: one unbinds the last bound face,
        // the other binds another. The trace keeps exactly one face with Ann.
        run("UPDATE face_detections SET identity_id = NULL WHERE face_id <> 'f0'");
        sync(kVideoA);
        const int binds = 1 + round % (kFaces - 1);
        std::thread a(writer, 0, false);
        std::thread b(writer, binds, true);
        a.join();
        b.join();
        ASSERT_EQ(rows(), (std::vector<std::string>{row(ann, kVideoA, 7)})) << "round " << round;
        // And back: both unbind, nothing supports the row.
        run("UPDATE face_detections SET identity_id = $1 WHERE face_id IN ('f0', 'f1')", db::Params().add(ann));
        run("UPDATE face_detections SET identity_id = NULL WHERE face_id NOT IN ('f0', 'f1')");
        sync(kVideoA);
        std::thread c(writer, 0, false);
        std::thread d(writer, 1, false);
        c.join();
        d.join();
        ASSERT_EQ(rows(), std::vector<std::string>{}) << "round " << round;
        run("UPDATE face_detections SET identity_id = $1 WHERE face_id = 'f0'", db::Params().add(ann));
    }
}

TEST_F(TraceBindings, TheSameTraceOfAnIdentityInTwoVideosIsTwoRows) {
    // The key of an older table (identity, kind, value) would make the second row collide.
    const auto ann = add_identity("Ann");
    add_face(kVideoA, "a1", 1, ann);
    add_face(kVideoB, "b1", 1, ann);
    sync(kVideoA);
    sync(kVideoB);
    EXPECT_EQ(rows(), (std::vector<std::string>{row(ann, kVideoA, 1), row(ann, kVideoB, 1)}));
}

}  // namespace
