/*
 * Runs `thumbnails` with the count and an optional UUID, then flushes standard output.
 */
#include <iostream>
#include <optional>
#include <string>

#include "core/storage/uuid.hpp"
#include "core/thumbnail.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Thumbnails& args) {
    std::optional<std::string> uuid;
    // Folded only when given; an absent UUID must stay absent.
    if (args.uuid) uuid = core::storage::fold_video_uuid(*args.uuid);
    core::thumbnail::run_thumbnails_command(uuid, args.count, std::cout, std::cerr);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
