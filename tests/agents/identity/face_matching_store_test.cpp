// test-labels: agents
// Face matching against seed identities on a test schema of the real database: the queries, the
// rounds as the log tells them, the write phase and its failures.
#include "agents/identity/face_matching.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace agent = quorvane::agents::identity;
namespace db = quorvane::core::db;
using quorvane::testing::LogCapture;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kFile = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherFile = "fedcba9876543210fedcba9876543210";

// A unit vector in the plane of the first two axes, `degrees` away from (1,0,0,0), as the
// text of a real[] literal.
std::string at_angle(double degrees) {
    const double rad = degrees * kPi / 180.0;
    return fmt::format("{{{},{},0,0}}", static_cast<float>(std::cos(rad)),
                       static_cast<float>(std::sin(rad)));
}

struct Line {
    spdlog::level::level_enum level;
    std::string message;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << spdlog::level::to_string_view(line.level).data() << " " << line.message;
}

class FaceMatch : public quorvane::testing::StoreFixture {
protected:
    db::ConnectionPool& pool() { return store_->pool(); }

    // A seed identity (source 'tmdb' unless told otherwise) with a face embedding given as a
    // real[] literal ("{1,0,0,0}"), or none for nullptr. Returns its id.
    std::int32_t add_identity(const char* name, const char* embedding,
                              const char* source = "tmdb") {
        const auto text = [](const char* value) {
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
        const db::Params p = db::Params().add(text(name)).add(source).add(text(embedding));
        auto rows = db::exec(pool(),
                             "INSERT INTO identities (name, source, face_embedding) "
                             "VALUES ($1, $2, $3::real[]::vector) RETURNING id",
                             p);
        return rows.at(0)[0].as<std::int32_t>();
    }

    // One face detection; nullopt trace or embedding stores NULL.
    void add_face(const char* file, std::optional<std::int32_t> trace,
                  std::optional<std::string> embedding) {
        db::exec(pool(),
                 "INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, "
                 "embedding) VALUES ($1, 0, 0.9, $2, $3::real[])",
                 db::Params().add(file).add(trace).add(embedding));
    }

    // The identity ids of a trace's detections in the file, "NULL" for unassigned, one entry
    // per distinct value.
    std::vector<std::string> bound(const char* file, std::int32_t trace) {
        auto rows = db::exec(pool(),
                             "SELECT DISTINCT coalesce(identity_id::text, 'NULL') FROM "
                             "face_detections WHERE file_uuid = $1 AND trace_id = $2 ORDER BY 1",
                             db::Params().add(file).add(trace));
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r[0].c_str());
        return out;
    }

    static std::vector<Line> face_match_lines(const LogCapture& log) {
        std::vector<Line> out;
        for (const auto& e : log.entries()) {
            if (e.message.rfind("[FaceMatch]", 0) == 0) out.push_back({e.level, e.message});
        }
        return out;
    }
};

using spdlog::level::info;
using spdlog::level::warn;

}  // namespace

// Seed at 0°; trace 1 at 10° matches it in round 1. Five traces at 65° are too far from the
// seed but near trace 1 (round 2 adds 5, so round 3 runs); four at 120° are near those (round 3
// adds 4 and ends the matching), so the trace at 175°, near them, stays unmatched.
TEST_F(FaceMatch, RoundsGrowFromMatchedTracesUntilARoundAddsFewerThanFive) {
    const std::int32_t ann = add_identity("Ann", "{1,0,0,0}");
    add_identity("Auto", at_angle(175).c_str(), "auto");  // not a seed: wrong source
    add_identity("Nobody", nullptr);                      // not a seed: no embedding
    add_face(kFile, 1, at_angle(10));
    add_face(kFile, 1, at_angle(10.1));  // a near-duplicate of the first, thinned away
    for (int t = 2; t <= 6; ++t) add_face(kFile, t, at_angle(65));
    for (int t = 7; t <= 10; ++t) add_face(kFile, t, at_angle(120));
    add_face(kFile, 11, at_angle(175));
    add_face(kFile, std::nullopt, "{1,0,0,0}");  // no trace: ignored
    add_face(kFile, 12, std::nullopt);           // no embedding: ignored
    add_face(kOtherFile, 1, "{1,0,0,0}");        // another file: ignored

    LogCapture log;
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 10u);

    const std::vector<Line> expected = {
        {info, "[FaceMatch] Loaded 1 TMDb seed identities"},
        {info, "[FaceMatch] Loaded 11 traces with 12 faces"},
        {info, "[FaceMatch] Round 1: 1 matched (9%)"},
        {info, "[FaceMatch] Round 2: +5 matched (total 6, 54%)"},
        {info, "[FaceMatch] Round 3: +4 matched (total 10, 90%)"},
        {info, "[FaceMatch] Done: 10/11 traces matched (90%)"},
    };
    EXPECT_EQ(face_match_lines(log), expected);
    for (int t = 1; t <= 10; ++t) {
        EXPECT_EQ(bound(kFile, t), std::vector<std::string>{std::to_string(ann)}) << "trace " << t;
    }
    EXPECT_EQ(bound(kFile, 11), std::vector<std::string>{"NULL"});
    EXPECT_EQ(bound(kFile, 12), std::vector<std::string>{"NULL"});
    EXPECT_EQ(bound(kOtherFile, 1), std::vector<std::string>{"NULL"});
    EXPECT_EQ(scalar("SELECT count(*) FROM face_detections WHERE trace_id IS NULL AND "
                     "identity_id IS NOT NULL"),
              "0");
}

