// test-labels: server media
// The public routes of the built programs, used over HTTP as anyone without a key can: a
// registered file swapped for a link under the running `quorvane server` is served by no route;
// a model query past the cap is refused before the embedding server hears of it; a page far past
// the end is empty; a thumbnail past the last frame is 404 and not cacheable; and with the
// database gone under `quorvane server` and `quorvane_playground server`, no answer names its
// host, port or user while the workbench's log keeps them.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/llm_standin_test.hpp"
#include "support/media_fixtures.hpp"
#include "support/standin.hpp"
#include "support/tcp_relay.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = quorvane::core::process;
namespace t = quorvane::testing;
using json = nlohmann::json;

std::string binary(const char* name) { return std::string(QUORVANE_BINARY_DIR) + "/" + name; }

// A built program serving in the background with an explicit environment, killed (its whole
// group) when stopped; what it wrote is kept.
class Program {
public:
    Program(std::vector<std::string> argv, process::Environment env) {
        command_.argv = std::move(argv);
        command_.env = std::move(env);
        command_.kill_switch = kill_;
        command_.timeout = 20min;
        thread_ = std::thread([this] {
            result_ = process::run(command_);
            exited_ = true;
        });
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool exited() const { return exited_; }
    // Its standard output and error so far are not read: stop() first.
    const process::Result& stop() {
        if (thread_.joinable()) {
            kill_->kill();
            thread_.join();
        }
        return result_;
    }

private:
    process::Command command_;
    std::shared_ptr<process::KillSwitch> kill_ = std::make_shared<process::KillSwitch>();
    process::Result result_;
    std::atomic<bool> exited_{false};
    std::thread thread_;
};

class PublicRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"DATABASE_URL", "REDIS_URL", "MONGODB_URL", "QDRANT_URL"}) {
            if (!t::service_env(name)) {
                if (t::services_required()) FAIL() << name << " is not set";
                GTEST_SKIP() << name << " is not set; start tools/services.sh to run this test";
            }
        }
        schema_ = std::make_unique<t::TestSchema>();
        tag_ = t::unique_name("pub");
        llm_ = std::make_unique<t::StandinServer>(t::llm_standin_script());
        fs::create_directories(out_dir());
        fs::create_directories(upload());
    }

    void TearDown() override {
        if (server_) {
            const auto& r = server_->stop();
            if (HasFailure()) std::cout << "---- server output (end):\n" << tail(r.out + r.err) << "\n";
        }
    }

    static std::string tail(const std::string& text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; }

    fs::path out_dir() const { return dir_.path() / "output"; }
    fs::path upload() const { return dir_.path() / "upload"; }

    // The environment the programs run in: this test's schema, key prefix, output directory and
    // embedding stand-in (under this test's tag), and `database_url`.
    process::Environment env(const std::string& database_url) const {
        auto e = process::Environment::current();
        e.set("DATABASE_URL", database_url);
        e.set("DATABASE_SCHEMA", schema_->name());
        e.set("QUORVANE_REDIS_PREFIX", tag_ + ":");
        e.set("QUORVANE_OUTPUT_DIR", out_dir().string());
        e.set("QUORVANE_EMBED_URL", llm_->url() + "/" + tag_);
        e.set("QDRANT_COLLECTION", tag_);
        e.set("QUORVANE_MAX_QUERY_CHARS", "40");
        e.set("NO_COLOR", "1");
        for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT"}) e.unset(name);
        if (qdrant_url_) e.set("QDRANT_URL", *qdrant_url_);
        return e;
    }

    // Starts `program server` on a free port and waits until /health answers.
    void start(const char* program, const std::string& database_url) {
        port_ = t::unused_port();
        server_ = std::make_unique<Program>(
            std::vector<std::string>{binary(program), "server", "--host", "127.0.0.1", "--port", std::to_string(port_)},
            env(database_url));
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && !server_->exited()) {
            try {
                if (t::loopback_accepts(port_) && request("GET", "/health").status == 200) return;
            } catch (const std::exception&) {
                // Not answering yet.
            }
            std::this_thread::sleep_for(200ms);
        }
        const auto& r = server_->stop();
        FAIL() << program << " server did not come up:\n" << tail(r.out + r.err);
    }

    t::HttpReply request(const std::string& method, const std::string& target, t::Headers headers = {},
                         const std::optional<std::string>& body = std::nullopt) const {
        return t::http_request("127.0.0.1", port_, method, target, headers, body);
    }
    t::HttpReply post(const std::string& target, const json& body, t::Headers headers = {}) const {
        headers.emplace_back("Content-Type", "application/json");
        return request("POST", target, headers, body.dump());
    }

    // A key made as an operator makes one.
    std::string make_key() const {
        process::Command c;
        c.argv = {binary("quorvane_playground"), "api-key", "create", "public-routes-test"};
        c.env = env(schema_->url());
        c.timeout = 2min;
        const auto r = process::run(c);
        EXPECT_TRUE(r.success()) << r.status_text() << ": " << r.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("API Key: +(\\S+)"))) << r.out;
        return m.size() > 1 ? m[1].str() : std::string();
    }

    // Registers a copy of the cut fixture in the upload directory through the API; its UUID.
    std::string register_video(const fs::path& path, const std::string& key) const {
        fs::create_directories(path.parent_path());
        fs::copy_file(t::media_fixtures() / "cuts.mp4", path, fs::copy_options::overwrite_existing);
        const auto reply = post("/api/v1/files/register", {{"file_path", path.string()}}, {{"X-API-Key", key}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        const json body = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(body.value("success", false), true) << reply.body;
        return body.value("file_uuid", std::string());
    }

    t::TempDir dir_;
    std::unique_ptr<t::TestSchema> schema_;
    std::string tag_;
    std::unique_ptr<t::StandinServer> llm_;
    std::unique_ptr<Program> server_;
    int port_ = 0;
    std::optional<std::string> qdrant_url_;  // else the services' Qdrant
};

TEST_F(PublicRoutes, AFileSwappedForALinkUnderTheServerIsServedByNoRoute) {
    start("quorvane", schema_->url());
    ASSERT_FALSE(HasFatalFailure());
    const std::string key = make_key();
    const fs::path video = upload() / "sub" / "video.mp4";
    const std::string uuid = register_video(video, key);
    ASSERT_FALSE(uuid.empty());
    const fs::path secret = dir_.path() / "secret.txt";
    std::ofstream(secret) << std::string(4096, 'S');

    struct Route {
        std::string target;
        t::Headers headers;
        unsigned ok;
    };
    const std::string base = "/api/v1/file/" + uuid;
    const std::vector<Route> kRoutes = {
        {base + "/video", {{"Range", "bytes=0-1023"}}, 206},
        {base + "/video", {}, 200},
        {base + "/video?start=0&end=1", {}, 200},
        {base + "/thumbnail?frame=0", {}, 200},
        {base + "/probe", {{"X-API-Key", key}}, 200},
    };
    auto forget_probes = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(out_dir())) {
            if (entry.path().string().ends_with(".probe.json")) fs::remove(entry.path());
        }
    };
    // Served while the file is the registered one; the range twice, so the server keeps its path.
    for (const auto& r : kRoutes) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(request("GET", r.target, r.headers).status, r.ok);
    }
    ASSERT_EQ(request("GET", base + "/video", {{"Range", "bytes=0-1023"}}).status, 206u);

    struct Swap {
        const char* what;
        std::function<void()> apply;
    };
    const Swap kSwaps[] = {
        {"a link to a secret file", [&] { fs::create_symlink(secret, video); }},
        {"a link to a directory", [&] { fs::create_directory_symlink(dir_.path(), video); }},
        {"a link to a video elsewhere", [&] { fs::create_symlink(t::media_fixtures() / "cuts.mp4", video); }},
    };
    for (const auto& swap : kSwaps) {
        SCOPED_TRACE(swap.what);
        fs::remove(video);
        swap.apply();
        forget_probes();  // so the probe route reads the file, not its saved result
        for (const auto& r : kRoutes) {
            const auto reply = request("GET", r.target, r.headers);
            EXPECT_EQ(reply.status, 404u) << r.target;
            EXPECT_EQ(reply.body, "") << r.target;
        }
        fs::remove(video);
    }
    // The registered file back in place is served again.
    fs::copy_file(t::media_fixtures() / "cuts.mp4", video);
    EXPECT_EQ(request("GET", base + "/video", {{"Range", "bytes=0-1023"}}).status, 206u);
}

