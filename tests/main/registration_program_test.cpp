// test-labels: server
// Registration through the built `quorvane server` as a client meets it, against the local
// services, with stand-ins of the two registration scripts (real Python children of the
// server): the server killed with SIGKILL while a script runs and started again; ten
// registrations of one new file at once; a full disk (a file size limit on the server
// process) while the probe file is written, and the probe route once space is back; a path
// through links; text holding a NUL.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/api_key/api_key_service.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = quorvane::core::db;
namespace process = quorvane::core::process;
namespace testing_ = quorvane::testing;
using nlohmann::json;
using quorvane::testing::wait_until;

// The scene-cut stand-in. While the file hold-cut lies in the project root it only says that it
// started (cut-started) and waits until the server that started it is gone, then ends with no
// result; otherwise it writes two scenes. Either way it notes its run in runs.log.
constexpr const char* kCutStub = R"(import json, os, sys, time
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
def note(line):
    try:
        with open(os.path.join(root, "runs.log"), "a") as log:
            log.write(line + "\n")
    except OSError:
        pass
note("cut " + sys.argv[2])
if os.path.exists(os.path.join(root, "hold-cut")):
    parent = os.getppid()
    open(os.path.join(root, "cut-started"), "w").close()
    deadline = time.time() + 120
    while os.getppid() == parent and time.time() < deadline:
        time.sleep(0.05)
    sys.exit(1)
with open(sys.argv[2] + ".writing", "w") as out:
    json.dump({"scenes": [{"start_time": 0, "end_time": 0.4}, {"start_time": 0.4, "end_time": 1.0}]}, out)
os.replace(sys.argv[2] + ".writing", sys.argv[2])
)";
constexpr const char* kSceneStub = R"(import json, os, sys
with open(sys.argv[2] + ".writing", "w") as out:
    json.dump({"scenes": []}, out)
os.replace(sys.argv[2] + ".writing", sys.argv[2])
)";

// Starts the program named by the rest of its arguments with files limited to argv[1] bytes,
// SIGXFSZ ignored (so a write past the limit fails with EFBIG, as on a full disk).
constexpr const char* kSizeLimited =
    "import os, resource, signal, sys\n"
    "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
    "n = int(sys.argv[1])\n"
    "resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))\n"
    "os.execv(sys.argv[2], sys.argv[2:])\n";

// `quorvane server` on a port of its own, run by the process helper on a thread of its own.
class ServerRun {
public:
    ServerRun(const process::Environment& env, std::optional<std::size_t> file_size_limit = std::nullopt)
        : port_(testing_::unused_port()) {
        process::Command command;
        const std::string program = std::string(QUORVANE_BINARY_DIR) + "/quorvane";
        if (file_size_limit) {
            command.argv = {"/usr/bin/python3", "-c", kSizeLimited, std::to_string(*file_size_limit), program};
        } else {
            command.argv = {program};
        }
        for (const char* a : {"server", "--host", "127.0.0.1"}) command.argv.push_back(a);
        command.argv.push_back("--port");
        command.argv.push_back(std::to_string(port_));
        command.env = env;
        command.kill_switch = kill_;
        command.on_start = [this](pid_t pid) { pid_ = pid; };
        thread_ = std::thread([this, command] {
            try {
                result_ = process::run(command);
            } catch (const std::exception& e) {
                result_.err = e.what();
            }
            ended_ = true;
        });
        ready_ = wait_until(90s, [&] { return testing_::loopback_accepts(port_) || ended_; }, 50ms) && !ended_;
    }
    ~ServerRun() {
        kill_->kill();
        if (thread_.joinable()) thread_.join();
    }
    ServerRun(const ServerRun&) = delete;
    ServerRun& operator=(const ServerRun&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    // What the program printed, once it has ended.
    std::string output() const { return ended_ ? result_.out + result_.err : std::string(); }

    // Ends the server as a crash or an OOM kill would: SIGKILL to the server alone, its
    // children left as they are.
    void kill_hard() {
        ::kill(pid_.load(), SIGKILL);
        thread_.join();
    }

private:
    int port_;
    std::shared_ptr<process::KillSwitch> kill_ = std::make_shared<process::KillSwitch>();
    std::atomic<pid_t> pid_{0};
    process::Result result_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
    bool ready_ = false;
};

class RegistrationProgram : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(database_url, "DATABASE_URL");
        QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
        schema_ = std::make_unique<testing_::TestSchema>();
        store_ = db::PostgresDb::open(database_url, schema_->name());
        key_ = quorvane::core::api_key::ApiKeyService().generate_key(quorvane::core::api_key::ApiKeyType::user);
        store_->create_api_key(db::CreateApiKeyConfig(quorvane::core::api_key::ApiKeyService::extract_key_id(key_),
                                                      quorvane::core::api_key::hash_key(key_), "quser_",
                                                      "registration test", "user"));

