// test-labels: worker
// The built workbench's `worker` sub-command on the local services, with the real analysis
// scripts (their results taken from fixture files) and the real completion check and follow-up
// work: two jobs of one video, triggered through the built server, under one worker and under
// two; a script that hangs; a store that fails.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/http/client.hpp"
#include "core/process/child.hpp"
#include "support/background_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/program_process.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"
#include "support/worker_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = quorvane::core::db;
namespace process = quorvane::core::process;
using json = nlohmann::json;
using quorvane::testing::ProgramProcess;
using quorvane::testing::wait_until;

// Loaded by every Python process the workers start: appends {"pid", "argv"} to the file named
// by QUORVANE_TEST_ARGV_LOG, then sleeps as long as QUORVANE_TEST_SCRIPT_DELAYS (a JSON object
// by script file name) says, so runs overlap as a slower analysis would make them (or hang).
constexpr const char* kSiteCustomize = R"(import json, os, sys, time
_log = os.environ.get("QUORVANE_TEST_ARGV_LOG")
if _log and sys.argv and sys.argv[0]:
    with open(_log, "a", encoding="utf-8") as _f:
        _f.write(json.dumps({"pid": os.getpid(), "argv": sys.argv}) + "\n")
    _delay = json.loads(os.environ.get("QUORVANE_TEST_SCRIPT_DELAYS") or "{}").get(os.path.basename(sys.argv[0]))
    if _delay:
        time.sleep(float(_delay))
)";

// What the fixture files hold: two cuts, two sentences, two speaker turns.
constexpr const char* kCut =
    R"({"frame_count":145,"fps":25.0,"scenes":[{"scene_number":1,"start_frame":0,"end_frame":60,"start_time":0.0,)"
    R"("end_time":2.4},{"scene_number":2,"start_frame":60,"end_frame":145,"start_time":2.4,"end_time":5.8}]})";
constexpr const char* kAsr =
    R"({"language":"en","language_probability":0.98,"segments":[{"start":0.5,"end":1.9,"text":"Good morning everyone."},)"
    R"({"start":2.9,"end":5.2,"text":"This is a test of speech recognition."}]})";
constexpr const char* kAsrx =
    R"({"language":"en","segments":[{"start_time":0.5,"end_time":1.9,"start_frame":12,"end_frame":48,)"
    R"("text":"Good morning everyone.","speaker_id":"SPEAKER_00"},{"start_time":2.9,"end_time":5.2,)"
    R"("start_frame":72,"end_frame":130,"text":"This is a test of speech recognition.","speaker_id":"SPEAKER_01"}]})";

class WorkerJobsTest : public quorvane::testing::WorkerFixture {
protected:
    void SetUp() override {
        if (!isolate("wj", kSiteCustomize)) return;
        for (const auto& [name, text] : {std::pair{"cut", kCut}, {"asr", kAsr}, {"asrx", kAsrx}}) {
            std::ofstream(dir_.path() / fmt::format("{}.fixture.json", name)) << text;
        }
        insert_video(quorvane::testing::media_fixtures() / "speech.mp4", "speech.mp4");
    }

    // The workers' environment: the test's services, schema, key prefix, collection and output
    // directory; the scripts' results from the fixture files, delayed as `delays` says.
    process::Environment worker_env(const json& delays, const std::map<std::string, std::string>& extra = {}) const {
        auto env = worker_base_env({"QUORVANE_SCRIPT_TIMEOUT_SECS"});
        env.set("QUORVANE_TEST_SCRIPT_DELAYS", delays.dump());
        for (const char* name : {"cut", "asr", "asrx"}) {
            std::string key = name;
            for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            env.set("QUORVANE_SCRIPT_FIXTURE_" + key, (dir_.path() / fmt::format("{}.fixture.json", name)).string());
        }
        for (const auto& [name, value] : extra) env.set(name, value);
        return env;
    }
    std::unique_ptr<ProgramProcess> start_worker(const process::Environment& env) const { return run_worker(env); }

    bool settled(std::int32_t id) const {
        const std::string s = job_status(id);
        return s == "completed" || s == "failed";
    }
    struct Row {
        std::string status;
        std::string error;
        int retry_count = 0;
    };
    // processor -> the job's row.
    std::map<std::string, Row> rows(std::int32_t job_id) const {
        std::map<std::string, Row> out;
        for (const auto& r : sql(fmt::format("SELECT processor, status, coalesce(error_message, ''), retry_count "
                                             "FROM processor_results WHERE job_id = {}",
                                             job_id))) {
            out[r[0].c_str()] = {r[1].c_str(), r[2].c_str(), r[3].as<int>()};
        }
        return out;
    }
    std::map<std::string, std::string> statuses(std::int32_t job_id) const {
        std::map<std::string, std::string> out;
        for (const auto& [kind, row] : rows(job_id)) out[kind] = row.status;
        return out;
    }
    // The pids of the runs of one script (by file name), in start order.
    std::vector<int> runs_of(const std::string& script) const {
        std::vector<int> out;
        std::ifstream in(argv_log());
        for (std::string line; std::getline(in, line);) {
            const json entry = json::parse(line);
            const auto& argv = entry.at("argv");
            if (!argv.empty() && fs::path(argv.at(0).get<std::string>()).filename() == script) {
                out.push_back(entry.at("pid").get<int>());
            }
        }
        return out;
    }
    std::map<std::string, std::string> pre_chunks() const {
        std::map<std::string, std::string> out;
        for (const auto& r : sql(fmt::format("SELECT processor_type, count(*) FROM pre_chunks WHERE file_uuid = '{}' "
                                             "GROUP BY processor_type",
                                             uuid_))) {
            out[r[0].c_str()] = r[1].c_str();
        }
        return out;
    }
};

