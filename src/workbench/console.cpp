/*
 * Connects the program's commands to the process's standard streams. Most handlers pass std::cout,
 * and std::cerr or std::cin where needed, to the command that does the work and flush std::cout
 * when it returns; a few just print a line or two. Errors pass through to the caller, while an
 * interrupted or failed run that has already reported itself leaves as ExitStatus.
 */
#include "workbench/console.hpp"

#include <chrono>
#include <iostream>

#include "core/stop_signal.hpp"
#include "core/storage/backup_command.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/display.hpp"
#include "core/thumbnail.hpp"
#include "registration/register.hpp"
#include "ui/system_report.hpp"
#include "workbench/chunk.hpp"
#include "workbench/common.hpp"
#include "workbench/status.hpp"
#include "workbench/story.hpp"
#include "workbench/vectorize.hpp"

namespace quorvane::workbench {

void console_register(const std::string& path) {
    registration::register_command(path, std::cout);
    std::cout.flush();
}

void console_process(const ProcessRequest& request) {
    // Installed before the command starts, so a stop request during the run can be noticed. The
    // lambda below keeps a reference to this object and offers the command a wait that a stop can
    // cut short.
    auto& stop = core::StopSignal::install();
    ProcessEnvironment env;
    env.wait_for_stop = [&stop](std::chrono::milliseconds timeout) {
        return stop.wait_for(timeout);
    };
    try {
        process_command(request, std::cout, std::cerr, env);
    } catch (const Interrupted&) {
        // The throw skips the flush at the end of the function, so the lines printed so far are
        // flushed here.
        std::cout.flush();
        // 130 is the shell convention for a run ended by an interrupt: 128 plus signal number 2.
        throw ExitStatus(130);
    }
    std::cout.flush();
}

void console_chunk(const std::string& uuid) {
    chunk_command(uuid, std::cout);
    std::cout.flush();
}

void console_story(const std::string& uuid) {
    story_command(uuid, std::cout);
    std::cout.flush();
}

void console_vectorize(const std::string& uuid) {
    const auto outcome = vectorize_command(uuid, std::cout, std::cerr);
    std::cout.flush();
    // The failure line is already printed; only the status is left to give.
    if (outcome.failed()) throw ExitStatus(1);
}

void console_play(const std::string& target) { print_line("Playing: " + target); }

void console_watch(const std::optional<std::string>& directories) {
    print_line("Starting watcher: " + core::text::debug_optional(directories));
}

void console_system(bool gpu) {
    ui::system_report::run_system_command(gpu, std::cout);
    std::cout.flush();
}

void console_query(const std::string& query) { print_line("Query: " + query); }

void console_resolve(const std::string& uuid) {
    print_line("Resolving UUID: " + uuid);
    print_line("(Database lookup not implemented yet)");
}

void console_thumbnails(const std::optional<std::string>& uuid, std::uint32_t count) {
    std::optional<std::string> folded;
    // Folded here, before the command sees it; without a UUID the optional stays empty.
    if (uuid) folded = core::storage::fold_video_uuid(*uuid);
    core::thumbnail::run_thumbnails_command(folded, count, std::cout, std::cerr);
    std::cout.flush();
}

void console_status(const std::optional<std::string>& uuid) {
    status_command(uuid, std::cout);
    std::cout.flush();
}

void console_backup(const std::string& action, std::optional<std::uint32_t> days) {
    core::storage::run_backup_command(action, days, std::cout);
    std::cout.flush();
}

void console_api_key(const ApiKeyArgs& args) {
    // Standard input is handed over because a key given as "-" is read from its first line.
    api_key_command(args, std::cout, std::cerr, std::cin);
    std::cout.flush();
}

void console_gitea(const GiteaArgs& args) {
    gitea_command(args, std::cout, std::cerr, std::cin);
    std::cout.flush();
}

void console_n8n(const N8nArgs& args) {
    n8n_command(args, std::cout, std::cerr, std::cin);
    std::cout.flush();
}

}  // namespace quorvane::workbench
