#include "support/standin.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "support/test_env.hpp"

namespace quorvane::testing {
namespace {

std::filesystem::path fresh_dir() {
    auto base = std::filesystem::path(QUORVANE_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(base);
    auto dir = base / unique_name("standin");
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

// The pid separates processes running at once, the counter separates calls within one process, and
// the random part covers a pid that comes round again: "standin" in process 4711 first gives
// "standin_4711_0_" and a number below 1000000.
std::string unique_name(const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(rd() % 1000000);
}

StandinServer::StandinServer(const std::filesystem::path& script,
                             std::vector<std::string> extra_args)
    : dir_(fresh_dir()), log_(dir_ / "requests.jsonl") {
    const auto port_file = dir_ / "port";
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), "--port", "0",
                                     "--port-file", port_file.string(), "--log", log_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (process_.start(std::move(args)) != 0) {
        throw std::runtime_error("cannot start " + script.string());
    }
    // The port file doubles as the ready signal: the script is told port 0, and only a value above
    // 0 read from the file ends the wait, which leaves port_ set.
    auto readiness = process_.wait_ready([&] { return (port_ = read_port_file(port_file)) > 0; },
                                         std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (readiness == Readiness::Exited) {
        throw std::runtime_error(script.string() + " exited before listening");
    }
    if (readiness == Readiness::TimedOut) {
        throw std::runtime_error(script.string() + " did not start listening");
    }
}

StandinServer::~StandinServer() {
    // Stopped first, so that the script no longer writes into the directory being removed.
    process_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> read_request_log(const std::filesystem::path& log) {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<nlohmann::json> requests_matching(const std::filesystem::path& log,
                                              const std::string& needle) {
    std::vector<nlohmann::json> out;
    for (auto& entry : read_request_log(log)) {
        // An entry without "path" counts as having an empty one instead of throwing.
        if (entry.value("path", "").find(needle) != std::string::npos) out.push_back(entry);
    }
    return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer. An old_
    // left empty means the variable was not set, which differs from set to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace quorvane::testing