// Prints the workers' logs when the test has failed.
struct LogsOnFailure {
    const std::vector<std::unique_ptr<ProgramProcess>>& workers;
    ~LogsOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            std::cout << "---- program " << i << ":\n" << workers[i]->tail(100000);
        }
    }
};

class TwoJobsOfOneVideo : public WorkerJobsTest, public ::testing::WithParamInterface<int> {};

// Two "process" requests for one video at once, through the built server: the second job waits
// for the first one's runs and takes their results. No run is killed, each module runs once,
// both jobs complete.
TEST_P(TwoJobsOfOneVideo, ShareEachRunInsteadOfKillingIt) {
    // The first job's asr ends soon and frees a slot (also under a limit of two) while its cut
    // runs on: the second job is then planned with that cut in flight.
    const auto env = worker_env({{"cut_processor.py", 6}, {"asr_processor.py", 1}, {"asrx_processor_custom.py", 1}});
    std::vector<std::unique_ptr<ProgramProcess>> workers;
    LogsOnFailure logs{workers};
    for (int i = 0; i < GetParam(); ++i) workers.push_back(start_worker(env));

    // An API key made as an operator makes one, and the server.
    const auto created = process::run({.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane_playground", "api-key",
                                                "create", "worker-jobs-test"},
                                       .env = env,
                                       .stdin_mode = process::Stdin::Null,
                                       .timeout = 2min});
    ASSERT_TRUE(created.success()) << created.status_text() << ": " << created.err;
    std::smatch key;
    ASSERT_TRUE(std::regex_search(created.out, key, std::regex("API Key: +(\\S+)"))) << created.out;
    const int port = quorvane::testing::unused_port();
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    std::vector<std::unique_ptr<ProgramProcess>> servers;
    LogsOnFailure server_log{servers};
    servers.push_back(std::make_unique<ProgramProcess>(
        env, dir_.path(), std::vector<std::string>{"quorvane", "server", "--host", "127.0.0.1", "--port",
                                                   std::to_string(port)}));
    quorvane::core::http::Client client;
    ASSERT_TRUE(wait_until(120s, [&] {
        try {
            return client.get(base + "/health").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    })) << servers.back()->tail();

    // Both requests at once.
    const json body = {{"processors", {"cut", "asr", "asrx"}}};
    std::vector<int> jobs(2, 0);
    std::vector<std::thread> requests;
    for (int i = 0; i < 2; ++i) {
        requests.emplace_back([&, i] {
            const quorvane::core::http::Client own;
            auto r = own.post_json(base + "/api/v1/file/" + uuid_ + "/process", body.dump(),
                                      {{"X-API-Key", key[1].str()}});
            if (r.status == 200) jobs[i] = json::parse(r.body).at("job_id").get<int>();
        });
    }
    for (auto& t : requests) t.join();
    ASSERT_NE(jobs[0], 0);
    ASSERT_NE(jobs[1], 0);
    ASSERT_NE(jobs[0], jobs[1]);

    ASSERT_TRUE(wait_until(300s, [&] { return settled(jobs[0]) && settled(jobs[1]); }))
        << job_status(jobs[0]) << " " << job_status(jobs[1]);
    for (auto& w : workers) w->stop(180s);
    // How the server ends on a signal is not this test's concern.
    servers.back()->signal(SIGTERM);
    ASSERT_TRUE(servers.back()->wait_exit(60s));

    const std::map<std::string, std::string> completed = {{"asr", "completed"}, {"asrx", "completed"}, {"cut", "completed"}};
    for (int id : jobs) {
        EXPECT_EQ(job_status(id), "completed") << id;
        EXPECT_EQ(statuses(id), completed) << id;
    }
    for (const auto& w : workers) EXPECT_EQ(w->count_containing("[PID] Killing"), 0u);
    for (const char* script : {"cut_processor.py", "asr_processor.py", "asrx_processor_custom.py"}) {
        EXPECT_EQ(runs_of(script).size(), 1u) << script;
    }
    EXPECT_EQ(pre_chunks(), (std::map<std::string, std::string>{{"asr", "2"}, {"asrx", "2"}, {"cut", "2"}}));
}

INSTANTIATE_TEST_SUITE_P(Workers, TwoJobsOfOneVideo, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("{}Workers", info.param); });

