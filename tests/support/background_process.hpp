#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The one way the tests start a server of their own (stand-ins, redis-server) and stop it.
namespace quorvane::testing {

// Where a background child's standard streams go. Descriptors above 2 are never passed on, so a
// pipe the test holds (a death test's) does not stay open in the server.
struct ChildStdio {
    bool stdin_null = false;
    // Standard output to this file (created or truncated; "/dev/null" discards it); empty
    // inherits the test's.
    std::filesystem::path stdout_file{};
    // Standard error to the same place as standard output.
    bool stderr_to_stdout = false;
};

// How waiting for a started child ended.
enum class Readiness { Ready, Exited, TimedOut };

// A child process running beside a test: started by `start`, stopped and reaped by `stop` or
// the destructor. Not copyable; use from one thread.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Starts argv[0] (a path, or a bare name looked up on PATH) with the test's environment.
    // Returns 0, or the errno-style code of posix_spawn when it could not start (nothing runs).
    int start(std::vector<std::string> argv, const ChildStdio& stdio = {});

    // Polls `ready` every `poll` until it returns true (Ready), the child exits (Exited; it is
    // reaped) or `limit` passes (TimedOut; the child is stopped). Throws what `ready` throws.
    Readiness wait_ready(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                         std::chrono::milliseconds poll);

    // SIGTERM, then SIGKILL when the child has not ended within `grace`; reaps it. Does nothing
    // when no child runs.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The port number in a stand-in's --port-file (written whole, by rename, once it listens), or
// 0 while there is none.
int read_port_file(const std::filesystem::path& path);

// True when something accepts TCP connections on 127.0.0.1:port.
bool loopback_accepts(int port);

// A port on 127.0.0.1 that nothing listens on (bound once, then released). Throws
// std::runtime_error when no socket can be bound.
int unused_port();

// A loopback port held by a socket that listens but never accepts: connections complete in the
// kernel and then hang, and binding the port again fails ("Address already in use"). Closed on
// destruction. Throws std::runtime_error when no socket can listen. Not copyable.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace quorvane::testing
