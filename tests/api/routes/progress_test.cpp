// test-labels: api
// The progress endpoint over the real router, a PostgreSQL schema of its own and a
// redis-server of its own; its pure rules on tables of cases.
#include "api/routes/progress.hpp"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/sql.hpp"
#include "support/json_keys.hpp"
#include "support/server_api_fixture.hpp"

namespace server = quorvane::api::server;
namespace routes = quorvane::api::routes;
using nlohmann::json;
using nlohmann::ordered_json;
using quorvane::testing::keys_of;

namespace {

// Requests the progress endpoint after seeding Redis hashes and database rows, then checks the
// JSON it answers; a second group of tests calls the calculating and parsing functions directly,
// without a server. The fixture's helpers build the keys and the health hash that the endpoint
// reads, so a test must seed its data before it sends the request. A request that should succeed
// goes through one helper that expects status 200 and parses the body. The tests that stop Redis
// or make the store throw send their request directly instead, because their answer is a 500 with
// no JSON to parse.
constexpr const char* kUuid = "fedcba9876543210fedcba9876543210";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

class Progress : public quorvane::testing::ServerApiFixture {
protected:
    // Parsing into ordered_json keeps the members in the order the server wrote them, which the
    // dump comparisons below depend on. The status check does not end the test, so an empty error
    // body would go on to the parser, which throws.
    ordered_json progress(const std::string& uuid = kUuid) const {
        auto reply = get("/api/v1/progress/" + uuid);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return ordered_json::parse(reply.body);
    }
    // The uuid in the key is always the lower-case kUuid, also in the test that asks with an
    // upper-case one.
    std::string processor_key(const std::string& name) const {
        return prefix() + "worker:job:" + kUuid + ":processor:" + name;
    }
    // A health hash as the worker writes it, with `changes` applied (an empty name removes).
    void write_health(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes = {}) const {
        // The values are optional so that a case can tell a field that is missing (nullopt) from
        // one that is present but empty (""). The endpoint treats the two differently for some
        // figures.
        std::vector<std::pair<std::string, std::optional<std::string>>> fields = {
            {"status", "ok"},
            {"cpu_idle_pct", "63.5"},
            {"memory_available_mb", "20480"},
            {"memory_total_mb", "24102"},
            {"memory_used_pct", "15.0"},
            {"gpu_available", "true"},
            {"gpu_utilization_pct", "40.0"},
            {"gpu_memory_used_pct", "12.5"},
            {"dynamic_concurrency", "4"},
            {"config_concurrency", "8"},
            {"running_processors", "2"},
        };
        // A change replaces the value of a field already in the list. A name that is not in the
        // list matches nothing and is ignored, so a misspelt one would leave the complete hash in
        // place.
        for (const auto& [name, value] : changes) {
            for (auto& f : fields) {
                if (f.first == name) f.second = value;
            }
        }
        std::vector<std::pair<std::string, std::string>> present;
        for (const auto& [name, value] : fields) {
            if (value) present.emplace_back(name, *value);
        }
        // HSET only adds or overwrites fields. Without the DEL, a field left out in one case would
        // survive from the case before: "no running_processors" would still find the earlier "2".
        redis({"DEL", prefix() + "health"});
        hset(prefix() + "health", present);
    }
};

TEST_F(Progress, UnknownVideoGivesSevenPendingProcessorsAndNulls) {
    auto body = progress();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"file_uuid", "user", "group", "file_name", "duration",
                                                        "overall_progress", "cpu_percent", "gpu_percent",
                                                        "memory_percent", "memory_mb", "system", "processors",
                                                        "follow_ups"}));
    EXPECT_EQ(body["file_uuid"], kUuid);
    for (const char* member : {"user", "group", "file_name", "duration", "system"}) {
        EXPECT_TRUE(body[member].is_null()) << member;
    }
    EXPECT_EQ(body["overall_progress"], 0);
    std::string listed;
    for (const auto& p : body["processors"]) {
        listed += p["name"].get<std::string>() + " ";
        // Comparing the dumped text fixes the order of the members and the absence of further
        // ones. The expected name is copied from the reply itself, so the names and their order
        // are proved only by the joined list checked after the loop.
        EXPECT_EQ(p.dump(), R"({"name":)" + p["name"].dump() +
                                R"(,"status":"pending","current":0,"total":0,"progress":0,"message":"",)"
                                R"("frames_processed":0,"chunks_produced":0,"retry_count":0})");
    }
    EXPECT_EQ(listed, "asr cut asrx yolo ocr face pose ");
}

