// test-labels: agents
// TMDb face matching on a test schema of the real database: the face-count filter, the
// temporal-collision check and the bindings, with small seed rows.
#include "agents/tmdb/face_agent.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace face_agent = quorvane::agents::tmdb;
namespace db = quorvane::core::db;
using quorvane::testing::LogCapture;

namespace {

// The file id that add_faces stamps on each detection and the tests pass to the agent, so all
// seeded rows belong to the file being processed.
constexpr const char* kFile = "0123456789abcdef0123456789abcdef";
// kA and kB are PostgreSQL array literals for two perpendicular unit vectors. A face equal to a
// seed has cosine similarity 1 with it and 0 with the other vector, so no test sits near a
// matching threshold.
constexpr const char* kA = "{1,0,0,0}";
constexpr const char* kB = "{0,1,0,0}";

// Tests seed identities and detections through the helpers, run the agent on the same store, then
// read back what the face rows carry and what was logged. Embeddings drive the matching tests,
// while a preset identity_id with no embedding drives the collision tests.
class TmdbFaceAgent : public quorvane::testing::StoreFixture {
public:  // the case tables below arrange through a reference
    db::ConnectionPool& pool() { return store_->pool(); }

    // A TMDb seed with a face embedding; returns its id.
    std::int32_t add_seed(const char* name, const char* embedding) {
        // The embedding is bound as text and cast to real[] and then to vector, whereas add_faces
        // stops at real[] because the detections column takes the plain array.
        return db::exec(pool(),
                        "INSERT INTO identities (name, source, identity_type, face_embedding) "
                        "VALUES ($1, 'tmdb', 'people', $2::real[]::vector) RETURNING id",
                        db::Params().add(name).add(embedding))
            .at(0)[0]
            .as<std::int32_t>();
    }
    // One detection of `trace` per frame, with the embedding (or none) and the identity (or none).
    void add_faces(std::int32_t trace, const std::vector<std::int32_t>& frames, std::optional<std::string> embedding,
                   std::optional<std::int32_t> identity = std::nullopt) {
        // Calling this twice for one trace adds to it, which is how a trace comes to carry two
        // identities. An absent embedding or identity is stored as NULL.
        for (std::int32_t f : frames) {
            db::exec(pool(),
                     "INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, embedding, identity_id) "
                     "VALUES ($1, $2, 0.9, $3, $4::real[], $5)",
                     db::Params().add(kFile).add(f).add(trace).add(embedding).add(identity));
        }
    }
    // The distinct identities of a trace's detections, "NULL" for none, ordered.
    std::string identities_of(std::int32_t trace) const {
        // PostgreSQL demands that the ORDER BY of a DISTINCT aggregate repeat its argument, hence
        // the doubled coalesce. Ids sort as text, so a half-unbound trace reads "6,NULL". With no
        // rows the aggregate itself is SQL NULL, which the collision test below has to tell apart
        // from unbound rows.
        return scalar(fmt::format("SELECT string_agg(DISTINCT coalesce(identity_id::text, 'NULL'), ',' "
                                  "ORDER BY coalesce(identity_id::text, 'NULL')) "
                                  "FROM face_detections WHERE trace_id = {}",
                                  trace));
    }
    // Keeps the messages that begin with the prefix, in logged order. rfind with position 0 can
    // only match at the start, so a prefix in mid-message does not count.
    static std::vector<std::string> lines(const LogCapture& log, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : log.entries()) {
            if (e.message.rfind(prefix, 0) == 0) out.push_back(e.message);
        }
        return out;
    }
};

TEST_F(TmdbFaceAgent, AMatchedTraceNeedsFourDetectionsInTheFile) {
    const std::int32_t seed = add_seed("Actor", kA);
    // Matches the seed exactly but has three detections, one short of the minimum, so the match is
    // taken back.
    add_faces(1, {0, 1, 2}, kA);
    add_faces(2, {10, 11, 12, 13}, kA);
    add_faces(3, {20, 21, 22, 23}, kB);  // never matches: not counted as removed
    LogCapture log;
    // The count is taken after the filter: traces 1 and 2 match in round 1, and only trace 2 is
    // left.
    EXPECT_EQ(face_agent::match_faces_against_tmdb(*store_, kFile), 1u);
    EXPECT_EQ(identities_of(1), "NULL");
    EXPECT_EQ(identities_of(2), std::to_string(seed));
    EXPECT_EQ(identities_of(3), "NULL");
    // The whole sequence is compared, so a new, missing or reordered line fails. 3 + 4 + 4
    // detections give the 11 faces, and percentages are cut to whole numbers: 2 of 3 is 66, 1 of 3
    // is 33.
    EXPECT_EQ(lines(log, "[TKG-"), (std::vector<std::string>{
                                       "[TKG-MATCH] 1 TMDb seeds loaded",
                                       "[TKG-MATCH] 3 traces with 11 faces",
                                       "[TKG-MATCH] Round 1: 2 (66/3)",
                                       "[TKG-QC] trace 1 removed: only 3 face(s), need >= 4",
                                       "[TKG-QC] Removed 1 low-confidence traces (< 4 faces)",
                                       "[TKG-MATCH] Done: 1/3 traces matched (33%)",
                                   }));
}

