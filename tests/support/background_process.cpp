/*
 * Runs a child process for a test and provides the loopback ports such tests need. start() spawns
 * the child, wait_ready() polls until it is ready, has exited or runs out of time, and stop() ends
 * it. They share pid_, which is positive only while there is a child to reap; start() and the
 * destructor both go through stop(), so one object never holds two children.
 */
#include "support/background_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvane::testing {
namespace {

// Port 0 asks the kernel to pick a free port at bind.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Reaps the child when it has ended; true when it did (or is no child of ours any more).
bool reaped(pid_t pid) {
    int status = 0;
    // WNOHANG makes this a poll: the result is 0 while the child still runs.
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || r < 0;
}

}  // namespace

BackgroundProcess::~BackgroundProcess() { stop(); }

// Returns 0 or the error number of posix_spawnp; after a failure there is no child to stop. argv
// is taken by value because the spawn call wants mutable strings.
int BackgroundProcess::start(std::vector<std::string> argv, const ChildStdio& stdio) {
    stop();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdio.stdin_null) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (!stdio.stdout_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdio.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (stdio.stderr_to_stdout) {
            // Follows the open, as actions run in order; both streams then share one file offset
            // and do not overwrite each other.
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
    }
    // Keeps the test's own sockets and files from leaking into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) pid_ = pid;
    return rc;
}

Readiness BackgroundProcess::wait_ready(const std::function<bool()>& ready,
                                        std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return Readiness::Ready;
        if (reaped(pid_)) {
            // The child is reaped and its pid may be reused, so stop() must not signal it.
            pid_ = -1;
            return Readiness::Exited;
        }
        std::this_thread::sleep_for(poll);
    }
    stop();
    return Readiness::TimedOut;
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool ended = false;
    // Polls before looking at the clock, so even a zero grace gets one check.
    while (!(ended = reaped(pid_)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// A missing, empty or non-numeric file gives 0, meaning no port yet.
int read_port_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    int port = 0;
    return in >> port ? port : 0;
}

bool loopback_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The port is released before returning, while HeldPort keeps its own.
int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

HeldPort::HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A throwing constructor skips the destructor, so the socket is closed here.
        close(fd_);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() { close(fd_); }

}  // namespace quorvane::testing
