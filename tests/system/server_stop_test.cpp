// test-labels: system server
// The built servers as an operator runs them, against the local services: SIGTERM in the middle
// of a registration and of a box render stops them cleanly (status 0, no child left, no
// temporary directory left); a client that leaves takes its render with it; a burst of renders
// leaves the other routes answering; a server with few descriptors still serves a new client
// while slow ones hold connections; and `quorvane server` logs.
//
// ffmpeg is a wrapper that notes its pid and reads its input at the video's own pace (-re), so
// a render takes as long as the clip; the registration's scene-cut script is a stand-in that,
// once told to, waits with a child of its own.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
namespace net = boost::asio;
namespace process = quorvane::core::process;
namespace testing_ = quorvane::testing;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using quorvane::testing::read_file;
using quorvane::testing::wait_until;

// The stream is a temporary, closed at the end of its statement. That matters because Linux
// refuses to execute a file still open for writing.
void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// A process that has not ended (a zombie waiting for its reaper counts as ended).
bool alive(pid_t pid) {
    // A process that is gone has no stat file, which reads as an empty string.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is the end of it. The state letter is two characters on: "4242 (sleep) Z 1" gives Z. Text
    // too short to hold a state counts as alive.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// One raw client connection.
struct Conn {
    explicit Conn(int port) : socket(ioc) {
        socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    // A write error is dropped, since the server may already have closed the connection; the tests
    // learn of that by reading or through closed_by_server.
    void send(const std::string& bytes) {
        boost::system::error_code ec;
        net::write(socket, net::buffer(bytes), ec);
    }
    // What arrives until the server closes (or `limit` passes).
    std::string read_all(std::chrono::milliseconds limit) {
        std::string out;
        const auto until = Clock::now() + limit;
        char buf[16 * 1024];
        // With a blocking socket, read_some would wait past the limit whenever the server stays
        // silent. Here "would block" means sleep and try again, and any other error, the end of
        // the stream included, ends the loop with what has arrived.
        socket.non_blocking(true);
        while (Clock::now() < until) {
            boost::system::error_code ec;
            const std::size_t n = socket.read_some(net::buffer(buf), ec);
            if (ec == net::error::would_block) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }
    // Looks without waiting and without taking the byte, so it can be polled and leaves the data
    // for a later read. 0 is an orderly close, and an error such as a reset counts as closed too;
    // an unread byte counts as open.
    bool closed_by_server() {
        char byte;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Stays ahead of the socket, which is built on it: members are made in this order and
    // destroyed in reverse.
    net::io_context ioc;
    net::ip::tcp::socket socket;
};

// Runs a built server as a child on the thread runner_, with the "marks" directory as the channel
// between the test and the server's own children. The ffmpeg wrapper and the script append their
// pids there, and alive_count tells how many still run; a file named "slow" there turns the script
// from ending at once to waiting. result_ may be read after terminate or stop_server has joined
// the runner.
class ServerStop : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(database_url, "DATABASE_URL");
        QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
        QV_REQUIRE_SERVICE(mongo_url, "MONGODB_URL");
        QV_REQUIRE_SERVICE(qdrant_url, "QDRANT_URL");
        schema_ = std::make_unique<testing_::TestSchema>();
        for (const char* d : {"marks", "tmp", "scripts", "output", "upload", "videos"}) {
            fs::create_directories(dir_.path() / d);
        }
        env_ = process::Environment::current();
        // Left over from the caller's shell, these would change the limits and times that the
        // tests count on; a test that needs one passes it to start_server.
        for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT", "QUORVANE_FFMPEG_MAX_RUNS",
                                 "QUORVANE_HTTP_HEADER_TIMEOUT", "QUORVANE_SHUTDOWN_GRACE"}) {
            env_.unset(name);
        }
        env_.set("NO_COLOR", "1");
        env_.set("DATABASE_SCHEMA", schema_->name());
        env_.set("QUORVANE_REDIS_PREFIX", testing_::unique_name("stop") + ":");
        env_.set("QUORVANE_OUTPUT_DIR", (dir_.path() / "output").string());
        env_.set("QUORVANE_SFTP_ROOT", (dir_.path() / "upload").string());
        // Gives the server a temporary directory that nothing else uses, so an empty tmp() proves
        // that it left nothing behind.
        env_.set("TMPDIR", tmp().string());
        env_.set("QV_TEST_MARKS", marks().string());
        env_.set("QUORVANE_FFMPEG", (dir_.path() / "ffmpeg").string());
        env_.set("QUORVANE_SCRIPTS_DIR", (dir_.path() / "scripts").string());
        env_.set("QUORVANE_PYTHON_PATH", "/usr/bin/python3");  // the stand-in script needs nothing more
        // `$$` is the shell's pid, and exec keeps it, so the pid noted is that of ffmpeg itself
        // and not of a wrapper in front of it. The inner `ffmpeg` is found on PATH. Each run
        // appends, so the file also lists runs that have ended.
        write_script(dir_.path() / "ffmpeg",
                     "#!/bin/sh\necho $$ >> \"$QV_TEST_MARKS/ffmpeg.pids\"\nexec ffmpeg -nostdin -re \"$@\"\n");
        // The scene-cut stand-in: done at once, or, once "slow" is marked, waiting with a child.
        std::ofstream(dir_.path() / "scripts" / "cut_processor.py")
            << "import os, subprocess, sys, time\n"
               "marks = os.environ['QV_TEST_MARKS']\n"
               "if os.path.exists(os.path.join(marks, 'slow')):\n"
               "    child = subprocess.Popen(['sleep', '120'])\n"
               "    with open(os.path.join(marks, 'script.pids'), 'a') as f:\n"
               "        f.write(f'{os.getpid()}\\n{child.pid}\\n')\n"
               "    time.sleep(120)\n";

        // 40 s of clip outlasts the 30 s that render_request asks for by default. Read at its own
        // pace, such a render cannot finish within the few seconds in which the tests interrupt
        // it.
        const fs::path video = dir_.path() / "videos" / "long.mp4";
        testing_::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=40", "-pix_fmt", "yuv420p"},
                         video);
        video_ = video.string();

        // Runs with env_ complete, so the key is made with the same schema setting that the
        // servers get later.
        auto created = process::run({.argv = {binary("quorvane_playground"), "api-key", "create", "stop-test"},
                                     .env = env_, .stdin_mode = process::Stdin::Null, .timeout = 2min});
        ASSERT_TRUE(created.success()) << created.status_text() << ": " << created.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(created.out, m, std::regex("API Key: +(\\S+)"))) << created.out;
        key_ = m[1];
    }

    void TearDown() override { stop_server(); }

    static std::string binary(const char* name) { return std::string(QUORVANE_BINARY_DIR) + "/" + name; }
    fs::path marks() const { return dir_.path() / "marks"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    // Scripts look for this mark when they start, so it affects only the ones begun afterwards.
    // Tests that need a registered video call register_video first.
    void mark_slow() { std::ofstream(marks() / "slow") << "1"; }

    // A file not written yet gives an empty list, so the tests can poll before the first child has
    // started.
    std::vector<pid_t> pids(const char* file) const {
        std::vector<pid_t> out;
        std::ifstream in(marks() / file);
        for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
        return out;
    }
    std::size_t alive_count(const char* file) const {
        std::size_t n = 0;
        for (pid_t p : pids(file)) n += alive(p) ? 1 : 0;
        return n;
    }

    // Starts `argv` (a server program) with the test's environment plus `extra`, and waits until
    // /health answers.
    void start_server(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        port_ = testing_::unused_port();
        server_pid_ = 0;
        runner_ended_ = false;
        kill_ = std::make_shared<process::KillSwitch>();
        // The port goes last, after whatever the caller gave; the test that starts the server
        // through a shell relies on that to receive it in "$@".
        argv.insert(argv.end(), {"--port", std::to_string(port_)});
        process::Command command{.argv = std::move(argv)};
        command.env = env_;
        for (const auto& [k, v] : extra) command.env->set(k, v);
        command.stdin_mode = process::Stdin::Null;
        command.timeout = 10min;
        command.kill_switch = kill_;
        command.on_start = [this](pid_t pid) { server_pid_ = pid; };
        runner_ = std::thread([this, command] {
            result_ = process::run(command);
            // Set after result_, so a thread that sees it true may read the result.
            runner_ended_ = true;
        });
        ASSERT_TRUE(wait_until(120s, [&] {
            // Ends the wait early when the server died while starting; the second assertion below
            // then fails with its output.
            if (runner_done()) return true;
            try {
                return testing_::http_request("127.0.0.1", port_, "GET", "/health").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        }, 20ms));
        ASSERT_FALSE(runner_done()) << result_.out << result_.err;
    }
    // True as soon as the server itself is gone or a zombie, even if process::run has not returned
    // yet. The pid is 0 until the child has started, and without the check for that, a run just
    // begun would look ended.
    bool runner_done() const { return runner_ended_ || (server_pid_ > 0 && !alive(server_pid_)); }

    // SIGTERM, then waits for the server's end; false when it did not end within `limit`.
    bool terminate(std::chrono::seconds limit) {
        // Once the run has reaped it, its pid may name another process by now.
        if (!runner_ended_ && server_pid_ > 1) ::kill(server_pid_, SIGTERM);
        const bool ended = wait_until(limit, [&] { return runner_done(); }, 20ms);
        // Joins the runner in either case, so the caller may read result_ afterwards; a server
        // that outstayed the limit is killed here.
        stop_server();
        return ended;
    }
    // Unlike terminate, this asks nothing of the server: a run still going is ended through its
    // kill switch. After the join it does nothing, so TearDown can call it again.
    void stop_server() {
        if (runner_.joinable()) {
            if (!runner_ended_) kill_->kill();
            runner_.join();
        }
    }

    testing_::Headers with_key() const { return {{"X-API-Key", key_}}; }
    std::string register_json(const std::string& path) const {
        return json{{"file_path", path}}.dump();
    }
    // Must come before mark_slow, or the request would wait on the sleeping script. Gives an empty
    // string when the answer holds no file_uuid.
    std::string register_video(const std::string& path) {
        auto headers = with_key();
        headers.emplace_back("Content-Type", "application/json");
        auto r = testing_::http_request("127.0.0.1", port_, "POST", "/api/v1/files/register", headers,
                                        register_json(path));
        EXPECT_EQ(r.status, 200u) << r.body;
        auto body = json::parse(r.body);
        EXPECT_EQ(body["success"], true) << r.body;
        return body.value("file_uuid", "");
    }
    // Raw text for a Conn, so that the test holds the socket itself and can keep it open or drop
    // it in the middle of the answer.
    std::string render_request(const std::string& uuid, int seconds = 30) const {
        return fmt::format("GET /api/v1/file/{}/video/bbox?duration={} HTTP/1.1\r\nHost: x\r\n\r\n", uuid, seconds);
    }

    testing_::TempDir dir_;
    std::unique_ptr<testing_::TestSchema> schema_;
    process::Environment env_;
    std::string video_;
    std::string key_;
    int port_ = 0;
    std::atomic<pid_t> server_pid_{0};
    std::atomic<bool> runner_ended_{false};
    std::shared_ptr<process::KillSwitch> kill_ = std::make_shared<process::KillSwitch>();
    std::thread runner_;
    process::Result result_;
};

const std::vector<std::vector<std::string>>& programs() {
    static const std::vector<std::vector<std::string>> kPrograms = {
        {std::string(QUORVANE_BINARY_DIR) + "/quorvane", "server"},
        {std::string(QUORVANE_BINARY_DIR) + "/quorvane_playground", "server"},
    };
    return kPrograms;
}

TEST_F(ServerStop, SigtermDuringABoxRenderLeavesNoChildAndNoTemporaryDirectory) {
    for (const auto& program : programs()) {
        SCOPED_TRACE(program[0]);
        // A mark left by the previous program would stall this one's registration, and old pids
        // would mix with the new ones.
        fs::remove(marks() / "slow");
        fs::remove(marks() / "ffmpeg.pids");
        start_server(program, {{"QUORVANE_SHUTDOWN_GRACE", "1"}});
        const std::string uuid = register_video(video_);
        ASSERT_FALSE(uuid.empty());
        mark_slow();
        // Stays connected until the end of the loop's body, so what ends the render is the
        // server's stop and not a departed client.
        Conn client(port_);
        client.send(render_request(uuid));
        ASSERT_TRUE(wait_until(30s, [&] { return alive_count("ffmpeg.pids") > 0; }, 20ms)) << "no render started";
        // Without this, an empty directory after the stop would prove nothing.
        ASSERT_FALSE(fs::is_empty(tmp())) << "the render made no temporary directory";

        ASSERT_TRUE(terminate(30s)) << "the server did not stop";
        // No signal and status 0 together mean that the server ended by itself; one killed for
        // outstaying the limit would not show both.
        EXPECT_EQ(result_.term_signal, 0) << result_.status_text();
        EXPECT_EQ(result_.exit_code, 0) << result_.out << result_.err;
        EXPECT_EQ(alive_count("ffmpeg.pids"), 0u) << "ffmpeg outlived the server";
        EXPECT_TRUE(fs::is_empty(tmp())) << "a temporary directory outlived the server";
        EXPECT_NE(result_.out.find("Stopping API server"), std::string::npos) << result_.out;
    }
}

TEST_F(ServerStop, SigtermDuringARegistrationLeavesNoChild) {
    for (const auto& program : programs()) {
        SCOPED_TRACE(program[0]);
        fs::remove(marks() / "script.pids");
        start_server(program, {{"QUORVANE_SHUTDOWN_GRACE", "1"}});
        mark_slow();
        // Both programs work in one schema, so each registers a path of its own, told apart by the
        // server's pid.
        const fs::path copy = dir_.path() / "videos" / ("copy-" + std::to_string(server_pid_.load()) + ".mp4");
        fs::copy_file(video_, copy);
        // The answer cannot come while the script waits, so the request runs on another thread and
        // leaves this one free to send SIGTERM. The read ends when the server closes the
        // connection, or after 60 s.
        auto registering = std::async(std::launch::async, [&] {
            Conn client(port_);
            client.send("POST /api/v1/files/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "X-API-Key: " + key_ + "\r\nContent-Length: " +
                        std::to_string(register_json(copy.string()).size()) + "\r\n\r\n" + register_json(copy.string()));
            return client.read_all(60s);
        });
        // The script notes its own pid and its child's in one go, hence two. Both sleep for 120 s,
        // longer than this wait and the stop together, so they cannot be gone by having finished.
        ASSERT_TRUE(wait_until(60s, [&] { return alive_count("script.pids") == 2; }, 20ms)) << "the script did not start";

        ASSERT_TRUE(terminate(30s)) << "the server did not stop";
        EXPECT_EQ(result_.term_signal, 0) << result_.status_text();
        EXPECT_EQ(result_.exit_code, 0) << result_.out << result_.err;
        EXPECT_EQ(alive_count("script.pids"), 0u) << "the script or its child outlived the server";
        // Only waits for the client's thread; what the server answered, if anything, does not
        // matter here.
        registering.get();
        fs::remove(marks() / "slow");
    }
}

TEST_F(ServerStop, ADepartedClientsRenderEndsWithinTwoSeconds) {
    start_server(programs()[0]);
    const std::string uuid = register_video(video_);
    mark_slow();
    {
        // The block is the point: its end destroys the connection, which is how the client leaves.
        Conn client(port_);
        client.send(render_request(uuid));
        ASSERT_TRUE(wait_until(30s, [&] { return alive_count("ffmpeg.pids") > 0; }, 20ms)) << "no render started";
    }  // the client leaves
    // The render had about 30 s to go, so an end within two can only come from the departure. The
    // directory gets longer, as it may be removed after ffmpeg has ended.
    EXPECT_TRUE(wait_until(2s, [&] { return alive_count("ffmpeg.pids") == 0; }, 20ms)) << "the render outlived its client";
    EXPECT_TRUE(wait_until(5s, [&] { return fs::is_empty(tmp()); }, 20ms)) << "the render's directory stayed";
}

TEST_F(ServerStop, EightyRendersAtOnceLeaveTheOtherRoutesAnswering) {
    start_server(programs()[0], {{"QUORVANE_FFMPEG_MAX_RUNS", "4"}});
    const std::string uuid = register_video(video_);
    mark_slow();
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<Conn>(port_));
        clients.back()->send(render_request(uuid));
    }
    // The cap must be reached first, or the probes below would measure an idle server.
    ASSERT_TRUE(wait_until(30s, [&] { return alive_count("ffmpeg.pids") >= 4; }, 20ms));
    std::size_t most = 0;
    for (int probe = 0; probe < 3; ++probe) {
        // Both requests of a round share the 5 s. A render takes about 30 s, so a route that
        // waited for one to finish would miss that.
        const auto started = Clock::now();
        EXPECT_EQ(testing_::http_request("127.0.0.1", port_, "GET", "/health").status, 200u);
        EXPECT_EQ(testing_::http_request("127.0.0.1", port_, "GET", "/api/v1/jobs", with_key()).status, 200u);
        EXPECT_LT(Clock::now() - started, 5s) << "the other routes waited behind the renders";
        // Keeps the highest count of three samples, half a second or more apart.
        most = std::max(most, alive_count("ffmpeg.pids"));
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_LE(most, 4u) << "more ffmpeg runs than the cap";
    // The renders beyond the cap and its queue were turned away at once, asked to come back.
    std::size_t busy = 0;
    for (auto& c : clients) {
        // Answers already sent wait in the socket's buffer, so a short read is enough for those
        // turned away. The renders still open cost 50 ms each, at most 4 s for all 80.
        const std::string answer = c->read_all(50ms);
        if (answer.starts_with("HTTP/1.1 503 ")) {
            ++busy;
            EXPECT_NE(answer.find("retry-after: "), std::string::npos) << answer;
        }
    }
    // 60 refusals out of 80 leave at most 20 renders that were running or queued.
    EXPECT_GE(busy, 60u);
    clients.clear();  // the rest leave; their renders end
    EXPECT_TRUE(wait_until(10s, [&] { return alive_count("ffmpeg.pids") == 0; }, 20ms));
}

