// test-labels: api
// The job list over the real router and a PostgreSQL schema of its own, with job rows written
// by SQL so their times and odd values are the test's choice.
#include "api/routes/jobs.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_api_fixture.hpp"

namespace server = quorvane::api::server;
namespace routes = quorvane::api::routes;
using nlohmann::json;

namespace {

// Tests insert rows with add_job, fetch a page with list and compare its ids, so the expected
// order follows from the minutes given to each job.
class Jobs : public quorvane::testing::ServerApiFixture {
protected:
    // A job row created `minutes` minutes after a fixed instant; returns its id.
    int add_job(const std::string& status, int minutes, const std::string& extra_columns = "",
                const std::string& extra_values = "") const {
        // The uuid is one letter repeated 32 times, chosen by minutes modulo 6: minute 3 gives all
        // "d", and minute 6 gives "a" again, so uuids are not unique. Both extra strings must
        // begin with a comma and name their columns and values in the same order, as they are
        // pasted behind created_at.
        return std::stoi(scalar(
            "INSERT INTO monitor_jobs (uuid, video_path, status, created_at" + extra_columns + ") VALUES ("
            "'" + std::string(32, static_cast<char>('a' + minutes % 6)) + "', '/v.mp4', '" + status + "', "
            "TIMESTAMP '2026-01-01 10:00:00' + INTERVAL '" + std::to_string(minutes) + " minutes'" + extra_values +
            ") RETURNING id"));
    }
    nlohmann::ordered_json list(const std::string& query = "") const {
        auto reply = get("/api/v1/jobs" + query);
        // A wrong status does not stop the helper, but parsing an empty body then throws, which
        // ends the test with the query already reported.
        EXPECT_EQ(reply.status, 200u) << query << ": " << reply.body;
        return nlohmann::ordered_json::parse(reply.body);
    }
    // The ids of the page in order.
    static std::vector<int> ids(const nlohmann::ordered_json& page) {
        std::vector<int> out;
        for (const auto& j : page["jobs"]) out.push_back(j["id"].get<int>());
        return out;
    }
};

TEST_F(Jobs, DefaultFilterIsPendingAndRunningNewestFirst) {
    int p1 = add_job("pending", 1);
    int r2 = add_job("running", 2);
    add_job("completed", 3);
    add_job("failed", 4);
    add_job("cancelled", 5);
    int p6 = add_job("pending", 6);
    auto page = list();
    // Six jobs exist and three pass the default filter. They come back by falling minute, 6, 2, 1,
    // and count gives the three matches and not the size of the table.
    EXPECT_EQ(ids(page), (std::vector<int>{p6, r2, p1}));
    EXPECT_EQ(page["count"], 3);
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["page_size"], 20);
}

