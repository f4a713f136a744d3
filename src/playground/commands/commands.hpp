#pragma once

// The workbench's sub-command handlers, one per record of cli::Commands, each in its own file
// of this folder (commands/<name>.cpp). A handler runs the sub-command to its end and returns
// normally on success; it throws (quorvane::Error with its context chain) on failure, which
// start-up reports as "Error: ..." with status 1. Handlers print their report lines on
// standard output (print_line) and open whatever connection they need themselves.
//
// Adding a handler: replace the body of its file; the dispatch table needs no change.

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "cli/args.hpp"

namespace quorvane::playground::commands {

void run(const cli::Register& args);
void run(const cli::Process& args);
void run(const cli::Chunk& args);
void run(const cli::Story& args);
void run(const cli::Vectorize& args);
void run(const cli::Play& args);
void run(const cli::Watch& args);
void run(const cli::System& args);
void run(const cli::Server& args);
void run(const cli::Worker& args);
void run(const cli::Query& args);
void run(const cli::Lookup& args);
void run(const cli::Resolve& args);
void run(const cli::Thumbnails& args);
void run(const cli::Status& args);
void run(const cli::Backup& args);
void run(const cli::ApiKey& args);
void run(const cli::Gitea& args);
void run(const cli::N8n& args);

// Thrown by a handler that ends the program with `status` and nothing more to report (an
// interrupted run: 130). Not an error: start-up prints nothing for it.
class ExitStatus {
public:
    explicit ExitStatus(int status) noexcept : status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Runs the handler of the parsed sub-command.
void dispatch(const cli::Commands& command);

// Writes `line` and a line feed to standard output and flushes it.
void print_line(std::string_view line);

// The error of a sub-command whose handler is not in this build yet:
// "the `<name>` sub-command is not built yet".
Error not_built(std::string_view name);

}  // namespace quorvane::playground::commands
