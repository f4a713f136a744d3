#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background_process.hpp"

// Helpers for tests that talk to the stand-in servers of tests/standins/.
namespace quorvane::testing {

// One private stand-in process: `/usr/bin/python3 <script> --port 0 --port-file F --log L
// <extra args>`, started by the constructor (which waits until it listens) and killed by the
// destructor. Throws std::runtime_error when it does not come up. Not copyable.
class StandinServer {
public:
    StandinServer(const std::filesystem::path& script, std::vector<std::string> extra_args = {});
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& log_path() const { return log_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path log_;
    BackgroundProcess process_;
    int port_ = 0;
};

// The entries of a stand-in's JSON lines request log, oldest first; empty when there is none.
std::vector<nlohmann::json> read_request_log(const std::filesystem::path& log);

// The entries whose "path" contains `needle` (a collection name, a test's own path prefix).
std::vector<nlohmann::json> requests_matching(const std::filesystem::path& log,
                                              const std::string& needle);

// Sets (or, with nullopt, unsets) an environment variable for the scope and restores the old
// value after. Only for single-threaded test bodies.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A name no other test run uses (for collections, file UUIDs and path prefixes).
std::string unique_name(const std::string& stem);

}  // namespace quorvane::testing
