// The server program `quorvane`: parses its command line and runs one sub-command. Only
// `server` does work (the API server, until SIGTERM or SIGINT stops it cleanly); the other
// eighteen print what they parsed and end with status 0, opening nothing. Only `server` logs,
// with the workbench's formatter and QUORVANE_LOG filter; the others' only output is the lines
// below, the parser's texts and the final error report.
//
// Exit status: 0 after a sub-command that finished (and for help and version), 1 after an
// error (only `server` can fail: "Error: ..." with its causes on standard error), 2 for a usage
// error.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/server/server.hpp"
#include "cli/args.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/error_report.hpp"
#include "core/logging.hpp"
#include "core/text/display.hpp"

namespace {

namespace args = quorvane::cli;
using quorvane::core::text::debug_optional;
using quorvane::core::text::debug_optional_list;

void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

const char* boolean(bool value) { return value ? "true" : "false"; }

// "None" or "Some(n)".
template <typename Number>
std::string debug_number(const std::optional<Number>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// A secret is never printed, not even its length: only whether it was given.
std::string masked(const std::optional<std::string>& secret) { return secret ? "Some(\"****\")" : "None"; }

// Standard output is flushed first, so what was printed comes before the report.
int fail(const std::exception& error) {
    std::fflush(stdout);
    write_all(stderr, quorvane::core::error_report(error));
    return 1;
}

void handle_process(const args::Process& a) {
    line("Processing video: " + a.target);
    line("Modules: " + debug_optional_list(a.modules));
    line("Cloud modules: " + debug_optional_list(a.cloud));
    line(std::string("Force: ") + boolean(a.force) + ", Resume: " + boolean(a.resume));
}

void handle_watch(const args::Watch& a) { line("Watching directories: " + debug_optional(a.directories)); }

void handle_thumbnails(const args::Thumbnails& a) {
    line("Generating thumbnails");
    line("UUID: " + debug_optional(a.uuid));
    line("Count: " + std::to_string(a.count));
}

void handle_api_key(const args::ApiKey& a) {
    line("API Key action: " + std::string(args::variant_name(a.action)));
    line("Name: " + debug_optional(a.name));
    line("Key type: " + debug_optional(a.key_type));
    line("TTL: " + debug_number(a.ttl));
    line("Key: " + masked(a.key));
}

void handle_gitea(const args::Gitea& a) {
    line("Gitea action: " + std::string(args::variant_name(a.action)));
    line("Username: " + debug_optional(a.username));
    line("Token name: " + debug_optional(a.token_name));
    line("Scopes: " + debug_optional(a.scopes));
}

void handle_n8n(const args::N8n& a) {
    line("n8n action: " + std::string(args::variant_name(a.action)));
    line("API key: " + masked(a.api_key));
    line("Label: " + debug_optional(a.label));
    line("Expires in days: " + debug_number(a.expires_in_days));
}

// Without --port the port is the QUORVANE_SERVER_PORT setting (3002 when unset), as the option's
// help says. Returns after a stop request, or with start_server's error.
void run_server(const args::Server& a) {
    const std::uint16_t port = a.port.value_or(quorvane::core::config::server_port());
    line("Starting API server on " + a.host + ":" + std::to_string(port));
    std::fflush(stdout);
    quorvane::api::server::start_server(a.host, port);
}

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

void dispatch(const args::Commands& command) {
    std::visit(Overloaded{
                   [](const args::Register& a) { line("Registering video: " + a.path); },
                   [](const args::Process& a) { handle_process(a); },
                   [](const args::Chunk& a) { line("Generating chunks for: " + a.uuid); },
                   [](const args::Story& a) { line("Generating story for: " + a.uuid); },
                   [](const args::Vectorize& a) { line("Vectorizing chunks for: " + a.uuid); },
                   [](const args::Play& a) { line("Playing video: " + a.target); },
                   [](const args::Watch& a) { handle_watch(a); },
                   [](const args::System& a) {
                       line("Checking system resources...");
                       line("System Information:");
                       line("  CPU: (would show CPU info)");
                       line("  Memory: (would show memory info)");
                       if (a.gpu) line("GPU details: (would show GPU info if available)");
                       line("(System resource checking would be implemented here)");
                   },
                   [](const args::Server& a) { run_server(a); },
                   [](const args::Worker& a) {
                       line("Starting job worker");
                       line("Max concurrent: " + debug_number(a.max_concurrent));
                       line("Poll interval: " + debug_number(a.poll_interval));
                       line("Batch size: " + debug_number(a.batch_size));
                   },
                   [](const args::Query& a) { line("Querying: " + a.query); },
                   [](const args::Lookup& a) { line("Looking up UUID for path: " + a.path); },
                   [](const args::Resolve& a) { line("Resolving path for UUID: " + a.uuid); },
                   [](const args::Thumbnails& a) { handle_thumbnails(a); },
                   [](const args::Status& a) {
                       line("Checking storage status");
                       line("UUID: " + debug_optional(a.uuid));
                   },
                   [](const args::Backup& a) {
                       line("Backup action: " + a.action);
                       line("Days to keep: " + debug_number(a.days));
                   },
                   [](const args::ApiKey& a) { handle_api_key(a); },
                   [](const args::Gitea& a) { handle_gitea(a); },
                   [](const args::N8n& a) { handle_n8n(a); },
               },
               command);
}

}  // namespace

int main(int argc, char** argv) {
    quorvane::core::logging::discard_all();
    try {
        // Settings that can be refused stop the program before any work.
        quorvane::core::config::validate();
    } catch (const std::exception& e) {
        return fail(e);
    }

    auto outcome = args::parse(args::kServerProgram, std::vector<std::string>(argv, argv + argc));
    if (auto* exit = std::get_if<args::ParseExit>(&outcome)) {
        write_all(stdout, exit->out);
        write_all(stderr, exit->err);
        return exit->status;
    }

    const auto& command = std::get<args::Cli>(outcome).command;
    // The server's errors are logged with their request; the log goes where the workbench's
    // does. Installed before any thread exists.
    if (std::holds_alternative<args::Server>(command)) {
        spdlog::drop("quorvane");  // the discarding logger of the start
        quorvane::core::logging::install_formatter();
    }
    try {
        dispatch(command);
    } catch (const std::exception& e) {
        return fail(e);
    } catch (...) {
        return fail(quorvane::Error("unknown error"));
    }
    std::fflush(stdout);
    return 0;
}
