// test-labels: api
// The statistics endpoints, the cache switch and the chunk lookup against a real PostgreSQL
// schema, served by the real router.
#include "api/routes/stats.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/router.hpp"
#include "api/routes/chunk_lookup.hpp"
#include "api/server/cache_config.hpp"
#include "api/server/routes.hpp"
#include "core/chunk/types.hpp"
#include "core/config.hpp"
#include "core/json/record.hpp"
#include "support/app_state_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace core = quorvane::core;
namespace http = quorvane::api::http;
namespace server = quorvane::api::server;
namespace routes = quorvane::api::routes;
using nlohmann::json;
using quorvane::testing::HttpReply;
using quorvane::testing::LogCapture;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::TestServer;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts a server over the given state with the key layer open, so protected routes can be called
// without a key. The state is shared, not copied, which lets a test read through its own pointer
// what a handler changed. Routes in `extra` are mounted beside the real ones as public routes.
std::unique_ptr<TestServer> serve(std::shared_ptr<const server::AppState> state, http::RouteSet extra = {}) {
    TestServer::Options o;
    o.state = std::move(state);
    o.key_layer = quorvane::testing::open_key_layer();
    o.extra_public = std::move(extra);
    return std::make_unique<TestServer>(std::move(o));
}

// How many entries the directory lists, "." and ".." aside; 0 when it cannot be opened.
long entries_in(const fs::path& dir) {
    // The error_code form of the constructor reports a missing directory through `ec` instead of
    // throwing, and the count is then 0. Subdirectories count as one entry each, since this
    // iterator does not descend.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
}

}  // namespace

// Checks the table itself, without starting a server or touching a schema. Paths are compared as
// pattern text, so ":file_uuid" must be spelled exactly as registered.
TEST(ServerRoutes, TheNewRoutesSitOnTheirSide) {
    const http::RouteSet table = server::route_table(server::LoginSettings::of("", "", ""));
    struct Case {
        const char* method;
        const char* path;
        bool protected_route;
    };
    const Case kCases[] = {
        {"GET", "/api/v1/files/scan", true},
        {"GET", "/api/v1/file/:file_uuid/probe", true},
        {"POST", "/api/v1/config/cache", true},
        {"GET", "/api/v1/file/:file_uuid/chunk/:chunk_id", true},
        {"GET", "/api/v1/stats/ingest", false},
        {"GET", "/api/v1/stats/sftpgo", false},
    };
    for (const auto& c : kCases) {
        auto it = std::find_if(table.begin(), table.end(),
                               [&](const http::Route& r) { return r.method == c.method && r.path == c.path; });
        // Must stop the test here: the next line dereferences `it`, which is the end iterator when
        // no route matched.
        ASSERT_NE(it, table.end()) << c.method << " " << c.path;
        EXPECT_EQ(it->access == http::Access::Protected, c.protected_route) << c.method << " " << c.path;
    }
}

// Gives each test its own server over the fixture's state, plus one extra route that reports on a
// directory the test controls. Tests prepare rows through SQL, send real requests and compare the
// raw reply, the log or the shared state.
class SmallEndpoints : public quorvane::testing::AppStateFixture {
protected:
    void SetUp() override {
        AppStateFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before a server is started on a state that may not exist.
        if (IsSkipped() || HasFatalFailure()) return;
        // The handler captures `this` and reads `home_` on each request, so a test can point it at
        // another directory without restarting the server.
        server_ = serve(state_, {http::get("/test/stats/sftpgo", [this](http::RequestContext& ctx) {
                            return http::json_response(routes::stats::sftpgo_status(ctx.state(), home_));
                        })});
    }

    void add_video(const std::string& uuid, const std::string& path, const std::string& status) const {
        // The values are joined into the statement as they stand, so callers pass text without
        // single quotes. The file name is the last part of the path: "/u/a.mp4" is stored with the
        // name "a.mp4".
        sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, status) VALUES ('" + uuid + "', '" +
            path + "', '" + fs::path(path).filename().string() + "', 0, '" + status + "')");
    }
    // A chunk row; `extra` names further columns and `values` their SQL values.
    void add_chunk(const std::string& chunk_id, const std::string& type, const std::string& extra = "",
                   const std::string& values = "") const {
        // Both `extra` and `values` start with a comma and must list equally many items, as in ",
        // vector_id" with ", 'vec-1'". Each row belongs to the uuid 'v', which none of the video
        // rows use, so chunk rows leave the video counts alone.
        sql("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content" + extra + ") VALUES ('v', '" + chunk_id +
            "', '" + type + "', '{}'" + values + ")");
    }

    HttpReply get(const std::string& target) const { return server_->request("GET", target); }
    // JSON is the default content type; a test that wants another one passes its own header list,
    // which replaces the default rather than adding to it.
    HttpReply post(const std::string& target, const std::string& body,
                   const Headers& headers = {{"Content-Type", "application/json"}}) const {
        return server_->request("POST", target, headers, body);
    }

    // Members are destroyed in reverse order, so the server goes first, while the `home_` its
    // handler reads and the temporary directory still exist. Keep `server_` last.
    TempDir home_dir_;
    fs::path home_ = home_dir_.path();
    std::unique_ptr<TestServer> server_;
};