// A script that never ends is killed, with its process group, at the run's time-out; each such
// run is a failed try, and once the tries are used up the job fails.
TEST_F(WorkerJobsTest, AHangingScriptIsKilledAtItsTimeOutAndCountsAsAFailedTry) {
    const std::int32_t id = add_job({"cut", "asr"});
    std::vector<std::unique_ptr<ProgramProcess>> workers;
    LogsOnFailure logs{workers};
    workers.push_back(start_worker(worker_env({{"asr_processor.py", 3600}}, {{"QUORVANE_SCRIPT_TIMEOUT_SECS", "2"}})));

    ASSERT_TRUE(wait_until(240s, [&] { return settled(id); })) << job_status(id);
    workers.front()->stop();

    EXPECT_EQ(job_status(id), "failed");
    const auto r = rows(id);
    ASSERT_EQ(r.count("asr"), 1u);
    EXPECT_EQ(r.at("asr").status, "failed");
    EXPECT_NE(r.at("asr").error.find("asr_processor.py timed out after 2s"), std::string::npos) << r.at("asr").error;
    EXPECT_EQ(r.at("asr").retry_count, 2);
    EXPECT_EQ(r.at("cut").status, "completed");
    // The first try and two restarts, each script gone.
    const auto pids = runs_of("asr_processor.py");
    EXPECT_EQ(pids.size(), 3u);
    for (int pid : pids) {
        EXPECT_EQ(quorvane::testing::read_file(fmt::format("/proc/{}/cmdline", pid)).find("asr_processor.py"),
                  std::string::npos)
            << "the timed-out script " << pid << " still runs";
    }
}

// A store that fails fails its run: the run is retried on the result file it left (the script
// does not run again), and the job fails with the store's error once the tries are used up. A
// later job, whose first store fails once, retries that run and stores the rows from the same
// files.
TEST_F(WorkerJobsTest, AFailedStoreFailsTheRunAndARetryStoresTheKeptResult) {
    const std::string schema = schema_->name();
    // Refuses every pre-chunk row while the fault lasts: always, then (for the second job) only
    // the first row tried (a sequence counts across the rolled-back tries).
    sql(fmt::format("CREATE SEQUENCE \"{0}\".refusals", schema));
    auto refuse = [&](const std::string& condition) {
        sql(fmt::format("CREATE OR REPLACE FUNCTION \"{0}\".refuse_pre_chunks() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN IF {1} THEN RAISE EXCEPTION 'pre_chunks refused by the test'; END IF; RETURN NEW; END$$",
                        schema, condition));
    };
    refuse("true");
    sql(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON \"{0}\".pre_chunks FOR EACH ROW "
                    "EXECUTE FUNCTION \"{0}\".refuse_pre_chunks()",
                    schema));
    const std::vector<std::string> kinds = {"cut", "asr"};
    std::vector<std::unique_ptr<ProgramProcess>> workers;
    LogsOnFailure logs{workers};
    workers.push_back(start_worker(worker_env(json::object())));

    const std::int32_t first = add_job(kinds);
    ASSERT_TRUE(wait_until(240s, [&] { return settled(first); })) << job_status(first);
    EXPECT_EQ(job_status(first), "failed");
    for (const auto& [kind, what] : {std::pair{"asr", "ASR"}, {"cut", "CUT"}}) {
        const auto r = rows(first);
        ASSERT_EQ(r.count(kind), 1u) << kind;
        EXPECT_EQ(r.at(kind).status, "failed") << kind;
        EXPECT_EQ(r.at(kind).retry_count, 2) << kind;
        EXPECT_EQ(r.at(kind).error.rfind(fmt::format("Failed to store {} chunks for {}: ", what, uuid_), 0), 0u)
            << r.at(kind).error;
        EXPECT_NE(r.at(kind).error.find("pre_chunks refused by the test"), std::string::npos) << r.at(kind).error;
    }
    EXPECT_EQ(pre_chunks(), (std::map<std::string, std::string>{}));

    refuse(fmt::format("nextval('\"{0}\".refusals') <= 1", schema));
    const std::int32_t second = add_job(kinds);
    ASSERT_TRUE(wait_until(240s, [&] { return settled(second); })) << job_status(second);
    workers.front()->stop(180s);
    EXPECT_EQ(job_status(second), "completed");
    const auto r = rows(second);
    EXPECT_EQ(statuses(second), (std::map<std::string, std::string>{{"asr", "completed"}, {"cut", "completed"}}));
    // One of the two runs met the refusal and was retried.
    EXPECT_EQ(r.at("asr").retry_count + r.at("cut").retry_count, 1);
    EXPECT_EQ(pre_chunks(), (std::map<std::string, std::string>{{"asr", "2"}, {"cut", "2"}}));
    // Every try after the first read the result file the first run left.
    EXPECT_EQ(runs_of("asr_processor.py").size(), 1u);
    EXPECT_EQ(runs_of("cut_processor.py").size(), 1u);
}

}  // namespace
