#pragma once

// The workbench program's sub-commands: one dispatch of a parsed command to the workbench
// function that runs it, and the two commands that start the long-running parts above the
// workbench (`server`: the API server and the upload watcher; `worker`: the job worker).
// A command returns normally on success; it throws (quorvane::Error with its context chain) on
// failure, which start-up reports as an error with status 1, or workbench::ExitStatus to end
// the program with that status and nothing more.

#include "cli/args.hpp"

namespace quorvane::playground {

// Runs the parsed sub-command to its end.
void dispatch(const cli::Commands& command);

void run_server(const cli::Server& args);
void run_worker(const cli::Worker& args);

}  // namespace quorvane::playground
