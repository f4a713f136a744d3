// test-labels: media
#include "agents/traces/trace_lists.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/readers.hpp"
#include "support/api_routes_fixture.hpp"

namespace traces = quorvane::agents::traces;
using nlohmann::json;
using quorvane::testing::ApiRoutesFixture;
using quorvane::testing::HttpReply;

namespace {

// Builds a detection in memory for the tests that call build_face_items directly, without a
// database. Box values are optional because a stored detection may lack them.
traces::FaceRow face_row(std::int32_t id, std::int32_t frame, std::optional<std::int32_t> x,
                         std::optional<std::int32_t> y, std::optional<std::int32_t> width,
                         std::optional<std::int32_t> height, float confidence) {
    traces::FaceRow r;
    r.id = id;
    r.frame_number = frame;
    r.x = x;
    r.y = y;
    r.width = width;
    r.height = height;
    r.confidence = confidence;
    return r;
}

// The limits of the 64-bit page and offset and of the 32-bit frame numbers and coordinates, used
// to drive the arithmetic to its edges.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

// Feeds JSON bodies through the request reader into normalize, so absent and null fields are
// covered along with the clamping.
TEST(TraceList, NormalisesTheRequest) {
    struct Case {
        const char* body;
        std::int64_t page, page_size, limit;
        // No value means that the offset does not fit in 64 bits, which is different from offset
        // 0.
        std::optional<std::int64_t> offset;
        std::int64_t min_faces;
    };
    // page is raised to at least 1 and page_size held to 1..500, while limit and min_faces pass
    // through unchanged. An explicit limit replaces only the row count: page 3 of 50 with limit 10
    // still starts at (3 - 1) x 50 = 100. The last page of 500 that fits is 18446744073709552,
    // with offset 9223372036854775500; one page further would exceed the 64-bit maximum.
    const Case kCases[] = {
        {"{}", 1, 50, 50, 0, 1},
        {R"({"page_size":0})", 1, 1, 1, 0, 1},
        {R"({"page_size":800})", 1, 500, 500, 0, 1},
        {R"({"page":0})", 1, 50, 50, 0, 1},
        {R"({"page":-3,"min_faces":-2})", 1, 50, 50, 0, -2},
        {R"({"limit":10,"page":3,"page_size":50})", 3, 50, 10, 100, 1},
        {R"({"limit":0})", 1, 50, 0, 0, 1},
        {R"({"limit":-5})", 1, 50, -5, 0, 1},  // reaches the database, which refuses it
        {R"({"page":null,"page_size":null,"limit":null})", 1, 50, 50, 0, 1},
        // (page - 1) x page_size beyond 64 bits: a page past every trace, never a wrapped offset.
        {R"({"page":9223372036854775807,"page_size":500})", kMax64, 500, 500, std::nullopt, 1},
        {R"({"page":18446744073709553,"page_size":500})", 18446744073709553, 500, 500, std::nullopt, 1},
        {R"({"page":18446744073709552,"page_size":500})", 18446744073709552, 500, 500, 9223372036854775500, 1},
        {R"({"page":9223372036854775807,"page_size":1})", kMax64, 1, 1, kMax64 - 1, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto p = traces::normalize(quorvane::core::json::from_string<traces::TracesRequest>(c.body));
        EXPECT_EQ(p.page, c.page);
        EXPECT_EQ(p.page_size, c.page_size);
        EXPECT_EQ(p.limit, c.limit);
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_EQ(p.min_faces, c.min_faces);
        // No case sets the confidence range or the sorting, so these are the defaults in each of
        // them.
        EXPECT_EQ(p.min_confidence, 0.0);
        EXPECT_EQ(p.max_confidence, 1.0);
        EXPECT_EQ(p.order_clause, "first_frame ASC");
    }
}

TEST(TraceList, SortByPicksOneOfThreeFixedClauses) {
    struct Case {
        std::optional<std::string> sort_by;
        const char* clause;
    };
    // Names match exactly, so another case or a trailing space falls back to first_frame ASC. The
    // clause is SQL text, and since it is picked from fixed strings, nothing of the request gets
    // into it.
    const Case kCases[] = {
        {"face_count", "face_count DESC"},
        {"duration", "(MAX(frame_number) - MIN(frame_number)) DESC"},
        {"first_appearance", "first_frame ASC"},
        {std::nullopt, "first_frame ASC"},
        {"Duration", "first_frame ASC"},
        {"count", "first_frame ASC"},
        {"duration ", "first_frame ASC"},
        {"trace_id; DROP TABLE videos", "first_frame ASC"},
    };
    for (const auto& c : kCases) EXPECT_EQ(traces::order_clause(c.sort_by), c.clause) << c.sort_by.value_or("(absent)");
}

// Unlike the trace list, page_size here affects only the offset: the limit stays 200 unless limit
// itself is given.
TEST(TraceFaces, NormalisesTheQuery) {
    struct Case {
        const char* query;
        std::int64_t limit;
        std::optional<std::int64_t> offset;
    };
    // page_size is held to 1..1000, so page 3 of 5000 starts at (3 - 1) x 1000 = 2000. limit is
    // capped at 1000 but not raised, and a negative limit or offset is passed on as it is.
    const Case kCases[] = {
        {"", 200, 0},
        {"page=2&page_size=50", 200, 50},
        {"page=1&offset=30", 200, 0},  // offset ignored once page or page_size is given
        {"page_size=10&offset=30", 200, 0},
        {"offset=30", 200, 30},
        {"offset=-1", 200, -1},
        {"page=0&page_size=0", 200, 0},
        {"page=-2", 200, 0},
        {"page=3&page_size=5000", 200, 2000},
        {"limit=5000", 1000, 0},
        {"limit=-1", -1, 0},
        {"page=9223372036854775807&page_size=1000", 200, std::nullopt},
        {"page=9223372036854775807&page_size=1", 200, kMax64 - 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto p = traces::normalize(quorvane::api::http::read_query_string<traces::TraceFacesQuery>(c.query));
        EXPECT_EQ(p.limit, c.limit);
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_FALSE(p.interpolate);
    }
    // The table leaves interpolate out and expects false; this covers the one value that turns it
    // on.
    EXPECT_TRUE(traces::normalize(quorvane::api::http::read_query_string<traces::TraceFacesQuery>("interpolate=true")).interpolate);
}

// lerp_i32 yields a + (b - a) x t, rounded to a whole number and held within 32 bits. A missing
// end gives a missing result.
TEST(TraceFaces, LerpRoundsHalvesAwayFromZeroAndSaturates) {
    struct Case {
        std::optional<std::int32_t> a, b;
        double t;
        std::optional<std::int32_t> expected;
    };
    // Halves move away from zero: 50.5 becomes 51, 49.5 becomes 50 and -50.5 becomes -51. From
    // kMin32 to kMax32 the difference is 4294967295, too large for 32 bits, so it has to be
    // computed in a wider type. With t = 2 the result lies outside the range and stops at the
    // limit.
    const Case kCases[] = {
        {50, 51, 0.5, 51},
        {50, 49, 0.5, 50},
        {-50, -51, 0.5, -51},
        {100, 130, 1.0 / 3.0, 110},
        {100, 130, 2.0 / 3.0, 120},
        {kMin32, kMax32, 1.0, kMax32},  // the difference does not overflow
        {kMax32, kMin32, 1.0, kMin32},
        {0, kMax32, 2.0, kMax32},
        {0, kMin32, 2.0, kMin32},
        {std::nullopt, 5, 0.5, std::nullopt},
        {5, std::nullopt, 0.5, std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(traces::lerp_i32(c.a, c.b, c.t), c.expected);
}

TEST(TraceFaces, FrameTimesRoundToATenth) {
    EXPECT_EQ(traces::frame_time(45, 30.0), 1.5);
    // 44 / 30 is 1.466..., so frames 44 and 45 show the same time.
    EXPECT_EQ(traces::frame_time(44, 30.0), 1.5);
    EXPECT_EQ(traces::frame_time(1, 24.0), 0.0);
    EXPECT_EQ(traces::frame_time(100, 24.0), 4.2);
    // A zero rate yields a value that is not finite instead of an exception, so callers must
    // expect one.
    EXPECT_FALSE(std::isfinite(traces::frame_time(5, 0.0)));
}

TEST(TraceFaces, InterpolatesBetweenNeighbours) {
    // The gap from 10 to 13 leaves frames 11 and 12 to fill. The second row has no width, and the
    // third repeats frame 13 with quite different values, which must not leak into the filled
    // ones.
    const std::vector<traces::FaceRow> rows = {
        face_row(7, 10, 100, 10, 40, 50, 0.9f),
        face_row(8, 13, 130, 13, std::nullopt, 53, 0.8f),
        face_row(9, 13, 1, 1, 1, 1, 0.7f),
    };
    auto items = traces::build_face_items(rows, 30.0, true);
    ASSERT_EQ(items.size(), 5u);  // 10, 11, 12, 13, 13 (nothing between equal frames)
    const std::int32_t frames[] = {10, 11, 12, 13, 13};
    const bool filled[] = {false, true, true, false, false};
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].start_frame, frames[i]);
        EXPECT_EQ(items[i].interpolated, filled[i]);
    }
    EXPECT_EQ(items[0].id, 7);
    // The stored float is widened, not rounded: 0.9f becomes 0.8999999761581421 as a double, so
    // comparing with 0.9 would fail.
    EXPECT_EQ(items[0].confidence, static_cast<double>(0.9f));
    // Filled entries belong to no stored row, so they carry id 0 and confidence 0 besides the
    // interpolated flag.
    EXPECT_EQ(items[1].id, 0);
    EXPECT_EQ(items[1].confidence, 0.0);
    // Frame 11 is a third of the way from 10 to 13: x is 100 + 30 / 3 = 110 and y is 10 + 1 = 11.
    // Frame 12, at two thirds, has x 120 and height 52.
    EXPECT_EQ(items[1].x, 110);
    EXPECT_EQ(items[2].x, 120);
    EXPECT_EQ(items[1].y, 11);
    EXPECT_EQ(items[1].width, std::nullopt);  // a neighbour without a width
    EXPECT_EQ(items[2].height, 52);
    EXPECT_EQ(items[1].start_time, 0.4);  // 11 / 30 = 0.366...

    auto plain = traces::build_face_items(rows, 30.0, false);
    ASSERT_EQ(plain.size(), 3u);
    for (const auto& item : plain) EXPECT_FALSE(item.interpolated);
}

TEST(TraceFaces, FillingStopsAtTheCapButStoredRowsStay) {
    // The gap spans more than two billion frames, so filling it completely would exhaust memory. A
    // third row follows, to show that stored rows are still added after the cap is reached.
    const std::vector<traces::FaceRow> rows = {
        face_row(1, 0, 0, 0, 10, 10, 0.5f),
        face_row(2, kMax32, 100, 0, 10, 10, 0.5f),
        face_row(3, kMax32, 100, 0, 10, 10, 0.5f),
    };
    auto items = traces::build_face_items(rows, 25.0, true);
    ASSERT_EQ(items.size(), traces::kMaxInterpolatedEntries + 3);
    EXPECT_EQ(items.front().id, 1);
    // Row 1 is at index 0 with frame 0 and filling starts at frame 1, so up to the cap the index
    // equals the frame number.
    EXPECT_EQ(items[traces::kMaxInterpolatedEntries].start_frame, static_cast<std::int32_t>(traces::kMaxInterpolatedEntries));
    EXPECT_EQ(items[items.size() - 2].id, 2);
    EXPECT_EQ(items.back().id, 3);
    EXPECT_EQ(items.back().start_frame, kMax32);
}

// Sends real requests to the server over rows inserted into the test schema. list and faces check
// the status, keep the raw reply in last_ and return the parsed body.
class TraceRoutes : public ApiRoutesFixture {
protected:

    // fps_sql is pasted in as an SQL expression, so a test can store NULL or 'NaN' as well as a
    // number.
    void add_video(const std::string& uuid, const std::string& fps_sql) {
        schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration, fps) VALUES ('" + uuid +
                      "', '/v/" + uuid + ".mp4', '" + uuid + ".mp4', 10, " + fps_sql + ")");
    }
    // Adds one detection and returns its id.
    int add_face(const std::string& uuid, const char* trace, int frame, const char* confidence,
                 const char* x = "NULL", const char* width = "10") {
        // trace, confidence, x and width are SQL text too, so "NULL" gives a missing value. y is
        // fixed at 5 and height at 20, which the expected bodies below rely on.
        return std::stoi(scalar("INSERT INTO face_detections (file_uuid, trace_id, frame_number, confidence, x, y, width, height) "
                                "VALUES ('" + uuid + "', " + trace + ", " + std::to_string(frame) + ", " + confidence +
                                ", " + x + ", 5, " + width + ", 20) RETURNING id"));
    }

    json list(const std::string& uuid, const std::string& body, unsigned expected = 200) {
        auto reply = server_->request("POST", "/api/v1/file/" + uuid + "/face_trace/sortby",
                                      {{"Content-Type", "application/json"}}, body);
        // A wrong status does not stop the test. The reply is stored either way, and any reply
        // other than 200 returns a null JSON value.
        EXPECT_EQ(reply.status, expected) << body << ": " << reply.body;
        last_ = reply;
        return reply.status == 200 ? json::parse(reply.body) : json();
    }
    // The trace id and the query come as one string, so tests can send malformed ids and queries
    // unchanged.
    json faces(const std::string& uuid, const std::string& trace_and_query, unsigned expected = 200) {
        auto reply = server_->request("GET", "/api/v1/file/" + uuid + "/trace/" + trace_and_query);
        // Only the start of the body goes into the failure message, since a reply with filled
        // frames can be very long.
        EXPECT_EQ(reply.status, expected) << trace_and_query << ": " << reply.body.substr(0, 200);
        last_ = reply;
        return reply.status == 200 ? json::parse(reply.body) : json();
    }
    static std::vector<int> trace_ids(const json& answer) {
        std::vector<int> ids;
        for (const auto& t : answer["traces"]) ids.push_back(t["trace_id"].get<int>());
        return ids;
    }

    // The reply of the latest list or faces call, overwritten by each. Needed where the exact text
    // matters, because parsing into json sorts the keys and loses their order.
    HttpReply last_;
};

TEST_F(TraceRoutes, ListsSortsAndRoundsTraces) {
    const std::string v = "v30";
    // Trace 1 covers frames 45 to 60, trace 2 covers 44 to 310 and trace 3 has frame 10 alone. The
    // ids kept are those of the most confident detection of each trace, expected as its sample.
    add_video(v, "30");
    add_face(v, "1", 45, "0.9");
    const int best1 = add_face(v, "1", 60, "0.95");
    add_face(v, "2", 44, "0.5");
    add_face(v, "2", 300, "0.6");
    const int best2 = add_face(v, "2", 310, "0.7");
    const int only3 = add_face(v, "3", 10, "0.8");
    add_face(v, "NULL", 5, "0.99");  // in no trace
    add_face("other", "1", 1, "0.99");

    auto all = list(v, "{}");
    // Six faces, not eight: the detection without a trace and the one in the other file are left
    // out. Comparing raw text also pins the key order.
    EXPECT_EQ(last_.body.substr(0, last_.body.find("\"traces\"")),
              R"({"success":true,"file_uuid":"v30","total_traces":3,"total_faces":6,"page":1,"page_size":50,)");
    EXPECT_EQ(trace_ids(all), (std::vector<int>{3, 2, 1}));
    // The duration is rounded from the frame span, (310 - 44) / 30 = 8.866..., giving 8.9.
    // Subtracting the rounded ends would give 10.3 - 1.5 = 8.8.
    EXPECT_EQ(all["traces"][1].dump(),
              json::parse(R"({"trace_id":2,"face_count":3,"first_frame":44,"last_frame":310,"first_sec":1.5,)"
                          R"("last_sec":10.3,"duration_sec":8.9,"avg_confidence":0.6,"sample_face_id":")" +
                          std::to_string(best2) + "\"}")
                  .dump());
    EXPECT_EQ(all["traces"][2]["first_sec"], 1.5);  // 45 / 30
    EXPECT_EQ(all["traces"][2]["avg_confidence"], 0.925);
    EXPECT_EQ(all["traces"][2]["sample_face_id"], std::to_string(best1));
    EXPECT_EQ(all["traces"][0]["sample_face_id"], std::to_string(only3));
    EXPECT_EQ(all["traces"][0]["duration_sec"], 0.0);
    // Checks the text, since a parsed 0 and 0.0 compare equal: a whole number of seconds must keep
    // its decimal.
    EXPECT_NE(last_.body.find(R"("duration_sec":0.0,)"), std::string::npos) << last_.body;