        root_ = fs::canonical(dir_.path());
        fs::create_directories(project() / "scripts");
        fs::create_directories(output());
        fs::create_directories(uploads());
        testing_::write_file(project() / "scripts" / "cut_processor.py", kCutStub);
        testing_::write_file(project() / "scripts" / "scene_classifier.py", kSceneStub);
        // 1 s at 25 fps with a mono tone: 25 frames, one audio track.
        testing_::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "mpeg4", "-pix_fmt", "yuv420p",
                          "-c:a", "aac", "-ac", "1", "-shortest"},
                         clip());

        env_ = process::Environment::current();
        for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT"}) env_.unset(name);
        env_.set("DATABASE_SCHEMA", schema_->name());
        env_.set("QUORVANE_REDIS_PREFIX", testing_::unique_name("regprog") + ":");
        env_.set("QUORVANE_OUTPUT_DIR", output().string());
        env_.set("QUORVANE_SCRIPTS_DIR", (project() / "scripts").string());
        env_.set("QUORVANE_PYTHON_PATH", "/usr/bin/python3");
    }

    fs::path project() const { return root_ / "project"; }
    fs::path output() const { return root_ / "output"; }
    fs::path uploads() const { return root_ / "uploads"; }
    fs::path clip() const { return uploads() / "clip.mp4"; }

    testing_::HttpReply request(const ServerRun& server, const std::string& method, const std::string& target,
                                const std::optional<std::string>& body = std::nullopt) const {
        std::vector<std::pair<std::string, std::string>> headers = {{"X-API-Key", key_}};
        if (body) headers.emplace_back("Content-Type", "application/json");
        return testing_::http_request("127.0.0.1", server.port(), method, target, headers, body);
    }
    json register_file(const ServerRun& server, const fs::path& path) const {
        const auto r = request(server, "POST", "/api/v1/files/register", json{{"file_path", path.string()}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }

    pqxx::result sql(const std::string& statement) const { return db::exec(store_->pool(), statement); }
    std::string scalar(const std::string& statement) const {
        auto f = sql(statement).at(0)[0];
        return f.is_null() ? "NULL" : f.c_str();
    }
    int script_runs(const std::string& kind) const {
        const std::string log = testing_::read_file(project() / "runs.log");
        int n = 0;
        for (std::size_t at = log.find(kind + " "); at != std::string::npos; at = log.find(kind + " ", at + 1)) ++n;
        return n;
    }
    // The row of the video is whole: the cut summary of the stand-in, the audio track, and a
    // probe file that reads back.
    void expect_whole(const std::string& uuid) const {
        auto row = sql("SELECT cut_done, scene_done, cut_count, jsonb_array_length(audio_tracks) AS tracks FROM videos "
                       "WHERE file_uuid = '" + uuid + "'");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_TRUE(row[0]["cut_done"].as<bool>());
        EXPECT_TRUE(row[0]["scene_done"].as<bool>());
        EXPECT_EQ(row[0]["cut_count"].as<int>(), 2);
        EXPECT_FALSE(row[0]["tracks"].is_null()) << "no audio tracks stored";
        EXPECT_EQ(row[0]["tracks"].as<int>(0), 1);
        const auto probe = json::parse(testing_::read_file(output() / (uuid + ".probe.json")), nullptr, false);
        ASSERT_FALSE(probe.is_discarded()) << "the probe file is missing or not whole";
        EXPECT_EQ(probe["streams"].size(), 2u);
    }
    // Entries of the output directory that are neither result files nor the stand-ins' own.
    std::vector<std::string> stray_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(output())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with(".") || n.ends_with(".tmp") || n.ends_with(".writing")) names.push_back(n);
        }
        return names;
    }

    testing_::TempDir dir_;
    fs::path root_;
    std::unique_ptr<testing_::TestSchema> schema_;
    std::shared_ptr<db::PostgresDb> store_;
    std::string key_;
    process::Environment env_;
};

TEST_F(RegistrationProgram, AServerKilledDuringTheScriptsLeavesARegistrationTheNextOneCompletes) {
    testing_::write_file(project() / "hold-cut", "");
    std::string uuid;
    {
        ServerRun server(env_);
        ASSERT_TRUE(server.ready()) << server.output();
        std::thread client([&] {
            try {
                request(server, "POST", "/api/v1/files/register", json{{"file_path", clip().string()}}.dump());
            } catch (const std::exception&) {
                // The connection ends with the server.
            }
        });
        const bool started = wait_until(120s, [&] { return fs::exists(project() / "cut-started"); }, 50ms);
        if (started) {
            auto rows = sql("SELECT file_uuid, audio_tracks IS NULL AS unfinished FROM videos");
            ASSERT_EQ(rows.size(), 1u);
            uuid = rows[0]["file_uuid"].c_str();
            EXPECT_TRUE(rows[0]["unfinished"].as<bool>());
        }
        server.kill_hard();
        client.join();
        ASSERT_TRUE(started) << "the cut stand-in never started\n" << server.output();
    }
    fs::remove(project() / "hold-cut");

    // Started again, the same registration finishes what the killed one left.
    ServerRun server(env_);
    ASSERT_TRUE(server.ready()) << server.output();
    const json again = register_file(server, clip());
    EXPECT_EQ(again.value("success", false), true) << again.dump();
    EXPECT_EQ(again.value("already_exists", true), false) << again.dump();
    EXPECT_EQ(again.value("message", ""), "File registered successfully") << again.dump();
    EXPECT_EQ(again.value("file_uuid", ""), uuid);
    EXPECT_EQ(again.value("total_frames", 0), 25);
    expect_whole(uuid);
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "1");
    EXPECT_EQ(script_runs("cut"), 2);

    // Whole now: the next one finds it and runs nothing.
    const json third = register_file(server, clip());
    EXPECT_EQ(third.value("already_exists", false), true) << third.dump();
    EXPECT_EQ(third.value("file_uuid", ""), uuid);
    EXPECT_EQ(script_runs("cut"), 2);
}

