/*
 * Runs `backup` by passing the action text and optional day count on unchecked, then flushes
 * standard output.
 */
#include <iostream>

#include "core/storage/backup_command.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Backup& args) {
    core::storage::run_backup_command(args.action, args.days, std::cout);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
