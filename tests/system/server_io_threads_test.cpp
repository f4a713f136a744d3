// test-labels: system server
// The built servers' I/O threads as an operator sets them: QUORVANE_HTTP_IO_THREADS names how
// many threads move the connections' bytes, and without a usable value the server runs one per
// CPU it may run on. Each count is read from /proc (the threads are named "http-io"), and the
// server streams byte ranges to many clients at once on it.
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = quorvane::core::process;
namespace testing_ = quorvane::testing;
using Clock = std::chrono::steady_clock;

// SetUp inserts the video's row under this id itself, so the tests ask for the file without having
// registered anything first.
constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kFileBytes = 4 * 1024 * 1024;
// Has to stay below kFileBytes: stream_ranges takes its offsets modulo the difference of the two.
constexpr std::size_t kRangeBytes = 96 * 1024;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and a slow call of it can overrun the limit.
bool wait_for(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The threads of `pid` named `name` (a thread that ended while being read does not count).
std::size_t threads_named(pid_t pid, const std::string& name) {
    std::size_t n = 0;
    // With an error code given, a pid that has no /proc entry makes an empty loop and a count of 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        // The kernel ends comm with a newline, which must go before the comparison. A thread that
        // has ended since the listing reads as an empty string and adds 0.
        std::string comm = read_file(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        n += comm == name;
    }
    return n;
}

// A child inherits its parent's affinity mask, so the mask of the test process is also the
// server's: under `taskset -c 0-3` this gives 4 on a larger machine too. 0 stands for a failed
// call, which the test rules out before using the number.
std::size_t cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Runs one server at a time as a child process. The thread runner_ sits in process::run until the
// child ends, while the test's thread talks to it over HTTP and signals it through server_pid_.
// result_ belongs to the runner until runner_done_ is set or the thread is joined.
class ServerIoThreads : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(database_url, "DATABASE_URL");
        QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
        QV_REQUIRE_SERVICE(mongo_url, "MONGODB_URL");
        QV_REQUIRE_SERVICE(qdrant_url, "QDRANT_URL");
        schema_ = std::make_unique<testing_::TestSchema>();
        for (const char* d : {"output", "upload"}) fs::create_directories(dir_.path() / d);

        // Bytes that differ at every offset, so a range from the wrong place shows.
        video_ = dir_.path() / "video.mp4";
        // The fixed seed makes the same file on every run, so a failing range can be looked at
        // again.
        std::mt19937 random(7);
        std::string bytes(kFileBytes, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        testing_::write_file(video_, bytes);
        bytes_ = std::move(bytes);
        // The row is written straight into the table because the file is random bytes, not a video
        // that could be probed; its duration is simply stated.
        schema_->exec(fmt::format("INSERT INTO videos (file_uuid, file_path, file_name, duration) "
                                  "VALUES ('{}', '{}', 'video.mp4', 10)",
                                  kUuid, video_.string()));

        env_ = process::Environment::current();
        // Values from the caller's shell would leak into the servers; the thread setting above all
        // has to be absent for the case that tests it unset.
        for (const char* name : {"QUORVANE_LOG", "QUORVANE_SERVER_PORT", "QUORVANE_HTTP_IO_THREADS"}) {
            env_.unset(name);
        }
        env_.set("NO_COLOR", "1");
        env_.set("DATABASE_SCHEMA", schema_->name());
        env_.set("QUORVANE_REDIS_PREFIX", testing_::unique_name("iothreads") + ":");
        env_.set("QUORVANE_OUTPUT_DIR", (dir_.path() / "output").string());
        env_.set("QUORVANE_SFTP_ROOT", (dir_.path() / "upload").string());
    }

    void TearDown() override { stop_server(); }

    // Starts `program server` with the test's environment, QUORVANE_HTTP_IO_THREADS set to
    // `threads` unless it is empty, and waits until /health answers.
    void start_server(const std::string& program, const std::optional<std::string>& threads) {
        port_ = testing_::unused_port();
        // One test starts several servers. A runner_done_ left true by the last one would end the
        // wait below at once and fail the start.
        server_pid_ = 0;
        runner_done_ = false;
        process::Command command{
            .argv = {std::string(QUORVANE_BINARY_DIR) + "/" + program, "server", "--port", std::to_string(port_)}};
        // The setting goes into this command's copy of the environment, so one case's thread count
        // does not reach the next.
        command.env = env_;
        if (threads) command.env->set("QUORVANE_HTTP_IO_THREADS", *threads);
        command.stdin_mode = process::Stdin::Null;
        command.timeout = 10min;
        command.on_start = [this](pid_t pid) { server_pid_ = pid; };
        // The command is captured by copy because this function returns while the run goes on. An
        // exception leaving the thread would end the whole test process, so its text is kept for
        // the assertion below.
        runner_ = std::thread([this, command] {
            try {
                result_ = process::run(command);
            } catch (const std::exception& e) {
                result_.err = e.what();
            }
            runner_done_ = true;
        });
        ASSERT_TRUE(wait_for(120s, [&] {
            // A server that dies while starting ends the wait here, and the next assertion reports
            // it with its output instead of after 120 s.
            if (runner_done_) return true;
            try {
                return testing_::http_request("127.0.0.1", port_, "GET", "/health").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        }));
        ASSERT_FALSE(runner_done_) << result_.out << result_.err;
    }
    // Does nothing once the runner is joined, so TearDown may follow a test's own stop. There is
    // no second, harder signal: the join lasts until the server obeys or the run's 10 minutes are
    // over.
    void stop_server() {
        if (!runner_.joinable()) return;
        if (server_pid_ > 0) ::kill(server_pid_, SIGTERM);
        runner_.join();
    }

    // `clients` requests at once, each for its own range of the video; every answer is checked.
    void stream_ranges(int clients) {
        std::vector<std::future<std::string>> replies;
        for (int i = 0; i < clients; ++i) {
            replies.push_back(std::async(std::launch::async, [this, i] {
                // The modulus is 4194304 - 98304 = 4096000, so a range always ends inside the
                // file. Client 1 starts at 131071; client 32 wraps from 4194272 to 98272.
                const std::size_t first = (static_cast<std::size_t>(i) * 131'071) % (kFileBytes - kRangeBytes);
                const std::size_t last = first + kRangeBytes - 1;
                auto r = testing_::http_request("127.0.0.1", port_, "GET", fmt::format("/api/v1/file/{}/video", kUuid),
                                                {{"Range", fmt::format("bytes={}-{}", first, last)}});
                // The clients report by text, and an empty string means a correct answer; the
                // test's own thread does the comparing below.
                if (r.status != 206) return fmt::format("client {}: status {}", i, r.status);
                if (r.header("content-range") != fmt::format("bytes {}-{}/{}", first, last, kFileBytes)) {
                    return fmt::format("client {}: Content-Range {}", i, r.header("content-range").value_or(""));
                }
                if (r.body != bytes_.substr(first, kRangeBytes)) return fmt::format("client {}: wrong bytes", i);
                return std::string();
            }));
        }
        for (auto& reply : replies) EXPECT_EQ(reply.get(), "");
    }

    testing_::TempDir dir_;
    std::unique_ptr<testing_::TestSchema> schema_;
    process::Environment env_;
    fs::path video_;
    std::string bytes_;
    int port_ = 0;
    std::atomic<pid_t> server_pid_{0};
    std::atomic<bool> runner_done_{false};
    std::thread runner_;
    process::Result result_;
};

TEST_F(ServerIoThreads, TheSettingNamesTheCountAndWithoutAUsableOneTheServerRunsOnePerCpu) {
    const std::size_t cpus = cpus_allowed();
    ASSERT_GT(cpus, 0u);
    struct Case {
        std::optional<std::string> setting;
        std::size_t expected;
    };
    // Unset, "0" and "many" fall back to the CPU count, while "100000" is a number and is held to
    // 256.
    const std::vector<Case> cases = {
        {std::nullopt, cpus}, {"1", 1}, {"3", 3}, {"0", cpus}, {"many", cpus}, {"100000", 256},
    };
    for (const char* program : {"quorvane", "quorvane_playground"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} with QUORVANE_HTTP_IO_THREADS {}", program, c.setting.value_or("unset")));
            start_server(program, c.setting);
            // A fatal assertion inside start_server leaves only that function, so the test has to
            // stop itself.
            if (HasFatalFailure()) return;
            // Each thread names itself as it starts: wait until all have, then for stragglers.
            std::size_t n = 0;
            // The wait ends as soon as the count is reached, so it cannot see a surplus: with "3"
            // it stops at three threads, and a fourth shows only in the exact count after the
            // pause.
            EXPECT_TRUE(wait_for(30s, [&] { return (n = threads_named(server_pid_, "http-io")) >= c.expected; }))
                << n << " of " << c.expected;
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(threads_named(server_pid_, "http-io"), c.expected);
            // With the setting "1" all 48 clients share a single I/O thread.
            stream_ranges(48);
            stop_server();
        }
    }
}

}  // namespace
