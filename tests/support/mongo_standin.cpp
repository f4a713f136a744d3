#include "support/mongo_standin.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvane::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits up to `limit` for the child to exit; true when it did (and was reaped).
bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

MongoStandIn::MongoStandIn(double ttl_sweep_secs) {
    const auto script = source_dir() / "tests" / "standins" / "mongo" / "server.py";
    const auto port_file = dir_.path() / "port";
    const auto log_file = dir_.path() / "commands.log";
    const auto out_file = dir_.path() / "server.out";
    const std::string sweep = std::to_string(ttl_sweep_secs);

    std::vector<std::string> args = {"/usr/bin/python3", script.string(), "--port", "0",
                                     "--port-file", port_file.string(), "--log",
                                     log_file.string(), "--ttl-sweep-secs", sweep};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start the MongoDB stand-in: " +
                                 std::string(std::strerror(rc)));
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(port_file)) {
            port_ = std::stoi(read_file(port_file));
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the MongoDB stand-in exited at start: " +
                                     read_file(out_file));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("the MongoDB stand-in did not start within 30 s: " +
                             read_file(out_file));
}

MongoStandIn::~MongoStandIn() { stop(); }

void MongoStandIn::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(pid_, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string MongoStandIn::url(int server_selection_timeout_ms) const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) +
           "/?serverSelectionTimeoutMS=" + std::to_string(server_selection_timeout_ms);
}

std::vector<nlohmann::ordered_json> MongoStandIn::commands() const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(dir_.path() / "commands.log");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
}

std::vector<nlohmann::ordered_json> MongoStandIn::commands_named(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& c : commands()) {
        const auto& cmd = c.at("command");
        if (!cmd.empty() && cmd.begin().key() == name) out.push_back(c);
    }
    return out;
}

}  // namespace quorvane::testing