// Similarity exactly 0.5 with the seed matches; just below it does not (and the two traces
// point away from each other, so round 2 cannot join them).
TEST_F(FaceMatch, ExactlyHalfSimilarityMatchesAndJustBelowDoesNot) {
    const std::int32_t ann = add_identity("Ann", "{1,0,0,0}");
    add_face(kFile, 1, "{1,1,1,1}");
    add_face(kFile, 2, "{1,-1,-1,-1.0001}");
    LogCapture log;
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 1u);
    EXPECT_EQ(bound(kFile, 1), std::vector<std::string>{std::to_string(ann)});
    EXPECT_EQ(bound(kFile, 2), std::vector<std::string>{"NULL"});
    EXPECT_EQ(log.count_starting_with("[FaceMatch] Round 1: 1 matched (50%)"), 1);
    EXPECT_EQ(log.count_starting_with("[FaceMatch] Round 2: +0 matched (total 1, 50%)"), 1);
    EXPECT_EQ(log.count_starting_with("[FaceMatch] Round 3"), 0);
}

// Without seeds the detections are never read: the dropped table would fail that query.
TEST_F(FaceMatch, NoSeedsWarnsAndReturnsZeroWithoutReadingDetections) {
    add_identity("Auto", "{1,0,0,0}", "auto");
    add_identity("Bare", nullptr);
    sql("DROP TABLE face_detections");
    LogCapture log;
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 0u);
    EXPECT_EQ(face_match_lines(log),
              (std::vector<Line>{{warn, "[FaceMatch] No TMDb identities with face embeddings"}}));
}

TEST_F(FaceMatch, NoDetectionsWithEmbeddingsWarnsAndWritesNothing) {
    add_identity("Ann", "{1,0,0,0}");
    add_face(kFile, 1, std::nullopt);
    add_face(kOtherFile, 1, "{1,0,0,0}");
    LogCapture log;
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 0u);
    EXPECT_EQ(face_match_lines(log),
              (std::vector<Line>{{info, "[FaceMatch] Loaded 1 TMDb seed identities"},
                                 {warn, "[FaceMatch] No face detections with embeddings"}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM face_detections WHERE identity_id IS NOT NULL"), "0");
}

// Two seeds named Ann: a match is by name, so every Ann trace is bound to the one row the
// name lookup finds first.
TEST_F(FaceMatch, SameNamedSeedsBindToOneRowOfThatName) {
    const std::int32_t ann1 = add_identity("Ann", "{1,0,0,0}");
    const std::int32_t ann2 = add_identity("Ann", "{0,1,0,0}");
    add_face(kFile, 1, "{1,0,0,0}");
    add_face(kFile, 2, "{0,1,0,0}");
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 2u);
    const auto first = bound(kFile, 1);
    EXPECT_EQ(bound(kFile, 2), first);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0] == std::to_string(ann1) || first[0] == std::to_string(ann2)) << first[0];
}

// The phases one by one, so the seed can change between the rounds and the write phase.
TEST_F(FaceMatch, SeedRenamedOrDeletedBeforeTheWritePhaseIsSkipped) {
    add_identity("Ann", "{1,0,0,0}");
    const std::int32_t bob = add_identity("Bob", "{0,1,0,0}");
    add_identity("Cid", "{0,0,1,0}");
    add_face(kFile, 1, "{1,0,0,0}");
    add_face(kFile, 2, "{0,1,0,0}");
    add_face(kFile, 3, "{0,0,1,0}");

    const auto seeds = agent::load_seeds(pool());
    auto loaded = agent::load_traces(pool(), kFile);
    agent::prepare_traces(loaded.traces, agent::SortDirection::Descending);
    auto matches = agent::match_against_seeds<std::string>(loaded.traces, seeds, &agent::seed_name);
    ASSERT_EQ(matches.size(), 3u);

    sql("UPDATE identities SET name = 'Ann B.' WHERE name = 'Ann'");
    sql("DELETE FROM identities WHERE name = 'Cid'");
    EXPECT_EQ(agent::write_name_bindings(pool(), kFile, matches), 1u);
    EXPECT_EQ(bound(kFile, 1), std::vector<std::string>{"NULL"});
    EXPECT_EQ(bound(kFile, 2), std::vector<std::string>{std::to_string(bob)});
    EXPECT_EQ(bound(kFile, 3), std::vector<std::string>{"NULL"});
}