    // Trace 2 has three faces, trace 1 two and trace 3 one. By duration they span 266, 15 and 0
    // frames, so both sorts give the same order, unlike the default by first frame.
    EXPECT_EQ(trace_ids(list(v, R"({"sort_by":"face_count"})")), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(trace_ids(list(v, R"({"sort_by":"duration"})")), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(trace_ids(list(v, R"({"sort_by":"Duration"})")), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(trace_ids(list(v, R"({"min_faces":2})")), (std::vector<int>{2, 1}));
    EXPECT_EQ(trace_ids(list(v, R"({"min_faces":-4})")), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(trace_ids(list(v, R"({"page":2,"page_size":2})")), (std::vector<int>{1}));
    // The offset comes from page_size, (2 - 1) x 1 = 1, and the limit then takes one row, the
    // second trace by first frame.
    EXPECT_EQ(trace_ids(list(v, R"({"limit":1,"page":2,"page_size":1})")), (std::vector<int>{2}));
    EXPECT_TRUE(trace_ids(list(v, R"({"limit":0})")).empty());

    // The range filters the counts; the sample may lie outside it.
    auto ranged = list(v, R"({"min_confidence":0.55,"max_confidence":0.92})");
    // Only 0.9 remains in trace 1 and only frames 300 and 310 in trace 2, so the first frames are
    // 10, 45 and 300 and the order changes.
    EXPECT_EQ(trace_ids(ranged), (std::vector<int>{3, 1, 2}));  // trace 2 now starts at 300
    EXPECT_EQ(ranged["traces"][2]["face_count"], 2);
    EXPECT_EQ(ranged["traces"][2]["first_frame"], 300);
    EXPECT_EQ(ranged["traces"][1]["face_count"], 1);
    EXPECT_EQ(ranged["traces"][1]["sample_face_id"], std::to_string(best1));  // 0.95, outside
    // A range with its ends swapped is no error. It matches nothing, while the totals ignore the
    // filters and stay at 3 and 6.
    auto none = list(v, R"({"min_confidence":0.9,"max_confidence":0.1})");
    EXPECT_TRUE(none["traces"].empty());
    EXPECT_EQ(none["total_traces"], 3);
    EXPECT_EQ(none["total_faces"], 6);

    // A page beyond 64 bits of offset is an empty page with the totals.
    auto far = list(v, R"({"page":9223372036854775807,"page_size":500})");
    EXPECT_TRUE(far["traces"].empty());
    // The page is echoed as requested even though its offset cannot be represented.
    EXPECT_EQ(far["page"], kMax64);
    EXPECT_EQ(far["total_faces"], 6);
}

TEST_F(TraceRoutes, SecondsRoundAsDecimalsAtTheStoredRate) {
    struct Case {
        const char* fps_sql;
        int first, last;
        // Held as json so that a case can expect null as well as a number.
        json first_sec, last_sec, duration_sec;
    };
    // Each value is rounded on its own: at rate 24 the duration is 99 / 24 = 4.125, so 4.1 and not
    // 4.2 - 0.0. At rate 20, 3 / 20 is 0.15, which a binary double holds slightly too low and
    // would round to 0.1; decimal arithmetic gives 0.2. Likewise 5 / 20 = 0.25 goes up to 0.3.
    const Case kCases[] = {
        {"24", 1, 100, 0.0, 4.2, 4.1},
        {"30", 44, 45, 1.5, 1.5, 0.0},
        {"NULL", 1, 100, 0.0, 4.2, 4.1},       // no rate: 24
        {"20", 3, 5, 0.2, 0.3, 0.1},           // 0.15 exactly, rounded up as a decimal
        {"29.97", 45, 899, 1.5, 30.0, 28.5},
        {"'NaN'", 1, 2, nullptr, nullptr, nullptr},  // a rate that is no number: bound, never SQL text
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fps_sql);
        // A separate file id per case keeps the detections apart, as nothing is deleted between
        // cases.
        const std::string v = "rate" + std::to_string(n++);
        add_video(v, c.fps_sql);
        add_face(v, "1", c.first, "0.5");
        add_face(v, "1", c.last, "0.5");
        auto answer = list(v, "{}");
        ASSERT_EQ(answer["traces"].size(), 1u);
        EXPECT_EQ(answer["traces"][0]["first_sec"], c.first_sec);
        EXPECT_EQ(answer["traces"][0]["last_sec"], c.last_sec);
        EXPECT_EQ(answer["traces"][0]["duration_sec"], c.duration_sec);
    }
    // Unknown video: rate 24, empty lists, zero totals.
    EXPECT_EQ(last_.status, 200u);
    auto unknown = list("nothing-here", "{}");
    EXPECT_EQ(last_.body,
              R"({"success":true,"file_uuid":"nothing-here","total_traces":0,"total_faces":0,"page":1,"page_size":50,"traces":[]})");
    (void)unknown;
}

TEST_F(TraceRoutes, StatementFailuresAnswer500WithTheDatabaseMessage) {
    // A stored rate of 0 is used as it is, unlike a NULL rate, which becomes 24, so the division
    // fails in the database.
    add_video("zero", "0");
    add_face("zero", "1", 5, "0.5");
    list("zero", "{}", 500);
    EXPECT_NE(last_.body.find("division by zero"), std::string::npos) << last_.body;
    // A valid rate and no detections, so the negative LIMIT and OFFSET are the only things left to
    // fail.
    add_video("neg", "25");
    list("neg", R"({"limit":-1})", 500);
    EXPECT_NE(last_.body.find("LIMIT must not be negative"), std::string::npos) << last_.body;
    faces("neg", "1/faces?offset=-1", 500);
    EXPECT_NE(last_.body.find("OFFSET must not be negative"), std::string::npos) << last_.body;
}

// No video or detection is added, and none is needed: an unknown file would answer 200, so these
// codes come from reading the request. Well-formed JSON with a wrong or repeated field gives 422,
// and broken JSON or a bad path or query value gives 400.
TEST_F(TraceRoutes, BadBodiesAndPathsAreRefusedBeforeAnyStatement) {
    list("v", R"({"page":1.5})", 422);
    list("v", R"({"page":1,"page":2})", 422);
    list("v", "{", 400);
    // Calls the server directly because list always sends the Content-Type header, whose absence
    // is what gives 415.
    auto reply = server_->request("POST", "/api/v1/file/v/face_trace/sortby", {}, "{}");
    EXPECT_EQ(reply.status, 415u);
    faces("v", "abc/faces", 400);
    faces("v", "1/faces?interpolate=yes", 400);
    faces("v", "1/faces?page=x", 400);
}

TEST_F(TraceRoutes, ListsDetectionsWithFilledFrames) {
    const std::string v = "vid";
    add_video(v, "30");
    const int a = add_face(v, "4", 10, "0.9", "100", "40");
    const int b = add_face(v, "4", 13, "0.8", "130", "NULL");
    // Another trace in frame 11, inside the gap of trace 4. It must neither be listed nor stop
    // that frame from being filled.
    add_face(v, "5", 11, "0.8", "1");

    auto plain = faces(v, "4/faces");
    // Compared as text to pin key order, the null width and the confidence as the widened float.
    // Times are 10 / 30 and 13 / 30, rounded to 0.3 and 0.4.
    EXPECT_EQ(last_.body, R"({"success":true,"file_uuid":"vid","trace_id":4,"total":2,"faces":[)"
                          R"({"id":)" + std::to_string(a) +
                              R"(,"start_frame":10,"start_time":0.3,"x":100,"y":5,"width":40,"height":20,)"
                              R"("confidence":0.8999999761581421,"interpolated":false},)"
                              R"({"id":)" + std::to_string(b) +
                              R"(,"start_frame":13,"start_time":0.4,"x":130,"y":5,"width":null,"height":20,)"
                              R"("confidence":0.800000011920929,"interpolated":false}]})");

    auto filled = faces(v, "4/faces?interpolate=true");
    // With filling on, the total includes the filled frames: two stored plus 11 and 12.
    EXPECT_EQ(filled["total"], 4);
    ASSERT_EQ(filled["faces"].size(), 4u);
    // x is a third of the way from 100 to 130. The width is null because the detection in frame 13
    // has none.
    EXPECT_EQ(filled["faces"][1].dump(), json::parse(R"({"id":0,"start_frame":11,"start_time":0.4,"x":110,"y":5,)"
                                                     R"("width":null,"height":20,"confidence":0.0,"interpolated":true})")
                                             .dump());
    EXPECT_EQ(filled["faces"][2]["x"], 120);

    // Paging only chooses the offset; filling never crosses pages.
    EXPECT_EQ(faces(v, "4/faces?page=2&page_size=1")["faces"][0]["start_frame"], 13);
    EXPECT_EQ(faces(v, "4/faces?offset=1")["faces"][0]["start_frame"], 13);
    // Giving page makes the offset parameter void, so the list starts at the first row again and
    // both are returned.
    EXPECT_EQ(faces(v, "4/faces?offset=1&page=1")["faces"].size(), 2u);
    // The limit applies to stored rows before filling. With one row left there is no second
    // neighbour, hence nothing to fill.
    EXPECT_EQ(faces(v, "4/faces?limit=1&interpolate=true")["faces"].size(), 1u);
    auto far = faces(v, "4/faces?page=9223372036854775807&page_size=1000");
    EXPECT_TRUE(far["faces"].empty());
    // The total still counts the trace's two detections although this page returns none.
    EXPECT_EQ(far["total"], 2);

    // An unknown file is answered with an empty list, not with 404, and interpolation copes with
    // having no rows.
    auto unknown = faces("nothing", "4/faces?interpolate=true");
    EXPECT_EQ(last_.body, R"({"success":true,"file_uuid":"nothing","trace_id":4,"total":0,"faces":[]})");
    (void)unknown;
}

TEST_F(TraceRoutes, FramesFarApartFillAtMostTheCap) {
    add_video("wide", "25");
    add_face("wide", "1", 0, "0.5", "0");
    // Puts the second detection at the largest 32-bit frame, the widest gap that can start at
    // frame 0.
    add_face("wide", "1", kMax32, "0.5", "100");
    auto answer = faces("wide", "1/faces?interpolate=true");
    // The cap limits filled entries only, so both stored detections come on top of it.
    ASSERT_EQ(answer["faces"].size(), traces::kMaxInterpolatedEntries + 2);
    EXPECT_EQ(answer["total"], traces::kMaxInterpolatedEntries + 2);
    // The last entry must be the stored detection, not a filled frame: reaching the cap ends the
    // filling, not the list.
    EXPECT_EQ(answer["faces"].back()["start_frame"], kMax32);
    EXPECT_FALSE(answer["faces"].back()["interpolated"].get<bool>());
}

}  // namespace
