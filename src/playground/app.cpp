/*
 * Takes the workbench program from start-up to its exit status. Settings and logging are made
 * ready first, then the arguments go through cli::parse and the resulting command goes to
 * dispatch. The status comes from the parser, from an ExitStatus thrown by a handler, from fail,
 * or is 0 when dispatch returns.
 */
#include "playground/app.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "cli/args.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/error_report.hpp"
#include "core/logging.hpp"
#include "playground/dispatch.hpp"
#include "playground/env_file.hpp"
#include "workbench/common.hpp"

namespace quorvane::playground {
namespace {

void write_all(std::FILE* stream, const std::string& text) {
    // Written by length, not as a C string, so a zero byte inside the text would not cut it short.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Reports an error that ends the program; standard output is flushed first so what the
// handler printed comes before it.
int fail(const std::exception& error) {
    std::fflush(stdout);
    write_all(stderr, core::error_report(error));
    return 1;
}

}  // namespace

int run_program(int argc, char** argv) {
    load_env_file();
    core::logging::install_formatter();
    try {
        core::config::validate();
    } catch (const std::exception& e) {
        return fail(e);
    }

    spdlog::info("Starting quorvane_playground (development binary)");
    spdlog::info("Port: {}", core::config::server_port());
    spdlog::info("Redis prefix: {}", core::config::redis_key_prefix());

    // The program name, argv[0], stays the first element.
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = cli::parse(cli::kWorkbenchProgram, args);
    if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
        write_all(stdout, exit->out);
        write_all(stderr, exit->err);
        return exit->status;
    }

    try {
        dispatch(std::get<cli::Cli>(outcome).command);
    } catch (const workbench::ExitStatus& exit) {
        std::fflush(stdout);
        return exit.status();
    } catch (const std::exception& e) {
        return fail(e);
    } catch (...) {
        // A thrown value of another type carries no message, so an Error with a fixed text takes
        // it through the same report.
        return fail(Error("unknown error"));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace quorvane::playground