TEST_F(PublicRoutes, QueryCapPagingAndThumbnailPastTheEnd) {
    start("quorvane", schema_->url());
    ASSERT_FALSE(HasFatalFailure());
    const std::string uuid = register_video(upload() / "v.mp4", make_key());
    ASSERT_FALSE(uuid.empty());

    // QUORVANE_MAX_QUERY_CHARS is 40 here.
    const auto within = post("/api/v1/search/smart", {{"uuid", uuid}, {"query", std::string(40, 'q')}});
    EXPECT_EQ(within.status, 200u) << within.body;
    for (const std::string& query : {std::string(41, 'q'), std::string(1 << 20, 'q')}) {
        const auto past = post("/api/v1/search/smart", {{"uuid", uuid}, {"query", query}});
        EXPECT_EQ(past.status, 400u) << query.size();
        EXPECT_EQ(past.body, R"({"error":"query is longer than 40 characters"})");
    }
    EXPECT_EQ(t::requests_matching(llm_->log_path(), tag_).size(), 1u)
        << "only the query within the cap may reach the embedding server";

    // Page 2^62 + 1 of 4: (page - 1) x 4 is 2^64, which wrapped round to page 1.
    const auto first = json::parse(request("GET", "/api/v1/files").body);
    ASSERT_EQ(first.at("data").size(), 1u) << first.dump();
    const auto far = request("GET", "/api/v1/files?page=4611686018427387905&page_size=4");
    ASSERT_EQ(far.status, 200u) << far.body;
    EXPECT_TRUE(json::parse(far.body).at("data").empty()) << far.body;

    const auto past_end = request("GET", "/api/v1/file/" + uuid + "/thumbnail?frame=100000");
    EXPECT_EQ(past_end.status, 404u);
    EXPECT_EQ(past_end.body, "");
    EXPECT_FALSE(past_end.header("cache-control"));
    const auto frame = request("GET", "/api/v1/file/" + uuid + "/thumbnail?frame=3");
    EXPECT_EQ(frame.status, 200u);
    EXPECT_EQ(frame.header("cache-control"), "public, max-age=86400");
}

