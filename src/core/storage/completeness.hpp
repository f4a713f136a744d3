#pragma once

// What the workbench's `process` command does with one module's result file
// "{uuid}.{module}.json" before it runs the module: run it, skip it, resume it or run it afresh.
// An analysis script that has not finished leaves a progress record in the file's top-level
// "segments" member: {"segments": {"current": 30, "total": 120}}; a finished speech result
// has a list there. Both functions only read the file; they hold no state and are safe to call
// from any thread.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>

namespace quorvane::core::storage {

// The verdict on one result file.
struct JsonCompleteness {
    enum class Kind {
        Complete,    // JSON that shows no unfinished progress
        Incomplete,  // its progress record shows `current` below `total`
        Invalid,     // unreadable, not UTF-8, only white space, or not JSON
    };
    Kind kind = Kind::Invalid;
    std::uint32_t current = 0;  // set for Incomplete only
    std::uint32_t total = 0;    // set for Incomplete only

    bool operator==(const JsonCompleteness&) const = default;
};

// What the command does with one module, numbered as the command's table numbers them.
enum class ProcessingDecision {
    Run = 0,     // run the module
    Skip = 1,    // the module is complete: do not run it
    Resume = 2,  // run the module over the existing file
    Force = 3,   // remove the file, then run the module
};

// Reads the whole file and judges it. "segments" as an object is Incomplete when its
// "total" is above 0 and its "current" below it; each counts 0 unless it is a non-negative
// integer, and keeps its low 32 bits. Any other "segments", or none, is Complete. Never fails:
// every read or parse failure (missing file, directory, no permission) is Invalid.
JsonCompleteness check_json_completeness(const std::filesystem::path& path);

// The first rule that applies: no file (or directory) at `path` gives Run; `force` gives
// Force; `resume` gives Resume; otherwise the file is read: Complete gives Skip, Incomplete
// gives Skip after four lines on `err` (where it stands, and --resume and --force as the ways
// on), Invalid gives Run. Never fails.
ProcessingDecision decide_processing(const std::filesystem::path& path, bool force, bool resume,
                                     std::ostream& err);
// The same, writing to standard error.
ProcessingDecision decide_processing(const std::filesystem::path& path, bool force, bool resume);

// The mode the flags select, as the command prints it: "FORCE (reprocess all)" when `force`
// is set, else "RESUME (continue from checkpoint)" when `resume` is, else
// "SMART (skip complete, resume partial)".
std::string_view processing_mode_name(bool force, bool resume) noexcept;

}  // namespace quorvane::core::storage