TEST_F(ServerStop, WithFewDescriptorsANewClientIsServedWhileSlowOnesHoldConnections) {
    // The limit set in the shell passes to the server, and exec lets the server take over the
    // shell's pid, so the signals and checks by pid reach the server itself.
    const std::string cmd = fmt::format("ulimit -n 256 && exec '{}' server", binary("quorvane"));
    // The last "sh" fills $0; the `--port` and number that start_server appends then arrive as
    // "$@".
    start_server({"/bin/sh", "-c", cmd + " \"$@\"", "sh"}, {{"QUORVANE_HTTP_HEADER_TIMEOUT", "3"}});
    std::vector<std::unique_ptr<Conn>> slow;
    // 260 connections are more than the 256 descriptors the server may have in all, its own files
    // and service connections included. The blank line that ends a header is left out, so each
    // request stays half sent.
    for (int i = 0; i < 260; ++i) {
        slow.push_back(std::make_unique<Conn>(port_));
        slow.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n");  // never finished
    }
    // Gives the slow clients time to take up the descriptors before the new one arrives.
    std::this_thread::sleep_for(500ms);
    const auto started = Clock::now();
    auto reply = testing_::http_request("127.0.0.1", port_, "GET", "/health");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_LT(Clock::now() - started, 10s);
    // None of them stays open: closed to make room or after the header time-out.
    EXPECT_TRUE(wait_until(30s, [&] {
        for (auto& c : slow) {
            if (!c->closed_by_server()) return false;
        }
        return true;
    }, 20ms)) << "half-sent requests stayed open";
}

TEST_F(ServerStop, TheServerProgramLogsItsStartAndTheErrorsOfRequests) {
    start_server(programs()[0]);
    auto headers = with_key();
    headers.emplace_back("Content-Type", "application/json");
    // "(" is an unclosed group, which no regex parser accepts. Only the log line about it is
    // checked further down, so any HTTP status will do here.
    auto r = testing_::http_request("127.0.0.1", port_, "POST", "/api/v1/files/register", headers,
                                    json{{"file_path", (dir_.path() / "videos").string()}, {"pattern", "("}}.dump());
    EXPECT_NE(r.status, 0u);
    // The output is in result_ only once the run has ended, so the stop comes before the log is
    // searched.
    ASSERT_TRUE(terminate(30s));
    EXPECT_EQ(result_.exit_code, 0) << result_.status_text();
    const std::string& out = result_.out;
    // The newline pins the whole port number: without it, port 4000 would also match a line that
    // names 40001.
    EXPECT_NE(out.find("Starting API server on 127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Starting API server at http://127.0.0.1:" + std::to_string(port_)), std::string::npos) << out;
    EXPECT_NE(out.find("[REGISTER] Invalid regex pattern"), std::string::npos) << out;
}

}  // namespace