TEST_F(TmdbFaceAgent, EveryTraceBelowFourBindsNothingButTheCheckStillRuns) {
    add_seed("Actor", kA);
    add_faces(1, {0, 1, 2}, kA);
    // Bound earlier by someone else, colliding in frame 50: the check finds them.
    add_faces(8, {50}, std::nullopt, 77);
    // Trace 9 has two detections against one for trace 8, so trace 8 loses the shared frame 50.
    add_faces(9, {50, 51}, std::nullopt, 77);
    LogCapture log;
    EXPECT_EQ(face_agent::match_faces_against_tmdb(*store_, kFile), 0u);
    EXPECT_EQ(identities_of(1), "NULL");
    EXPECT_EQ(identities_of(8), "NULL");
    EXPECT_EQ(identities_of(9), "77");
    EXPECT_EQ(lines(log, "[TKG-QC] Resolved").size(), 1u);
    // Only trace 1 is in the total: traces 8 and 9 have no embeddings and take no part in
    // matching, though the collision check still sees them.
    EXPECT_EQ(lines(log, "[TKG-MATCH] Done"), std::vector<std::string>{"[TKG-MATCH] Done: 0/1 traces matched (0%)"});
}

TEST_F(TmdbFaceAgent, TwoTracesThisRunBindsToOneSeedInOneFrameLeaveOneBound) {
    const std::int32_t seed = add_seed("Actor", kA);
    // Five detections against four for trace 2, both passing the minimum. They share only frame 4,
    // and trace 2 loses because it has fewer.
    add_faces(1, {0, 1, 2, 3, 4}, kA);
    add_faces(2, {4, 5, 6, 7}, kA);
    LogCapture log;
    // Both were bound, so both count, although the check then takes trace 2's back.
    EXPECT_EQ(face_agent::match_faces_against_tmdb(*store_, kFile), 2u);
    EXPECT_EQ(identities_of(1), std::to_string(seed));
    EXPECT_EQ(identities_of(2), "NULL");
    EXPECT_EQ(lines(log, "[TKG-QC] Resolved"), std::vector<std::string>{"[TKG-QC] Resolved 1 temporal collisions"});
    // The trace bindings follow what the faces carry once the check is done.
    EXPECT_EQ(scalar("SELECT string_agg(identity_id || ' ' || file_uuid || ' ' || identity_value, ',') "
                     "FROM identity_bindings WHERE identity_type = 'trace'"),
              fmt::format("{} {} 1", seed, kFile));
}

TEST_F(TmdbFaceAgent, SameNamedSeedsKeepTheirIdsApart) {
    const std::int32_t first = add_seed("Same Name", kA);
    // Same name but a perpendicular embedding, so a lookup by name anywhere between match and
    // binding would give both traces the same id.
    const std::int32_t second = add_seed("Same Name", kB);
    add_faces(1, {0, 1, 2, 3}, kA);
    add_faces(2, {10, 11, 12, 13}, kB);
    EXPECT_EQ(face_agent::match_faces_against_tmdb(*store_, kFile), 2u);
    EXPECT_EQ(identities_of(1), std::to_string(first));
    EXPECT_EQ(identities_of(2), std::to_string(second));
}

TEST_F(TmdbFaceAgent, NoSeedsOrNoDetectionsReturnZeroWithTheirLine) {
    // One capture spans both calls, so the expected list holds the lines of the first run followed
    // by those of the second.
    LogCapture log;
    EXPECT_EQ(face_agent::match_faces_against_tmdb(*store_, kFile), 0u);
    add_seed("Actor", kA);
    // The rows exist but have no embedding, and the agent reports them as no detections at all.
    add_faces(1, {0, 1, 2, 3}, std::nullopt);
    EXPECT_EQ(face_agent::match_faces_against_tmdb(*store_, kFile), 0u);
    EXPECT_EQ(lines(log, "[TKG-"), (std::vector<std::string>{
                                       "[TKG-MATCH] No TMDb identities with face embeddings",
                                       "[TKG-MATCH] 1 TMDb seeds loaded",
                                       fmt::format("[TKG-MATCH] No face detections for {}", kFile),
                                   }));
}

