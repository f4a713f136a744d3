/*
 * Runs `process` with a wait callback bound to the process's stop signal, which is installed
 * before the command starts. An interrupted run leaves as ExitStatus, while other exceptions pass
 * through untouched.
 */
#include <chrono>
#include <iostream>

#include "workbench/process.hpp"
#include "playground/commands/commands.hpp"
#include "playground/stop_signal.hpp"

namespace quorvane::playground::commands {

// Ctrl+C and SIGTERM stop the running module's script and end the run with status 130.
void run(const cli::Process& args) {
    auto& stop = StopSignal::install();
    workbench::ProcessRequest request{args.target, args.modules, args.cloud, args.force,
                                          args.resume};
    workbench::ProcessEnvironment env;
    env.wait_for_stop = [&stop](std::chrono::milliseconds timeout) {
        return stop.wait_for(timeout);
    };
    try {
        workbench::process_command(request, std::cout, std::cerr, env);
    } catch (const workbench::Interrupted&) {
        // Flushed before the throw, because the flush at the end is skipped on this path.
        std::cout.flush();
        throw ExitStatus(130);
    }
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
