// The two identity text searches against the local PostgreSQL, served by the in-process test
// server.
// test-labels: identity
#include "api/routes/identity_api.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/sql.hpp"
#include "support/api_routes_fixture.hpp"

namespace db = quorvane::core::db;
namespace ia = quorvane::api::routes::identity_api;
using nlohmann::ordered_json;
using quorvane::testing::ApiRoutesFixture;
using quorvane::testing::HttpReply;
using quorvane::testing::keys_of;
using ::testing::StartsWith;

namespace {

// Undashed lowercase ids as stored in file_uuid. Both videos reuse the same frames and trace
// numbers in the tests, so a query that forgets to compare the video returns too many rows.
constexpr const char* kVideoA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kVideoB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The query is wrapped in `%` for a match anywhere in the text, and `%`, `_` and the backslash get
// a backslash in front: `50%` becomes `%50\%%`. The literals below show every backslash doubled
// because of C++. An empty query becomes `%%`, which matches any text that is not NULL, and bytes
// outside ASCII pass through unchanged.
TEST(LikePattern, EscapesEveryPatternCharacter) {
    struct Case {
        std::string q, pattern;
    };
    const Case kCases[] = {
        {"", "%%"},
        {"hello", "%hello%"},
        {"50%", "%50\\%%"},
        {"%%", "%\\%\\%%"},
        {"a_b", "%a\\_b%"},
        {"back\\slash", "%back\\\\slash%"},
        {"\\%_", "%\\\\\\%\\_%"},
        {"\xE4\xBD\xA0%", "%\xE4\xBD\xA0\\%%"},
    };
    for (const auto& c : kCases) EXPECT_EQ(ia::like_pattern(c.q), c.pattern) << c.q;
}

// Without a limit 50 is used, and larger values are cut to 100. A negative one is smaller than 100
// and passes through as it is; an unsigned comparison would read -1 as a huge number and turn it
// into 100.
TEST(SearchLimit, SmallerOfLimitAndHundredByASignedComparison) {
    struct Case {
        std::optional<std::int64_t> limit;
        std::int64_t used;
    };
    const Case kCases[] = {
        {std::nullopt, 50},
        {0, 0},
        {7, 7},
        {100, 100},
        {101, 100},
        {std::numeric_limits<std::int64_t>::max(), 100},
        {-1, -1},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
    };
    // 999 just labels the absent limit in a failure message.
    for (const auto& c : kCases) EXPECT_EQ(ia::search_limit(c.limit), c.used) << c.limit.value_or(999);
}

// Inserts rows straight into the tables the two searches read and checks the reply envelope they
// share. NameSearch builds on it with a fixed set of rows.
class TextSearch : public ApiRoutesFixture {
protected:

    // A chunk carries its span twice, in frames and in seconds, because the text search places
    // faces by frame and the name search by time. Without fps the column is NULL, and the name
    // search then counts 25 frames per second.
    void add_chunk(const std::string& video, const std::string& chunk_id, std::int64_t start_frame,
                   std::int64_t end_frame, double start, double end, const std::optional<std::string>& text,
                   std::optional<double> fps = std::nullopt) const {
        // The columns have fps before the text while the parameters of the function have it last,
        // so the values are added in the order of the statement.
        run("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_frame, end_frame, start_time, end_time, fps, "
            "text_content, content) VALUES ($1, $2, 'sentence', $3, $4, $5, $6, $7, $8, '{}')",
            db::Params().add(video).add(chunk_id).add(start_frame).add(end_frame).add(start).add(end).add(fps)
                .add(text));
    }

    // Passing std::nullopt as the source stores NULL, which differs from leaving the argument out:
    // that stores "tmdb".
    std::int32_t add_identity(const std::string& name, const std::optional<std::string>& source = "tmdb",
                              std::optional<std::int32_t> tmdb_id = std::nullopt) const {
        return db::row::int32(run("INSERT INTO identities (name, source, tmdb_id) VALUES ($1, $2, $3) RETURNING id",
                                  db::Params().add(name).add(source).add(tmdb_id))[0],
                              "id");
    }