// ---- ingest statistics ----

TEST_F(SmallEndpoints, AnEmptyStoreAnswersNineZerosWithoutAKey) {
    // Served behind the real key layer: the public route needs no key.
    TestServer::Options o;
    o.state = state_;
    TestServer keyed(std::move(o));
    const HttpReply r = keyed.request("GET", "/api/v1/stats/ingest");
    EXPECT_EQ(r.status, 200u);
    // The raw text is compared, so this also fixes the order of the keys, which a comparison of
    // parsed JSON would not notice.
    EXPECT_EQ(r.body,
              R"({"total_videos":0,"total_chunks":0,"sentence_chunks":0,"cut_chunks":0,"time_chunks":0,)"
              R"("searchable_chunks":0,"chunks_with_visual":0,"chunks_with_summary":0,"pending_videos":0})");
}

// Seven chunks of six types are stored, but only sentence, cut and time have a count of their own;
// story, trace and visual rows show up in the total. Searchable rows are those with a vector_id
// (s1, vi1), and rows with a summary are s1 and st1. Pending videos are v1 and v3.
TEST_F(SmallEndpoints, EachCountTakesItsRows) {
    add_video("v1", "/u/a.mp4", "pending");
    add_video("v2", "/u/b.mp4", "completed");
    add_video("v3", "/u/c.mp4", "pending");
    add_chunk("s1", "sentence", ", vector_id, summary_text", ", 'vec-1', 'said'");
    add_chunk("s2", "sentence", ", visual_stats", ", '{\"objects\": 2}'");
    add_chunk("c1", "cut", ", visual_stats", ", '{}'");     // the empty object is not counted
    add_chunk("t1", "time", ", visual_stats", ", NULL");    // neither is null
    add_chunk("st1", "story", ", summary_text", ", 'plot'");
    add_chunk("tr1", "trace");
    // An empty array does count as visual statistics, unlike the empty object above, so
    // chunks_with_visual is 2: s2 and this row.
    add_chunk("vi1", "visual", ", vector_id, visual_stats", ", 'vec-2', '[]'");
    const json j = json::parse(get("/api/v1/stats/ingest").body);
    EXPECT_EQ(j, json::parse(R"({"total_videos":3,"total_chunks":7,"sentence_chunks":2,"cut_chunks":1,)"
                             R"("time_chunks":1,"searchable_chunks":2,"chunks_with_visual":2,)"
                             R"("chunks_with_summary":2,"pending_videos":2})"));
}

TEST_F(SmallEndpoints, IngestStatisticsAnswer500WhenAStatementFails) {
    // Only the chunk table goes; the videos table could still be counted. The reply must
    // nevertheless be a bare 500, not a partial set of numbers.
    schema_->exec("DROP TABLE chunk CASCADE");
    LogCapture logs;
    const HttpReply r = get("/api/v1/stats/ingest");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "");
    // The failure must not be logged at warning level or above; lower levels are allowed.
    for (const auto& e : logs.entries()) EXPECT_LT(e.level, spdlog::level::warn) << e.message;
}

// ---- upload account ----