// Runs the collision check on its own, without matching, over rows whose identity is already set.
// Of two traces that carry one identity in the same frame, the one with fewer detections of that
// identity is unbound, and on a tie the lower trace id.
TEST_F(TmdbFaceAgent, CollisionsUnbindTheTraceWithFewerDetectionsOfTheIdentity) {
    struct Case {
        const char* what;
        // Takes the fixture by reference because the table's lambdas capture nothing. A TEST_F
        // body belongs to a derived class, which may not reach protected members through a plain
        // TmdbFaceAgent reference, so the helpers must be public.
        std::function<void(TmdbFaceAgent&)> arrange;
        // Counts colliding pairs, not unbound traces: trace 7 collides with 9 and with 12 and
        // gives 2.
        std::uint64_t resolved;
        std::vector<std::string> identities;  // of traces 1, 2, 7, 9, 12
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"equal counts: the lower trace id loses",
         [](TmdbFaceAgent& t) {
             t.add_faces(1, {0, 1}, std::nullopt, 5);
             t.add_faces(2, {0, 2}, std::nullopt, 5);
         },
         1,
         {"NULL", "5", "", "", ""},
         {"[TKG-QC] Collision identity=5: trace 1 vs trace 2 (1 overlap frames). Unbound trace 1 (2 detections)"}},
        {"trace 7 against 9 and 12, fewer than both: unbound once per pair",
         [](TmdbFaceAgent& t) {
             // Trace 7 shares frame 0 with trace 9 and frame 1 with trace 12. The first pair
             // already unbinds it, so the second reports 0 detections. Pairs come in numeric
             // order; as text, 12 would precede 9.
             t.add_faces(7, {0, 1}, std::nullopt, 5);
             t.add_faces(9, {0, 5, 6}, std::nullopt, 5);
             t.add_faces(12, {1, 7, 8}, std::nullopt, 5);
         },
         2,
         {"", "", "NULL", "5", "5"},
         {"[TKG-QC] Collision identity=5: trace 7 vs trace 9 (1 overlap frames). Unbound trace 7 (2 detections)",
          "[TKG-QC] Collision identity=5: trace 7 vs trace 12 (1 overlap frames). Unbound trace 7 (0 detections)"}},
        {"the loser keeps its binding to another identity",
         [](TmdbFaceAgent& t) {
             t.add_faces(1, {0}, std::nullopt, 5);
             // This detection carries identity 6, so it neither counts towards the collision over
             // 5 nor is cleared by it.
             t.add_faces(1, {9}, std::nullopt, 6);
             t.add_faces(2, {0, 3, 4}, std::nullopt, 5);
         },
         1,
         {"6,NULL", "5", "", "", ""},
         {"[TKG-QC] Collision identity=5: trace 1 vs trace 2 (1 overlap frames). Unbound trace 1 (1 detections)"}},
        {"different identities in one frame are no collision",
         [](TmdbFaceAgent& t) {
             t.add_faces(1, {0}, std::nullopt, 5);
             t.add_faces(2, {0}, std::nullopt, 6);
         },
         0,
         {"5", "6", "", "", ""},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one schema, so the rows of the previous case must go before the next is
        // arranged.
        sql("DELETE FROM face_detections");
        c.arrange(*this);
        LogCapture log;
        EXPECT_EQ(face_agent::quality_check_temporal_collisions(pool(), kFile), c.resolved);
        std::vector<std::string> identities;
        // The order must stay that of the expected identities list in Case.
        for (std::int32_t trace : {1, 2, 7, 9, 12}) {
            const std::string v = identities_of(trace);
            // A trace without rows and a trace whose rows are all unbound can both read "NULL"
            // here. Counting the rows separates them: "" means the case has no such trace.
            identities.push_back(v == "NULL" && scalar(fmt::format("SELECT count(*) FROM face_detections WHERE "
                                                                    "trace_id = {}",
                                                                    trace)) == "0"
                                     ? ""
                                     : v);
        }
        EXPECT_EQ(identities, c.identities);
        std::vector<std::string> warnings;
        for (const auto& e : log.entries()) {
            // Only warnings are compared, so messages at other levels do not affect the table.
            if (e.level == spdlog::level::warn) warnings.push_back(e.message);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