// A trigger refuses updates of trace 2: that update is logged with the trace and the error and
// not counted, and traces 1 and 3 are still bound.
TEST_F(FaceMatch, AFailedBindingUpdateIsLoggedAndNotCounted) {
    const std::int32_t ann = add_identity("Ann", "{1,0,0,0}");
    for (int t = 1; t <= 3; ++t) add_face(kFile, t, "{1,0,0,0}");
    sql("CREATE FUNCTION refuse_trace_2() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.trace_id = 2 THEN RAISE EXCEPTION 'trace 2 is locked'; END IF; RETURN NEW; END $$");
    sql("CREATE TRIGGER refuse_trace_2 BEFORE UPDATE ON face_detections FOR EACH ROW "
        "EXECUTE FUNCTION refuse_trace_2()");

    LogCapture log;
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 2u);
    EXPECT_EQ(bound(kFile, 1), std::vector<std::string>{std::to_string(ann)});
    EXPECT_EQ(bound(kFile, 2), std::vector<std::string>{"NULL"});
    EXPECT_EQ(bound(kFile, 3), std::vector<std::string>{std::to_string(ann)});

    std::vector<Line> warnings;
    for (const Line& line : face_match_lines(log)) {
        if (line.level == warn) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message.rfind("[FaceMatch] Failed to bind trace 2: ", 0), 0u)
        << warnings[0].message;
    EXPECT_NE(warnings[0].message.find("trace 2 is locked"), std::string::npos)
        << warnings[0].message;
    EXPECT_EQ(log.count_starting_with("[FaceMatch] Done: 3/3 traces matched (100%)"), 1);
}

// Rows no writer should produce, but that must not bring the run down.
TEST_F(FaceMatch, EmptyEmbeddingsAndNaNComponentsDoNotCrash) {
    const std::int32_t ann = add_identity("Ann", "{1,0,0,0}");
    add_face(kFile, 1, "{}");
    add_face(kFile, 1, "{NaN,1,0,0}");
    add_face(kFile, 1, "{1,0,0,0}");
    add_face(kFile, 2, "{}");
    add_face(kFile, 3, "{}");
    add_face(kFile, 3, "{0.9,0.1,0,0}");
    LogCapture log;
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 2u);
    EXPECT_EQ(log.count_starting_with("[FaceMatch] Loaded 3 traces with 6 faces"), 1);
    EXPECT_EQ(bound(kFile, 1), std::vector<std::string>{std::to_string(ann)});
    EXPECT_EQ(bound(kFile, 2), std::vector<std::string>{"NULL"});
    EXPECT_EQ(bound(kFile, 3), std::vector<std::string>{std::to_string(ann)});
}

// A query that fails or a row that does not decode ends the run with the database's error,
// and the run logs nothing of it.
TEST_F(FaceMatch, QueryAndDecodingFailuresEndTheRunWithTheError) {
    add_identity("Ann", "{1,0,0,0}");
    add_face(kFile, 1, "{1,0,0,0}");
    struct Case {
        const char* name;
        const char* setup;
        const char* undo;
        const char* error;  // a substring of the error text
    };
    const Case cases[] = {
        {"a NULL element in a detection embedding",
         "INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, embedding) "
         "VALUES ('0123456789abcdef0123456789abcdef', 0, 0.9, 2, '{1,NULL,0,0}')",
         "DELETE FROM face_detections WHERE trace_id = 2", "NULL array element"},
        {"a seed with a NULL name",
         "INSERT INTO identities (name, source, face_embedding) VALUES (NULL, 'tmdb', '[1,0,0,0]')",
         "DELETE FROM identities WHERE name IS NULL", "name"},
        {"the detections table is missing", "ALTER TABLE face_detections RENAME TO fd_away",
         "ALTER TABLE fd_away RENAME TO face_detections", "face_detections"},
        {"the identities table is missing", "ALTER TABLE identities RENAME TO id_away",
         "ALTER TABLE id_away RENAME TO identities", "identities"},
    };
    for (const Case& c : cases) {
        sql(c.setup);
        LogCapture log;
        try {
            agent::match_faces_iterative(pool(), kFile);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const db::DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.name << ": " << e.what();
        }
        EXPECT_EQ(log.count_starting_with("[FaceMatch] Done"), 0) << c.name;
        sql(c.undo);
    }
    // After every undo the run works again.
    EXPECT_EQ(agent::match_faces_iterative(pool(), kFile), 1u);
}

TEST_F(FaceMatch, AFailingNameLookupEndsTheWritePhase) {
    add_identity("Ann", "{1,0,0,0}");
    add_face(kFile, 1, "{1,0,0,0}");
    sql("DROP TABLE identities");
    EXPECT_THROW(agent::write_name_bindings(pool(), kFile, {{1, "Ann"}}), db::DatabaseError);
}