TEST_F(SmallEndpoints, TheAccountReportCountsEntriesAndListsDemoVideos) {
    // Each temporary stream closes at the end of its statement, so the files exist before the
    // request. The expected count of 3 is a.mp4, the hidden file and the directory "sub".
    std::ofstream(home_ / "a.mp4") << "x";
    std::ofstream(home_ / ".hidden") << "x";
    fs::create_directories(home_ / "sub" / "deeper");
    std::ofstream(home_ / "sub" / "b.mp4") << "x";  // not counted: no recursion
    // The paths hold "demo" as a directory, as the start of a directory name and inside a file
    // name; all three are listed whatever their status. Only u2 has it nowhere and is left out.
    add_video("u1", "/srv/sftpgo/data/demo/a.mp4", "pending");
    add_video("u2", "/other/c.mp4", "completed");
    add_video("u3", "/elsewhere/demo_clips/b.mp4", "completed");
    add_video("u4", "/elsewhere/my-demo.mp4", "failed");

    const HttpReply r = get("/test/stats/sftpgo");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json j = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(j["username"], "demo");
    EXPECT_EQ(j["home_dir"], home_.string());
    EXPECT_EQ(j["files_count"], 3);
    EXPECT_EQ(j["registered_videos"],
              json::parse(R"([{"uuid":"u1","file_name":"a.mp4","status":"pending"},)"
                          R"({"uuid":"u3","file_name":"b.mp4","status":"completed"},)"
                          R"({"uuid":"u4","file_name":"my-demo.mp4","status":"failed"}])"));
    EXPECT_TRUE(j["last_login"].is_null());
    // Checked on the raw text because `j` is a plain json object, which sorts its keys and so
    // forgets their order. The expected start is 12 characters long.
    EXPECT_EQ(r.body.substr(0, 12), R"({"username":)");

    // The running server picks up the new directory on the next request. An absent home directory
    // gives a count of 0, not an error.
    home_ = home_dir_.path() / "absent";
    EXPECT_EQ(json::parse(get("/test/stats/sftpgo").body)["files_count"], 0);

    schema_->exec("DROP TABLE videos CASCADE");
    const HttpReply failed = get("/test/stats/sftpgo");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "");
}

TEST_F(SmallEndpoints, TheUploadRootSettingChangesNothingInTheReport) {
    std::ofstream(home_ / "a.mp4") << "x";
    // The fixture's server is stopped first, because changing the environment while its threads
    // may be reading it would be a data race.
    server_.reset();
    // Set before the server's threads start, restored after they end.
    ScopedEnv env("QUORVANE_SFTP_ROOT", home_.string());
    auto s = serve(state_);
    const json j = json::parse(s->request("GET", "/api/v1/stats/sftpgo").body);
    // Had the setting been used, home_dir would be the temporary path. The built-in directory may
    // or may not exist on the machine, so the expected count is taken from the disk at run time
    // and is 0 when it is missing.
    const std::string builtin = core::config::default_upload_root();
    EXPECT_EQ(j["home_dir"], builtin);
    EXPECT_EQ(j["files_count"], entries_in(builtin));
    s.reset();
}

// ---- cache switch ----

TEST_F(SmallEndpoints, TheSwitchSetsAndConfirmsEitherValue) {
    struct Case {
        bool enabled;
        const char* reply;
    };
    // The order matters: the cases run against one server and cover switching both ways as well as
    // setting a value that is already set.
    const Case kCases[] = {
        {false, R"({"success":true,"cache_enabled":false,"message":"Cache disabled"})"},
        {true, R"({"success":true,"cache_enabled":true,"message":"Cache enabled"})"},
        {true, R"({"success":true,"cache_enabled":true,"message":"Cache enabled"})"},  // again: same reply
        {false, R"({"success":true,"cache_enabled":false,"message":"Cache disabled"})"},
    };
    for (const auto& c : kCases) {
        // A fresh capture for each case, so the counts of 1 below belong to a single request.
        LogCapture logs;
        const HttpReply r = post("/api/v1/config/cache", c.enabled ? R"({"enabled":true})" : R"({"enabled":false})");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.reply);
        // The server runs inside the test process, so the setting it changed can be read here
        // directly.
        EXPECT_EQ(core::config::runtime_cache_enabled(), c.enabled);
        // The MongoDB result cache follows the switch.
        EXPECT_EQ(state_->mongo_cache.is_enabled(), c.enabled);
        const std::string word = c.enabled ? "true" : "false";
        EXPECT_EQ(logs.count_starting_with("[cache_toggle] Setting cache enabled to: " + word), 1);
        EXPECT_EQ(logs.count_starting_with("Cache enabled set to: " + word), 1);
        EXPECT_EQ(logs.count_starting_with("[cache_toggle] SUCCESS"), 1);
    }
}