// Each processor's hash covers one way of reading its figures; pose gets no hash and must come out
// pending with zeros.
TEST_F(Progress, ProcessorHashesGiveTheirFiguresAndTheOverallShare) {
    add_video(kUuid, "clip.mp4", 250, 42.5);
    // Completed with a total of 0 counts as 100 percent, as there is nothing to divide by.
    hset(processor_key("asr"), {{"status", "completed"}, {"current", "0"}, {"total", "0"}});
    // 50 of 200 gives 25 percent, and the message and the three counters must pass through
    // unchanged.
    hset(processor_key("cut"), {{"status", "running"}, {"current", "50"}, {"total", "200"}, {"message", "cutting"},
                                {"frames_processed", "50"}, {"chunks_produced", "3"}, {"retry_count", "1"}});
    // 3 of 2 gives 150: the share is not capped at 100.
    hset(processor_key("asrx"), {{"status", "running"}, {"current", "3"}, {"total", "2"}});
    // "1.5" is not a whole number, so current reads as 0 and 0 of 10 gives 0 percent, although the
    // status is completed.
    hset(processor_key("yolo"), {{"status", "completed"}, {"current", "1.5"}, {"total", "10"}});
    // Both "-1" and "x" read as 0, so this becomes a completed processor with total 0 and shows
    // 100. The frame count is signed and keeps -4, while 2147483648 is one above the largest
    // 32-bit signed value and falls back to 0.
    hset(processor_key("ocr"), {{"status", "completed"}, {"current", "-1"}, {"total", "x"},
                                {"frames_processed", "-4"}, {"chunks_produced", "2147483648"}});
    hset(processor_key("face"), {{"status", "failed"}, {"current", "9"}, {"total", "0"}});
    hset(processor_key("scene"), {{"status", "completed"}});  // never listed
    // An empty group in the job hash must be reported as null, not as an empty string.
    hset(prefix() + "worker:job:" + kUuid, {{"user", "alice"}, {"group", ""}});
    auto body = progress();
    EXPECT_EQ(body["file_name"], "clip.mp4");
    EXPECT_EQ(body["duration"], 42.5);
    EXPECT_EQ(body["user"], "alice");
    EXPECT_TRUE(body["group"].is_null());
    // asr, yolo and ocr count by their status alone, yolo in spite of its own 0 percent. 3 * 100 /
    // 7 is 42.86, cut down to 42.
    EXPECT_EQ(body["overall_progress"], 42);  // three of seven completed
    // The loop below pairs cases and processors by position, so a list of another length must end
    // the test here.
    ASSERT_EQ(body["processors"].size(), 7u);
    struct Case {
        const char* name;
        const char* status;
        unsigned current, total, progress;
        const char* message;
        int frames, chunks, retries;
    };
    const Case kCases[] = {
        {"asr", "completed", 0, 0, 100, "", 0, 0, 0},
        {"cut", "running", 50, 200, 25, "cutting", 50, 3, 1},
        {"asrx", "running", 3, 2, 150, "", 0, 0, 0},
        {"yolo", "completed", 0, 10, 0, "", 0, 0, 0},
        {"ocr", "completed", 0, 0, 100, "", -4, 0, 0},
        {"face", "failed", 9, 0, 0, "", 0, 0, 0},
        {"pose", "pending", 0, 0, 0, "", 0, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        const auto& p = body["processors"][i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p["name"], c.name);
        EXPECT_EQ(p["status"], c.status);
        EXPECT_EQ(p["current"], c.current);
        EXPECT_EQ(p["total"], c.total);
        EXPECT_EQ(p["progress"], c.progress);
        EXPECT_EQ(p["message"], c.message);
        EXPECT_EQ(p["frames_processed"], c.frames);
        EXPECT_EQ(p["chunks_produced"], c.chunks);
        EXPECT_EQ(p["retry_count"], c.retries);
    }
}

// Once the job has settled its Redis hashes are gone; what its follow-up work did, a failure
// and its message included, still shows: per task the newest job's row.
TEST_F(Progress, FollowUpWorkShowsWhatFailedAndWhyAfterTheJobsKeysAreGone) {
    add_video(kUuid);
    auto sql = [&](const std::string& s) { quorvane::core::db::exec(store_->pool(), s); };
    // Rows for rule1 exist under jobs 1 and 2, and only job 2's may show. The tmdb_match row
    // belongs to another uuid and must not appear.
    sql(fmt::format("INSERT INTO job_follow_ups (job_id, file_uuid, task, status, attempts, last_error, retry_at, "
                    "finished_at) VALUES "
                    "(1, '{0}', 'rule1', 'failed', 3, 'old failure', NULL, now()), "
                    "(2, '{0}', 'rule1', 'failed', 5, '2 of 6 sentence chunks were not vectorized', NULL, now()), "
                    "(2, '{0}', 'rule3', 'waiting', 0, NULL, NULL, NULL), "
                    "(2, '{0}', 'face_trace', 'failed', 1, 'TKG build failed: exit 1', now() + interval '1 hour', now()), "
                    "(2, '{0}', 'identity_agent', 'running', 1, NULL, NULL, NULL), "
                    "(2, '{0}', 'five_w1h', 'running', 1, NULL, NULL, now()), "
                    "(2, 'ffffffffffffffffffffffffffffffff', 'tmdb_match', 'failed', 5, 'another video', NULL, now())",
                    kUuid));
    auto body = progress();
    // The reported status depends on the times as well as the stored status. A failed row with a
    // retry time ahead (face_trace) shows as retrying, and without one (rule1) it stays failed. A
    // running row that has a finish time (five_w1h) shows as completed, and without one
    // (identity_agent) it stays running.
    EXPECT_EQ(body["follow_ups"].dump(),
              R"([{"task":"rule1","status":"failed","attempts":5,"error":"2 of 6 sentence chunks were not vectorized"},)"
              R"({"task":"rule3","status":"waiting","attempts":0,"error":null},)"
              R"({"task":"face_trace","status":"retrying","attempts":1,"error":"TKG build failed: exit 1"},)"
              R"({"task":"identity_agent","status":"running","attempts":1,"error":null},)"
              R"({"task":"five_w1h","status":"completed","attempts":1,"error":null}])");
}

TEST_F(Progress, UpperCaseUuidReadsTheSameHashesAndVideo) {
    add_video(kUuid);
    hset(processor_key("asr"), {{"status", "completed"}});
    std::string upper = kUuid;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto body = progress(upper);
    // The reply repeats the uuid as it was asked for, while the file name and the status come from
    // data stored under the lower-case form.
    EXPECT_EQ(body["file_uuid"], upper);
    EXPECT_EQ(body["file_name"], "clip.mp4");
    EXPECT_EQ(body["processors"][0]["status"], "completed");
}

// An empty GPU figure turns only its own member into null, whereas a missing or unreadable figure
// of the other kinds makes the whole system member null. "4.0" is unreadable for a count, which
// must be a whole number.
TEST_F(Progress, HealthHashGivesTheSystemMember) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<std::string>>> changes;
        const char* system;  // the member's JSON
    };
    const Case kCases[] = {
        {"complete",
         {},
         R"({"cpu_idle_pct":63.5,"memory_available_mb":20480,"memory_total_mb":24102,"memory_used_pct":15.0,)"
         R"("gpu_available":true,"gpu_utilization_pct":40.0,"gpu_memory_used_pct":12.5,"dynamic_concurrency":4,)"
         R"("config_concurrency":8,"running_processors":2})"},
        {"GPU figures empty",
         {{"gpu_available", "false"}, {"gpu_utilization_pct", ""}, {"gpu_memory_used_pct", ""}},
         R"({"cpu_idle_pct":63.5,"memory_available_mb":20480,"memory_total_mb":24102,"memory_used_pct":15.0,)"
         R"("gpu_available":false,"gpu_utilization_pct":null,"gpu_memory_used_pct":null,"dynamic_concurrency":4,)"
         R"("config_concurrency":8,"running_processors":2})"},
        {"no running_processors", {{"running_processors", std::nullopt}}, "null"},
        {"no cpu_idle_pct", {{"cpu_idle_pct", std::nullopt}}, "null"},
        {"a count that is no number", {{"dynamic_concurrency", "4.0"}}, "null"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        write_health(c.changes);
        // The whole text is compared, so 15.0 must keep its ".0", and a null member dumps as the
        // word null.
        EXPECT_EQ(progress()["system"].dump(), c.system);
    }
}