    // Identity and trace are independent: a face may have either, both or neither. The text search
    // reads the identity on the face itself, while the name search reaches the face through its
    // trace.
    void add_face(const std::string& video, std::int32_t frame, std::optional<std::int32_t> identity,
                  std::optional<std::int32_t> trace) const {
        run("INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, identity_id, trace_id) "
            "VALUES ($1, $2, $3, 0.9, $4, $5)",
            db::Params().add("f" + std::to_string(frame)).add(video).add(frame).add(identity).add(trace));
    }

    // A trace binding as the writers of face identities leave it: the video and the trace id.
    void bind_trace(std::int32_t identity, const std::string& video, const std::string& value) const {
        // The value is a text column, so a trace id is passed as a string. It has a meaning just
        // together with its video.
        run("INSERT INTO identity_bindings (identity_id, identity_type, identity_value, file_uuid) "
            "VALUES ($1, 'trace', $2, $3)",
            db::Params().add(identity).add(value).add(video));
    }

    HttpReply get(const std::string& target) const { return server_->request("GET", target); }
    // Checks on each good reply that the total equals the number of results, so the limit tests
    // can read the total alone. A wrong status is recorded and a null value returned, without
    // trying to parse the body.
    ordered_json get_json(const std::string& target) const {
        auto reply = get(target);
        EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
        if (reply.status != 200) return {};
        EXPECT_EQ(reply.header("content-type"), "application/json");
        auto body = ordered_json::parse(reply.body);
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"success", "total", "results"}));
        EXPECT_EQ(body["total"], body["results"].size());
        return body;
    }

    // Values are dumped as JSON, so strings keep their quotes; that is why the expected ids are
    // written as "\"fifty\"".
    static std::vector<std::string> column(const ordered_json& body, const char* key) {
        std::vector<std::string> out;
        for (const auto& hit : body["results"]) out.push_back(hit[key].is_null() ? "null" : hit[key].dump());
        return out;
    }
};

// The query text goes into the target as it is, so a caller has to percent-encode it first.
std::string text_search(const std::string& video, const std::string& encoded_q) {
    return "/api/v1/search/identity_text?uuid=" + video + "&q=" + encoded_q;
}

