#pragma once

#include <optional>
#include <string>

#include <spdlog/spdlog.h>

namespace quorvane::core::logging {

// The environment variable holding the log filter: comma-separated directives, each a bare
// level ("debug") or "target=level".
inline constexpr const char* kFilterVariable = "QUORVANE_LOG";

enum class FilterOutcome { Default, Parsed, NotText, Unparsable };

struct Filter {
    FilterOutcome outcome = FilterOutcome::Default;
    // The level applied to this system's events; off when the filter could not be parsed.
    spdlog::level::level_enum level = spdlog::level::info;
};

// Parses a filter value as the workbench reads it: nullopt (unset) gives INFO; invalid UTF-8
// gives INFO with outcome NotText; a value with an unknown level gives off with outcome
// Unparsable. Directives naming another target than "quorvane" leave the default alone.
Filter parse_filter(const std::optional<std::string>& value);

// Installs the line formatter on standard output (UTC time, level, target, message; coloured
// unless NO_COLOR is set and non-empty) with the filter read from kFilterVariable. Prints a
// one-line notice on standard error when the variable is unusable. Call once, before threads.
void install_formatter();

// Drops every log event: for programs that install no formatter.
void discard_all();

}  // namespace quorvane::core::logging