TEST_F(Progress, SystemStatisticsOfThisProcessArePresent) {
    auto body = progress();
    // ps runs on every machine this builds on; nvidia-smi may be missing (then null).
    EXPECT_TRUE(body["cpu_percent"].is_number()) << body.dump();
    EXPECT_TRUE(body["memory_percent"].is_number()) << body.dump();
    // Fatal, because reading a null as a number on the next line would throw.
    ASSERT_TRUE(body["memory_mb"].is_number_unsigned()) << body.dump();
    EXPECT_GT(body["memory_mb"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(body["gpu_percent"].is_null() || body["gpu_percent"].is_number());
}

TEST_F(Progress, RedisStoppedAnswers500WithAnEmptyBody) {
    stop_redis();
    auto reply = get("/api/v1/progress/" + std::string(kUuid));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");
}

TEST_F(Progress, StoreThatCannotOpenAnswers500WithAnEmptyBody) {
    // A copy of the running state with only the store opener replaced, so that the database
    // failure is the one difference from a normal request.
    quorvane::api::server::AppState s = *state_;
    s.open_request_store = []() -> std::shared_ptr<quorvane::core::db::PostgresDb> {
        throw quorvane::Error("connection refused");
    };
    // The changed state has to be served before the request is sent, or the working store would
    // still answer it.
    serve(std::make_shared<const quorvane::api::server::AppState>(std::move(s)));
    auto reply = get("/api/v1/progress/" + std::string(kUuid));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");
}

// With a total above 0 the status plays no part: 2 of 3 completed is 66, cut down from 66.67. With
// a total of 0 the status alone decides, 100 for completed and 0 otherwise, whatever current says.
TEST(ProcessorProgress, Rule) {
    struct Case {
        std::uint32_t current, total;
        const char* status;
        std::uint32_t expected;
    };
    // The largest value over itself must give 100, which needs a product wider than 32 bits.
    // Multiplied by 100 in 32 bits it would wrap to 4294967196, and dividing that by 4294967295
    // would give 0.
    const Case kCases[] = {
        {0, 0, "completed", 100}, {7, 0, "completed", 100}, {0, 0, "running", 0},  {5, 0, "failed", 0},
        {50, 200, "running", 25}, {3, 2, "running", 150},   {1, 3, "running", 33}, {2, 3, "completed", 66},
        {0, 9, "completed", 0},   {kU32Max, 1, "running", kU32Max},  // saturates, never wraps
        {kU32Max, kU32Max, "running", 100},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(routes::progress::processor_progress(c.current, c.total, c.status), c.expected)
            << c.current << "/" << c.total << " " << c.status;
    }
}

TEST(OverallProgress, SevenSteps) {
    // The index is the number of completed processors out of seven, and fractions are dropped, not
    // rounded: 2 gives 28.57 and so 28, 6 gives 85.71 and so 85.
    const std::uint32_t kExpected[] = {0, 14, 28, 42, 57, 71, 85, 100};
    for (std::size_t n = 0; n <= 7; ++n) EXPECT_EQ(routes::progress::overall_progress(n), kExpected[n]) << n;
}

TEST(SystemStats, CommandOutputs) {
    struct Case {
        const char* out;
        std::optional<double> cpu;
        std::optional<double> mem;
        std::optional<std::uint64_t> rss;
    };
    // The CPU parser wants exactly one number in the whole output. The memory parser reads the
    // first and second word independently, so "abc 12" has no percentage but still gives 12, and a
    // line break separates words just as a space does. The second word is unsigned, which rules
    // out -5.
    const Case kCases[] = {
        {" 12.5\n", 12.5, 12.5, std::nullopt},
        {"1.2 34567", std::nullopt, 1.2, 34567},  // two words are no CPU figure
        {" 0.3  102400\n", std::nullopt, 0.3, 102400},
        {"4.5", 4.5, 4.5, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"abc 12", std::nullopt, std::nullopt, 12},
        {"1.0 -5", std::nullopt, 1.0, std::nullopt},
        {"12\n34\n", std::nullopt, 12, 34},
    };
    for (const auto& c : kCases) {
        // Dumping as JSON escapes the line breaks, so the trace of a failing case stays on one
        // line.
        SCOPED_TRACE(json(c.out).dump());
        EXPECT_EQ(routes::progress::parse_cpu_output(c.out), c.cpu);
        // A fresh struct for each case, since the parser fills it in place and a figure from an
        // earlier case could otherwise pass for a new one.
        routes::progress::SystemStats s;
        routes::progress::parse_memory_output(c.out, s);
        EXPECT_EQ(s.memory_percent, c.mem);
        EXPECT_EQ(s.rss_kb, c.rss);
    }
    EXPECT_EQ(routes::progress::parse_gpu_output(" 37\n"), 37.0);
    EXPECT_EQ(routes::progress::parse_gpu_output("37\n41\n"), std::nullopt);  // two GPUs
    EXPECT_EQ(routes::progress::parse_gpu_output("[N/A]\n"), std::nullopt);
}

TEST(SystemStats, RunsTheThreeCommandsInOrderAndMissingOnesAreAbsent) {
    std::vector<std::vector<std::string>> ran;
    auto stats = routes::progress::get_system_stats([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        ran.push_back(argv);
        if (argv[0] == "nvidia-smi") return std::nullopt;  // not installed
        // The two ps calls differ only in their last argument, which picks the output to return.
        return argv.back() == "%cpu=" ? " 12.5\n" : "1.2 34567\n";
    });
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                       {"ps", "-p", pid, "-o", "%cpu="},
                       {"ps", "-p", pid, "-o", "%mem=,rss="},
                       {"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"}}));
    EXPECT_EQ(stats.cpu_percent, 12.5);
    EXPECT_EQ(stats.memory_percent, 1.2);
    EXPECT_EQ(stats.rss_kb, 34567u);
    EXPECT_EQ(stats.gpu_percent, std::nullopt);

    auto none = routes::progress::get_system_stats([](const std::vector<std::string>&) { return std::optional<std::string>(); });
    // This tests presence, not value: a figure of 0 in any of the optionals would also fail here.
    EXPECT_FALSE(none.cpu_percent || none.memory_percent || none.rss_kb || none.gpu_percent);
}