TEST_F(SmallEndpoints, ABodyThatDoesNotFitIsRefusedBeforeTheSwitch) {
    // Starts from off, so that a refused body asking for true would be noticed if it took effect.
    post("/api/v1/config/cache", R"({"enabled":false})");
    struct Case {
        const char* body;
        Headers headers;
        unsigned status;
    };
    // Well-formed JSON with a missing or non-boolean member gives 422, with no conversion from
    // "true" or 1. A wrong content type gives 415 even though the body would fit, and text that is
    // not JSON gives 400.
    const Case kCases[] = {
        {R"({"enabled":"true"})", {{"Content-Type", "application/json"}}, 422},
        {R"({"enabled":1})", {{"Content-Type", "application/json"}}, 422},
        {R"({})", {{"Content-Type", "application/json"}}, 422},
        {R"({"enabled":true})", {{"Content-Type", "text/plain"}}, 415},
        {R"({"enabled":tru)", {{"Content-Type", "application/json"}}, 400},
    };
    for (const auto& c : kCases) {
        LogCapture logs;
        const HttpReply r = post("/api/v1/config/cache", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_FALSE(core::config::runtime_cache_enabled()) << c.body;
        // The handler logs under this prefix before setting the value, so zero lines shows that
        // the request was turned away earlier.
        EXPECT_EQ(logs.count_starting_with("[cache_toggle]"), 0) << c.body;
        EXPECT_EQ(logs.count_starting_with("Cache enabled set to"), 0) << c.body;
    }
}

// ---- chunk lookup ----

TEST_F(SmallEndpoints, AChunkIsFoundOnlyUnderItsOwnUuidAndExactId) {
    const std::string uuid = "0123456789abcdef0123456789abcdef";
    const std::string other = "fedcba9876543210fedcba9876543210";
    auto chunk = core::chunk::Chunk::create(7, uuid, "sentence_1", core::chunk::ChunkType::sentence,
                                            core::chunk::ChunkRule::rule1, 25, 75, json{{"text", "hello"}}, 25.0)
                     .with_text_content("hello");
    register_videos({uuid, other});
    store_->store_chunk(chunk);
    store_->store_chunk(core::chunk::Chunk::create(8, other, "cut_1", core::chunk::ChunkType::cut,
                                                   core::chunk::ChunkRule::rule1, 0, 10, json::object(), 25.0));

    const HttpReply found = get("/api/v1/file/" + uuid + "/chunk/sentence_1");
    ASSERT_EQ(found.status, 200u) << found.body;
    // The expected body is the store's own record in its JSON form, so the reply may not wrap it
    // or leave out a field.
    EXPECT_EQ(found.body, core::json::to_string(*store_->get_chunk_by_chunk_id_and_uuid("sentence_1", uuid)));
    EXPECT_EQ(json::parse(found.body)["text_content"], "hello");

    struct Case {
        std::string uuid;
        std::string chunk_id;
    };
    // Both parts must match together and letter for letter. The first two cases use ids that exist
    // under the other video, the next two differ only in letter case, and the last id is stored
    // nowhere.
    const Case kCases[] = {
        {other, "sentence_1"},  // the id exists, under another video
        {uuid, "cut_1"},
        {"0123456789ABCDEF0123456789ABCDEF", "sentence_1"},
        {uuid, "Sentence_1"},
        {uuid, "sentence_2"},
    };
    for (const auto& c : kCases) {
        LogCapture logs;
        const HttpReply r = get("/api/v1/file/" + c.uuid + "/chunk/" + c.chunk_id);
        EXPECT_EQ(r.status, 404u) << c.uuid << " " << c.chunk_id;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(logs.count_starting_with("[get_chunk_by_path] Not found: " + c.uuid + ":" + c.chunk_id), 1);
    }
}

TEST_F(SmallEndpoints, AFailingStoreAnswers500NamingTheRequest) {
    // Makes the lookup itself fail. The uuid "abc" is not refused for its shape: the request gets
    // as far as the store and ends in 500, not 404.
    schema_->exec("DROP TABLE chunk CASCADE");
    LogCapture logs;
    const HttpReply r = get("/api/v1/file/abc/chunk/sentence_1");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "");
    int lines = 0;
    for (const auto& e : logs.entries()) {
        // Looks only at lines that begin with the route's prefix; rfind with position 0 can match
        // nowhere else.
        if (e.message.rfind("[get_chunk_by_path]", 0) != 0) continue;
        ++lines;
        EXPECT_EQ(e.level, spdlog::level::err);
        // The store's text (which names the missing relation) stays out of the line.
        EXPECT_EQ(e.message, "[get_chunk_by_path] DB error: abc:sentence_1");
    }
    // Without this count the loop would also pass if the route had logged nothing.
    EXPECT_EQ(lines, 1);
}