// GET /health from many callers at once: one round of probes (one request to Qdrant, counted
// by the stand-in) serves them all while its all-ok verdict is fresh.
TEST_F(PublicRoutes, ManyHealthCallersShareOneRoundOfProbes) {
    t::StandinServer qdrant(t::source_dir() / "tests/standins/qdrant/qdrant_standin.py");
    qdrant_url_ = qdrant.url();
    start("quorvane", schema_->url());
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::thread> callers;
    std::vector<std::string> statuses(32 * 4);
    for (std::size_t c = 0; c < 32; ++c) {
        callers.emplace_back([&, c] {
            for (std::size_t i = 0; i < 4; ++i) {
                const auto reply = request("GET", "/health");
                const json body = json::parse(reply.body, nullptr, false);
                statuses[c * 4 + i] = reply.status == 200 && body.is_object() ? body.value("status", "") : reply.body;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    for (const auto& s : statuses) EXPECT_EQ(s, "ok");
    EXPECT_EQ(t::requests_matching(qdrant.log_path(), "/collections").size(), 1u);
}

TEST_F(PublicRoutes, WithTheDatabaseGoneNoAnswerNamesItAndTheLogDoes) {
    std::smatch user;
    const std::string url = schema_->url();
    ASSERT_TRUE(std::regex_search(url, user, std::regex("//([^:@/]+)[:@]"))) << "no user in the URL";
    for (const char* program : {"quorvane", "quorvane_playground"}) {
        SCOPED_TRACE(program);
        auto relayed = t::relay_database_url(url);
        start(program, relayed.url);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(request("GET", "/api/v1/files").status, 200u);
        relayed.relay->stop();
        request("GET", "/api/v1/files");  // drops the connection that broke with the relay
        const std::string port = std::to_string(relayed.relay->port());
        const std::string file = "/api/v1/file/0123456789abcdef0123456789abcdef";
        struct Case {
            const char* method;
            std::string target;
            std::optional<json> body;
        };
        const Case kCases[] = {
            {"POST", "/api/v1/search/universal", json{{"query", "x"}, {"uuid", "0123456789abcdef0123456789abcdef"}}},
            {"POST", "/api/v1/search/smart", json{{"uuid", "0123456789abcdef0123456789abcdef"}, {"query", "x"}}},
            {"GET", "/api/v1/files", std::nullopt},
            {"GET", file + "/trace/1/faces", std::nullopt},
            {"GET", "/api/v1/agents/5w1h/status", std::nullopt},
        };
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.target);
            const auto reply = c.body ? post(c.target, *c.body) : request(c.method, c.target);
            EXPECT_EQ(reply.status, 500u) << reply.body;
            EXPECT_NE(reply.body.find("connection to the database failed"), std::string::npos) << reply.body;
            for (const std::string& secret : {std::string("127.0.0.1"), port, user[1].str()}) {
                EXPECT_EQ(reply.body.find(secret), std::string::npos) << "the answer names " << secret;
            }
        }
        const auto& result = server_->stop();
        if (std::string(program) == "quorvane_playground") {
            // Its log (standard output) keeps the failed connection's own text.
            EXPECT_NE(result.out.find("port " + port), std::string::npos) << tail(result.out);
        }
        server_.reset();
    }
}

}  // namespace