TEST(SystemHealth, NonFiniteAndOddFigures) {
    // Starts from a complete set of readable figures and changes them by position; position 4 is
    // the GPU flag, and 5 and 6 are the two GPU figures.
    auto fields = [](std::vector<std::pair<std::size_t, std::optional<std::string>>> changes) {
        routes::progress::HealthFields f = {"50.0", "1", "2", "3.0", "true", "1.0", "2.0", "1", "2", "3"};
        for (auto& [i, v] : changes) f[i] = v;
        return f;
    };
    EXPECT_TRUE(routes::progress::system_health(fields({})));
    EXPECT_FALSE(routes::progress::system_health(fields({{1, "-1"}})));     // memory is unsigned
    EXPECT_FALSE(routes::progress::system_health(fields({{3, "15%"}})));
    EXPECT_FALSE(routes::progress::system_health(fields({{9, ""}})));
    // Only the exact text "true" sets the flag, so "TRUE" reads as false. Unreadable or missing
    // GPU figures are left absent and do not discard the rest of the report.
    auto gpu = routes::progress::system_health(fields({{4, "TRUE"}, {5, "n/a"}, {6, std::nullopt}}));
    ASSERT_TRUE(gpu);
    EXPECT_FALSE(gpu->gpu_available);
    EXPECT_EQ(gpu->gpu_utilization_pct, std::nullopt);
    EXPECT_EQ(gpu->gpu_memory_used_pct, std::nullopt);
}

}  // namespace
