#include "support/standin.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

extern char** environ;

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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only the standard streams are passed on: a pipe the test holds (a death test's) must not
    // stay open in the server.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + script.string());
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(port_file);
        if (in >> port_) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(script.string() + " exited before listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(script.string() + " did not start listening");
}

StandinServer::~StandinServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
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
        if (entry.value("path", "").find(needle) != std::string::npos) out.push_back(entry);
    }
    return out;
}

int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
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
