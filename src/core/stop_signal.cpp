/*
 * Turns SIGTERM and SIGINT into a process-wide flag plus a byte in a pipe. The handler and
 * request() both go through notify(), which sets the flag first and then writes to the pipe.
 * wait_for() sleeps on the pipe's read end but takes its answer from the flag. The flag and the
 * write descriptor are globals because a signal handler gets no object to work on.
 */
#include "core/stop_signal.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <algorithm>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/error.hpp"

namespace quorvane::core {
namespace {

std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be signal-safe");
// Holds -1 until the constructor has made the pipe; until then notify() sets the flag alone.
std::atomic<int> g_write_fd{-1};

void notify() noexcept {
    g_requested.store(true);
    int fd = g_write_fd.load();
    if (fd >= 0) {
        // The handler may interrupt code between a failed call and its look at errno, so the value
        // is put back after the write.
        int saved = errno;
        char byte = 1;
        // A full pipe already signals the request; the result does not matter.
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
        errno = saved;
    }
}

extern "C" void on_stop_signal(int) { notify(); }

}  // namespace

StopSignal::StopSignal() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw Error(std::string("Failed to create the stop pipe: ") + std::strerror(errno));
    }
    // Published before the handlers go in, so the first signal they catch already finds the pipe.
    g_write_fd.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // poll() still returns EINTR under SA_RESTART, which is why wait_for() accepts that error and
    // loops.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT}) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            throw Error(std::string("Failed to install the stop handler: ") +
                        std::strerror(errno));
        }
    }
}

StopSignal& StopSignal::install() {
    // Lives until the process ends: a handler may still fire during exit.
    static StopSignal* instance = new StopSignal();
    return *instance;
}

bool StopSignal::requested() const noexcept { return g_requested.load(); }

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    while (!requested()) {
        // Rounded up: with 0.4 ms left it polls for 1 ms, where 0 would spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds_[0], POLLIN, 0};
        // The cap keeps the value within int; a 150 s timeout is waited as 60, 60 and 30 s.
        int wait_ms = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
        int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno != EINTR) {
            // Cannot wait on the pipe: wait in short steps on the flag instead.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        }
    }
    return requested();
}

void StopSignal::request() noexcept { notify(); }

}  // namespace quorvane::core