TEST_F(TextSearch, TextMatchTakesPatternCharactersLiterallyAndIgnoresCase) {
    // Start times rise in the order of insertion, so the expected lists below can be read from top
    // to bottom.
    add_chunk(kVideoA, "fifty", 0, 9, 1.0, 2.0, "Costs 50% more");
    add_chunk(kVideoA, "five-hundred", 10, 19, 2.0, 3.0, "500 units");
    add_chunk(kVideoA, "cat", 20, 29, 3.0, 4.0, "the CAT sat");
    add_chunk(kVideoA, "cut", 30, 39, 4.0, 5.0, "a cut here");
    add_chunk(kVideoA, "spaced", 40, 49, 5.0, 6.0, "Hello World");
    // A chunk with NULL text matches no pattern, not even the `%%` of an empty query.
    add_chunk(kVideoA, "silent", 50, 59, 6.0, 7.0, std::nullopt);
    add_chunk(kVideoA, "snake", 60, 69, 7.0, 8.0, "a snake_case name");
    add_chunk(kVideoA, "path", 70, 79, 8.0, 9.0, "C:\\temp");
    add_chunk(kVideoB, "other", 0, 9, 0.5, 1.0, "50% in another video");
    struct Case {
        std::string encoded_q;
        std::vector<std::string> chunks;
    };
    // `50%25` is the query `50%` and must miss "500 units", which an unescaped percent sign would
    // have matched. Likewise `c_t` would find both "CAT" and "cut" if the underscore were a
    // wildcard, while `e_c` finds the real underscore in "snake_case".
    const Case kCases[] = {
        {"50%25", {"\"fifty\""}},
        {"50", {"\"fifty\"", "\"five-hundred\""}},
        {"c_t", {}},  // an underscore is no wildcard
        {"e_c", {"\"snake\""}},
        {"%5C", {"\"path\""}},  // nor is a backslash an escape
        {"cat", {"\"cat\""}},
        {"HELLO+world", {"\"spaced\""}},  // '+' is a space
        {"hello%20world", {"\"spaced\""}},
        {"", {"\"fifty\"", "\"five-hundred\"", "\"cat\"", "\"cut\"", "\"spaced\"", "\"snake\"", "\"path\""}},
        // never the one without text
        {"nothing", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.encoded_q);
        auto body = get_json(text_search(kVideoA, c.encoded_q));
        EXPECT_EQ(body["success"], true);
        EXPECT_EQ(column(body, "chunk_id"), c.chunks);
    }
    // The video's UUID in upper case names the same rows.
    EXPECT_EQ(column(get_json(text_search("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "50%25")), "chunk_id"),
              (std::vector<std::string>{"\"fifty\""}));
}

TEST_F(TextSearch, AMatchingChunkGivesOneRowPerIdentifiedFaceOrOneRowOfNulls) {
    // Ann and Bob differ in their source: Bob's is NULL and must come back as null rather than
    // drop his row.
    const auto ann = add_identity("Ann", "tmdb");
    const auto bob = add_identity("Bob", std::nullopt);
    add_chunk(kVideoA, "seen", 100, 200, 4.0, 8.0, "we talk");
    add_chunk(kVideoA, "alone", 300, 400, 12.0, 16.0, "we talk again");
    add_face(kVideoA, 100, ann, 7);  // both ends of the span count
    add_face(kVideoA, 150, bob, std::nullopt);
    add_face(kVideoA, 200, ann, 8);
    add_face(kVideoA, 160, std::nullopt, 9);  // unassigned: no row
    add_face(kVideoA, 250, ann, 7);           // between the chunks
    add_face(kVideoB, 150, ann, 7);           // another video
    // The chunk "alone" has a face within its frames, but one without an identity. It still gives
    // the single row of nulls, and trace 9 does not appear in that row.
    add_face(kVideoA, 350, std::nullopt, 9);

    auto body = get_json(text_search(kVideoA, "TALK"));
    // Three identified faces in "seen" and one row of nulls for "alone" make four. The check is
    // fatal because the code below takes the first three rows and indexes the fourth.
    ASSERT_EQ(body["results"].size(), 4u);
    std::vector<std::string> rows;
    for (const auto& hit : body["results"]) {
        EXPECT_EQ(keys_of(hit), (std::vector<std::string>{"file_uuid", "chunk_id", "start_time", "end_time",
                                                          "text_content", "identity_id", "identity_name",
                                                          "identity_source", "trace_id"}));
        rows.push_back(hit.dump());
    }
    // Builds the expected row as text with the keys in the reply's order, so that whole rows can
    // be compared. A nullptr argument becomes a JSON null.
    const auto row = [&](const char* chunk, double start, double end, const char* text, ordered_json id,
                         ordered_json name, ordered_json source, ordered_json trace) {
        return ordered_json({{"file_uuid", kVideoA},
                             {"chunk_id", chunk},
                             {"start_time", start},
                             {"end_time", end},
                             {"text_content", text},
                             {"identity_id", id},
                             {"identity_name", name},
                             {"identity_source", source},
                             {"trace_id", trace}})
            .dump();
    };
    // The three rows of one chunk come in no defined order.
    std::vector<std::string> seen(rows.begin(), rows.begin() + 3);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(row("seen", 4.0, 8.0, "we talk", ann, "Ann", "tmdb", 7),
                                                       row("seen", 4.0, 8.0, "we talk", bob, "Bob", nullptr, nullptr),
                                                       row("seen", 4.0, 8.0, "we talk", ann, "Ann", "tmdb", 8)));
    // Its start of 12 s places this chunk after the rows of "seen", which start at 4 s, so its
    // position is certain even though theirs is not.
    EXPECT_EQ(rows[3], row("alone", 12.0, 16.0, "we talk again", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(TextSearch, LimitCountsRowsAndIsCappedAtAHundred) {
    // 120 matching chunks are more than the cap of 100, so the cap and not the data decides the
    // count. Chunk n runs from second n to n + 1 and has no fps, which the name search further
    // down relies on.
    run("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_frame, end_frame, start_time, end_time, "
        "text_content, content) SELECT $1, 'c' || n, 'sentence', n * 10, n * 10 + 9, n, n + 1, 'line ' || n, '{}' "
        "FROM generate_series(1, 120) AS n",
        db::Params().add(kVideoA));
    struct Case {
        std::string limit;  // the query's own text, "" for none
        unsigned status;
        std::size_t rows;
    };
    // A limit of 0 is an empty result and not an error. The -1 reaches the statement unchanged and
    // PostgreSQL refuses it, which gives a 500 without a body.
    const Case kCases[] = {
        {"", 200, 50}, {"&limit=0", 200, 0}, {"&limit=3", 200, 3}, {"&limit=500", 200, 100}, {"&limit=100", 200, 100},
        {"&limit=-1", 500, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.limit);
        const std::string target = text_search(kVideoA, "line") + c.limit;
        if (c.status == 200) {
            auto body = get_json(target);
            EXPECT_EQ(body["total"], c.rows);
            if (c.rows > 0) {
                EXPECT_EQ(body["results"][0]["chunk_id"], "c1");  // by start time
            }
        } else {
            // get_json would record a failure for a status other than 200, so the refused case
            // reads the raw reply.
            auto reply = get(target);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, "");
        }
    }
    // The same rule holds for the name search.
    const auto ann = add_identity("Ann");
    // The faces added next carry no identity, so this binding is what connects them to Ann.
    bind_trace(ann, kVideoA, "5");
    // At 25 frames per second, frame 25 * i + 10 lies at i + 0.4 s, inside chunk i and no other.
    // Frame 10 comes before the first chunk, so 119 hits remain, still above the cap of 100.
    for (int frame = 0; frame < 120; ++frame) add_face(kVideoA, frame * 25 + 10, std::nullopt, 5);
    EXPECT_EQ(get_json("/api/v1/identities/search?q=ann")["total"], 50);
    EXPECT_EQ(get_json("/api/v1/identities/search?q=ann&limit=500")["total"], 100);
    EXPECT_EQ(get_json("/api/v1/identities/search?q=ann&limit=0")["total"], 0);
    auto refused = get("/api/v1/identities/search?q=ann&limit=-1");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "");
}

TEST_F(TextSearch, MalformedQueriesAreRefusedBeforeTheStatement) {
    // The text search requires both uuid and q, the name search q alone. A repeated field or a
    // limit that is no integer is refused with 400, so it can't be confused with the 500 of a
    // failing statement.
    struct Case {
        std::string target, message;
    };
    const Case kCases[] = {
        {"/api/v1/search/identity_text?q=x", "Failed to deserialize query string: missing field `uuid`"},
        {"/api/v1/search/identity_text?uuid=" + std::string(kVideoA),
         "Failed to deserialize query string: missing field `q`"},
        {text_search(kVideoA, "x") + "&limit=ten", "Failed to deserialize query string: invalid value for field `limit`"},
        {text_search(kVideoA, "x") + "&q=y", "Failed to deserialize query string: duplicate field `q`"},
        {"/api/v1/identities/search?uuid=x", "Failed to deserialize query string: missing field `q`"},
        {"/api/v1/identities/search?q=a&limit=1.5",
         "Failed to deserialize query string: invalid value for field `limit`"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_THAT(reply.body, StartsWith(c.message));
    }
}

// Sets up names, trace bindings, chunks and faces in which most rows exist to be left out: a
// change to one of them can alter the expected hits of several cases.
class NameSearch : public TextSearch {
protected:
    // A skip or a fatal failure inside the base SetUp ends just that call, so it has to be checked
    // here before any row is written.
    void SetUp() override {
        TextSearch::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Annabel and "Zed Annex" both contain "ann". Carl does not, although he is bound to the
        // same trace of video A as Annabel.
        ann_ = add_identity("Annabel", "tmdb", 42);
        zed_ = add_identity("Zed Annex", std::nullopt);
        const auto carl = add_identity("Carl");
        bind_trace(ann_, kVideoA, "7");
        bind_trace(ann_, kVideoB, "3");
        bind_trace(zed_, kVideoB, "8");
        bind_trace(carl, kVideoA, "7");  // a name that does not match
        run("INSERT INTO identity_bindings (identity_id, identity_type, identity_value) VALUES ($1, 'speaker', '9')",
            db::Params().add(ann_));
        // Video A without a frame rate (25): frame 50 is at 2 s. Video B at 10 fps: frame 50 is at 5 s.
        add_chunk(kVideoA, "a-early", 0, 0, 0.0, 1.9, "before");
        // Frame 50 at 25 per second is exactly 2.0 s, this chunk's end, so the end of a span
        // counts; "a-early" stops at 1.9 and is missed.
        add_chunk(kVideoA, "a-at", 0, 0, 1.5, 2.0, "ends on the face");
        add_chunk(kVideoA, "a-wide", 0, 0, 0.5, 9.0, "wide");
        // Frame 50 at 10 per second is 5.0 s, exactly this chunk's start, so the start counts as
        // well.
        add_chunk(kVideoB, "b-at", 0, 0, 5.0, 6.0, "starts on the face", 10.0);
        add_chunk(kVideoB, "b-late", 0, 0, 5.5, 6.0, "after", 10.0);
        add_face(kVideoA, 50, std::nullopt, 7);  // the trace's faces need no identity of their own
        // The face names Zed as its identity, but he is bound to trace 8 in this video. If the
        // face's own identity counted, "Zed Annex b-at" would appear twice.
        add_face(kVideoB, 50, zed_, 7);          // trace 7 of another video is another trace
        add_face(kVideoB, 50, std::nullopt, 8);
        add_face(kVideoB, 60, std::nullopt, 9);  // a speaker binding does not count
        // At 5.5 s this face lies within "b-at" and on the start of "b-late", so one detection
        // gives two hits.
        add_face(kVideoB, 55, std::nullopt, 3);  // 5.5 s
        add_face(kVideoA, 50, std::nullopt, 3);  // trace 3 of video A is not Annabel's
    }

    // Shortens a hit to name and chunk and keeps the reply's order, so the tests check the sorting
    // as well.
    static std::vector<std::string> hits(const ordered_json& body) {
        std::vector<std::string> out;
        for (const auto& hit : body["results"]) {
            out.push_back(hit["name"].get<std::string>() + " " + hit["chunk_id"].get<std::string>());
        }
        return out;
    }

    // Zero until SetUp has run; the tests put these ids into expected rows and statements.
    std::int32_t ann_ = 0, zed_ = 0;
};

// Hits are ordered by name, and those of one person run by start time: Annabel's start at 0.5,
// 1.5, 5.0 and 5.5. Zed comes last although his chunk starts at 5.0.
TEST_F(NameSearch, DetectionsOfTheBoundTraceOfEachVideoPlacedInTheChunksThatSpanThem) {
    auto body = get_json("/api/v1/identities/search?q=ANN");
    EXPECT_EQ(hits(body), (std::vector<std::string>{"Annabel a-wide", "Annabel a-at", "Annabel b-at", "Annabel b-late",
                                                    "Zed Annex b-at"}));
    // Fatal, since the first and the fifth result are indexed below.
    ASSERT_EQ(body["results"].size(), 5u);
    EXPECT_EQ(body["results"][0].dump(), ordered_json({{"identity_id", ann_},
                                                       {"name", "Annabel"},
                                                       {"source", "tmdb"},
                                                       {"tmdb_id", 42},
                                                       {"file_uuid", kVideoA},
                                                       {"trace_id", 7},
                                                       {"chunk_id", "a-wide"},
                                                       {"start_time", 0.5},
                                                       {"text_content", "wide"}})
                                             .dump());
    for (const auto& hit : body["results"]) {
        if (hit["name"] == "Annabel") {
            // The same person has a different trace in each video, so the trace id must come from
            // the binding for the hit's own video.
            EXPECT_EQ(hit["trace_id"], hit["file_uuid"] == kVideoA ? 7 : 3) << hit.dump();
        }
    }
    EXPECT_TRUE(body["results"][4]["source"].is_null());
    EXPECT_TRUE(body["results"][4]["tmdb_id"].is_null());
    EXPECT_EQ(body["results"][4]["trace_id"], 8);

    struct Case {
        std::string query;
        std::vector<std::string> hits;
    };
    // The uuid narrows the hits to one video and may be in upper case. An empty q matches every
    // name and brings in Carl, who sorts before Zed although he was inserted after him. The query
    // `zed+ann` is "zed ann", which lies across the two words of "Zed Annex".
    const Case kCases[] = {
        {"q=ann&uuid=" + std::string(kVideoB), {"Annabel b-at", "Annabel b-late", "Zed Annex b-at"}},
        {"q=ann&uuid=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", {"Annabel b-at", "Annabel b-late", "Zed Annex b-at"}},
        {"q=ann&uuid=", {}},  // given but empty: no detection has an empty video
        {"q=zed+ann", {"Zed Annex b-at"}},
        {"q=%25", {}},
        {"q=a_n", {}},  // an underscore is no wildcard
        {"q=", {"Annabel a-wide", "Annabel a-at", "Annabel b-at", "Annabel b-late", "Carl a-wide", "Carl a-at",
                "Zed Annex b-at"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(hits(get_json("/api/v1/identities/search?" + c.query)), c.hits);
    }
}

// Each case damages one row that the search has to read, expects the request to fail as a whole,
// and then repairs the row.
TEST_F(NameSearch, StatementOrDecodingFailureIsABare500) {
    struct Case {
        const char* name;
        std::string setup, undo;
    };
    // "seven" cannot be read as a trace number, a rate of 0 gives frames no time, and the third
    // case removes a text that the result needs. The last repair writes "back" instead of the
    // original text, which is enough because just the status is compared afterwards.
    const Case kCases[] = {
        {"a trace binding that is not an integer",
         "INSERT INTO identity_bindings (identity_id, identity_type, identity_value, file_uuid) VALUES (" +
             std::to_string(ann_) + ", 'trace', 'seven', '" + kVideoA + "')",
         "DELETE FROM identity_bindings WHERE identity_value = 'seven'"},
        {"a chunk frame rate of 0", "UPDATE chunk SET fps = 0 WHERE chunk_id = 'b-late'",
         "UPDATE chunk SET fps = 10 WHERE chunk_id = 'b-late'"},
        {"a spanning chunk without text", "UPDATE chunk SET text_content = NULL WHERE chunk_id = 'a-at'",
         "UPDATE chunk SET text_content = 'back' WHERE chunk_id = 'a-at'"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        run(c.setup);
        // The empty query matches all the names, so the damaged row is reached whichever identity
        // or video it belongs to.
        auto reply = get("/api/v1/identities/search?q=");
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "");
        // With no body there is no content type either, unlike the file list, which sends its
        // errors as plain text.
        EXPECT_FALSE(reply.header("content-type").has_value());
        run(c.undo);
        // Success after the repair shows that the damaged row caused the failure and that a failed
        // statement does not spoil later requests.
        EXPECT_EQ(get("/api/v1/identities/search?q=").status, 200u);
    }
}

}  // namespace