TEST_F(Jobs, StatusListsAreSplitTrimmedAndComparedExactly) {
    int p1 = add_job("pending", 1);
    int r2 = add_job("running", 2);
    int c3 = add_job("completed", 3);
    int f4 = add_job("failed", 4);
    int o5 = add_job("paused", 5);
    struct Case {
        const char* query;
        std::vector<int> jobs;
    };
    // %20 is a space and %09 a tab, both trimmed around a name. An empty status matches nothing
    // and does not bring back the default filter, a name given twice returns its job once, and a
    // value with quotes is compared as plain text. Upper case finds nothing.
    const Case kCases[] = {
        {"?status=pending,%20running", {r2, p1}},
        {"?status=%20pending%09,running%20", {r2, p1}},
        {"?status=completed,failed", {f4, c3}},
        {"?status=PENDING", {}},
        {"?status=", {}},
        {"?status=pending,,pending", {p1}},
        {"?status=paused", {o5}},
        {"?status=pending'%20OR%20'1'='1", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto page = list(c.query);
        EXPECT_EQ(ids(page), c.jobs);
        EXPECT_EQ(page["count"], c.jobs.size());
    }
}

TEST_F(Jobs, PagesSkipAndCountEverything) {
    std::vector<int> all;  // newest first
    // Each newer job goes to the front, so all[0] is minute 24 and the list has the order the
    // route should return.
    for (int m = 0; m < 25; ++m) all.insert(all.begin(), add_job("pending", m));
    struct Case {
        const char* query;
        std::size_t first, size;  // slice of `all`
        std::uint64_t page, page_size;
    };
    // With 25 jobs, page 3 of size 10 skips 20 and has 5 left. %2B2 is an encoded "+2" and is read
    // as 2; a bare plus in a query would stand for a space.
    const Case kCases[] = {
        {"", 0, 20, 1, 20},
        {"?page=2", 20, 5, 2, 20},
        {"?page=3&page_size=10", 20, 5, 3, 10},
        {"?page=2&page_size=3", 3, 3, 2, 3},
        {"?page=4", 0, 0, 4, 20},        // past the end
        {"?page_size=0", 0, 0, 1, 0},
        {"?page=%2B2&page_size=5", 5, 5, 2, 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto page = list(c.query);
        EXPECT_EQ(ids(page), std::vector<int>(all.begin() + c.first, all.begin() + c.first + c.size));
        // The count covers all matching jobs whatever the page, even where the page itself is
        // empty.
        EXPECT_EQ(page["count"], 25);
        EXPECT_EQ(page["page"], c.page);
        EXPECT_EQ(page["page_size"], c.page_size);
    }
}

// These numbers parse as unsigned 64-bit values, hence 500 and not 400. Page 0 has no rows before
// it to skip, and the others give a size or an offset above the signed 64-bit maximum: page 3 with
// the largest size would skip twice that maximum.
TEST_F(Jobs, WindowsTheDatabaseCannotTakeAnswer500) {
    add_job("pending", 1);
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    const std::string past = "9223372036854775808";  // one above
    for (const std::string& query : std::vector<std::string>{"?page=0", "?page=0&page_size=0", "?page_size=" + past,
                              "?page=3&page_size=" + max, "?page=" + past + "&page_size=2",
                              "?page=18446744073709551615&page_size=18446744073709551615"}) {
        SCOPED_TRACE(query);
        auto reply = get("/api/v1/jobs" + query);
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "");
    }
    // The largest that still fits reads fine.
    EXPECT_EQ(list("?page=1&page_size=" + max)["count"], 1);
    // The offset is the maximum less one, still in range, so the query runs and finds nothing that
    // far behind the single job.
    EXPECT_EQ(list("?page=" + max + "&page_size=1")["jobs"], nlohmann::ordered_json::array());
}

// Here the query itself cannot be read: text, a negative number, a fraction, or the same key
// twice.
TEST_F(Jobs, BadQueryStringsAnswer400) {
    for (const char* query : {"?page=abc", "?page=-1", "?page_size=1.5", "?page=1&page=2"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(get(std::string("/api/v1/jobs") + query).status, 400u);
    }
}

TEST_F(Jobs, RecordsShowEveryMemberWithTheirDefaults) {
    // Sets the columns that add_job leaves out, with a fraction of a second in started_at to show
    // that it is kept, while whole seconds are written without one.
    int started = add_job("running", 1, ", started_at, current_processor, progress_current, progress_total",
                          ", TIMESTAMP '2026-01-01 10:05:00.25', 'asr', 3, 9");
    int fresh = add_job("pending", 2);
    int odd = add_job("weird", 3);
    auto page = list("?status=running,pending,weird");
    ASSERT_EQ(ids(page), (std::vector<int>{odd, fresh, started}));
    const std::string uuid_b(32, 'b'), uuid_c(32, 'c'), uuid_d(32, 'd');
    // The filter finds this job by its stored status "weird", but the record shows it as
    // "pending". Minute 3 explains both the uuid of "d" and the time 10:03.
    EXPECT_EQ(page["jobs"][0].dump(), R"({"id":)" + std::to_string(odd) + R"(,"uuid":")" + uuid_d +
                                          R"(","status":"pending","current_processor":null,"progress_current":0,)"
                                          R"("progress_total":0,"created_at":"2026-01-01 10:03:00","started_at":null})");
    EXPECT_EQ(page["jobs"][1]["status"], "pending");
    EXPECT_EQ(page["jobs"][1]["uuid"], uuid_c);
    EXPECT_EQ(page["jobs"][2].dump(), R"({"id":)" + std::to_string(started) + R"(,"uuid":")" + uuid_b +
                                          R"(","status":"running","current_processor":"asr","progress_current":3,)"
                                          R"("progress_total":9,"created_at":"2026-01-01 10:01:00",)"
                                          R"("started_at":"2026-01-01 10:05:00.25"})");
    // The reply's own members, in order.
    std::vector<std::string> keys;
    // ordered_json keeps the order of the reply; the plain json type would sort the keys and hide
    // a change of order.
    const auto whole = nlohmann::ordered_json::parse(get("/api/v1/jobs").body);
    for (const auto& [k, v] : whole.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"jobs", "count", "page", "page_size"}));
}

TEST_F(Jobs, StoreThatCannotOpenAnswers500WithAnEmptyBody) {
    // Works on a copy of the state, so that just the store opener is replaced by one that throws.
    // The exception text must not appear in the reply.
    server::AppState s = *state_;
    s.open_request_store = []() -> std::shared_ptr<quorvane::core::db::PostgresDb> {
        throw quorvane::Error("connection refused");
    };
    serve(std::make_shared<const server::AppState>(std::move(s)));
    auto reply = get("/api/v1/jobs");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");
}

TEST(JobStatusList, SplitAndTrim) {
    struct Case {
        const char* text;
        std::vector<std::string> list;
    };
    // Splitting comes first and keeps empty pieces, so a list has one entry more than it has
    // commas: "" gives one empty entry and "," gives two. The no-break space is two bytes in
    // UTF-8, so trimming cannot go byte by byte over ASCII white space.
    const Case kCases[] = {
        {"pending,running", {"pending", "running"}},
        {" pending , running ", {"pending", "running"}},
        {"", {""}},
        {",", {"", ""}},
        {"a,,b", {"a", "", "b"}},
        {"PENDING", {"PENDING"}},
        {"x\xC2\xA0", {"x"}},  // a no-break space is white space too
    };
    for (const auto& c : kCases) EXPECT_EQ(routes::jobs::job_status_list(c.text), c.list) << c.text;
}

TEST(JobsWindow, OffsetsAndRefusals) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::uint64_t page, size;
        std::optional<std::int64_t> offset;
    };
    // The offset is (page - 1) * size, so page 3 of size 10 starts at 20. Page 2 with kMax lands
    // exactly on the limit and is accepted, while page 3 would double it and is refused. With size
    // 1, page kMax + 1 is the last that fits. A size above kMax is refused even on page 1, where
    // the offset would be 0.
    const Case kCases[] = {
        {1, 20, 0},           {3, 10, 20},      {2, 0, 0},         {0, 20, std::nullopt},
        {1, kMax, 0},         {1, kMax + 1, std::nullopt},         {2, kMax, kMax},  {3, kMax, std::nullopt},
        {kMax + 1, 1, kMax},  {kMax + 2, 1, std::nullopt},         {UINT64_MAX, UINT64_MAX, std::nullopt},
    };
    for (const auto& c : kCases) {
        auto w = routes::jobs::jobs_window(c.page, c.size);
        EXPECT_EQ(w ? std::optional<std::int64_t>(w->offset) : std::nullopt, c.offset) << c.page << " " << c.size;
    }
}

}  // namespace