TEST_F(RegistrationProgram, TenRegistrationsOfOneNewFileAtOnceGiveOneRowAndOneUuid) {
    ServerRun server(env_);
    ASSERT_TRUE(server.ready()) << server.output();
    constexpr int kClients = 10;
    std::vector<json> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { answers[i] = register_file(server, clip()); });
    }
    for (auto& t : clients) t.join();

    ASSERT_EQ(scalar("SELECT count(*) FROM videos"), "1");
    const std::string uuid = scalar("SELECT file_uuid FROM videos");
    int registered = 0;
    for (const auto& a : answers) {
        EXPECT_EQ(a.value("success", false), true) << a.dump();
        EXPECT_EQ(a.value("file_uuid", ""), uuid) << a.dump();
        if (a.value("already_exists", false)) {
            EXPECT_EQ(a.value("message", ""), "File already registered");
        } else {
            ++registered;
            EXPECT_EQ(a.value("message", ""), "File registered successfully");
        }
    }
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(script_runs("cut"), 1);
    expect_whole(uuid);
}

TEST_F(RegistrationProgram, AFullDiskLeavesNoProbeFileAndTheProbeRouteRecoversOnceThereIsSpace) {
    std::string uuid;
    {
        // Room for the scripts' small results, not for the probe file.
        ServerRun server(env_, 512);
        ASSERT_TRUE(server.ready()) << server.output();
        const json reg = register_file(server, clip());
        ASSERT_EQ(reg.value("success", false), true) << reg.dump();
        uuid = reg.value("file_uuid", "");
        EXPECT_TRUE(fs::exists(output() / (uuid + ".cut.json")));
        EXPECT_FALSE(fs::exists(output() / (uuid + ".probe.json")))
            << "a probe file cut short: " << testing_::read_file(output() / (uuid + ".probe.json")).size()
            << " bytes";
        EXPECT_EQ(stray_files(), std::vector<std::string>{});
        // Still no room: the route cannot keep its result, and leaves nothing either.
        EXPECT_EQ(request(server, "GET", "/api/v1/file/" + uuid + "/probe").status, 500u);
        EXPECT_FALSE(fs::exists(output() / (uuid + ".probe.json")));
        EXPECT_EQ(stray_files(), std::vector<std::string>{});
    }

    // Space is back: the route probes again and keeps a whole file.
    ServerRun server(env_);
    ASSERT_TRUE(server.ready()) << server.output();
    const auto first = request(server, "GET", "/api/v1/file/" + uuid + "/probe");
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(json::parse(first.body)["cached"], false);
    EXPECT_EQ(json::parse(first.body)["total_frames"], 25);
    const auto second = request(server, "GET", "/api/v1/file/" + uuid + "/probe");
    ASSERT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(json::parse(second.body)["cached"], true);
}

TEST_F(RegistrationProgram, LinksAreStoredResolvedAndNulTextIsRefused) {
    fs::create_directory_symlink(uploads(), root_ / "uploads-link");
    ServerRun server(env_);
    ASSERT_TRUE(server.ready()) << server.output();

    const json reg = register_file(server, root_ / "uploads-link" / "clip.mp4");
    ASSERT_EQ(reg.value("success", false), true) << reg.dump();
    EXPECT_EQ(reg.value("file_path", ""), clip().string());
    EXPECT_EQ(scalar("SELECT file_path FROM videos"), clip().string());
    EXPECT_EQ(scalar("SELECT file_name FROM videos"), "clip.mp4");

    struct Case {
        std::string target;
        std::string body;
        std::string answer;
    };
    const Case kCases[] = {
        {"/api/v1/files/register", R"({"file_path":")" + clip().string() + R"(\u0000.txt"})",
         "Request text must not contain a NUL character (in `file_path`)"},
        {"/api/v1/identity", R"({"face_json_path":"a.face.json","identity_name":"Ann\u0000x"})",
         "Request text must not contain a NUL character (in `identity_name`)"},
        {"/api/v1/search/universal", R"({"query":"a\u0000"})",
         "Request text must not contain a NUL character (in `query`)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const auto r = request(server, "POST", c.target, c.body);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "1");
}

}  // namespace
