#pragma once

// A stop request from outside for the long-running sub-commands: SIGTERM and SIGINT set a
// flag and make a descriptor readable instead of ending the process, so a loop can finish its
// pass, stop what it runs and return normally.
//
//   auto& stop = StopSignal::install();   // before the loop starts
//   while (!stop.requested()) {
//       ...one pass...
//       stop.wait_for(poll_interval);     // a sleep that a signal cuts short
//   }
//
// The signal handler only stores to a lock-free atomic and writes one byte to a close-on-exec,
// non-blocking pipe, both async-signal-safe. The byte is never read back, so the descriptor
// stays readable and every waiter, on any thread, sees the request. Child processes do not
// inherit the handlers (a new program starts with default actions) nor the pipe.

#include <atomic>
#include <chrono>

namespace quorvane::core {

class StopSignal {
public:
    // Installs the handlers for SIGTERM and SIGINT on the first call and returns the process's
    // one instance; later calls return the same instance. Throws quorvane::Error when the pipe
    // or a handler cannot be set up.
    static StopSignal& install();

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // True once a stop was requested (by a signal or by request()).
    bool requested() const noexcept;

    // Blocks until a stop is requested or `timeout` has passed; returns requested().
    bool wait_for(std::chrono::milliseconds timeout) const;

    // Requests a stop from code, as the signals do. Safe from any thread and from a signal
    // handler.
    void request() noexcept;

    // Becomes readable once a stop was requested, for callers that poll several descriptors.
    int fd() const noexcept { return fds_[0]; }

private:
    StopSignal();
    int fds_[2] = {-1, -1};
};

}  // namespace quorvane::core
