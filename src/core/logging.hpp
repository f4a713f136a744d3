#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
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

// `text` with every control character written out, so that one event is always one line and
// no text from outside (a request member, a file name, a child's output) can start a line of
// its own or steer a terminal: line feed, carriage return and tab as \n, \r, \t, the other C0
// controls and DEL as \xNN, the C1 controls (U+0080 to U+009F) as \u{NN}. Everything else,
// the backslash included, stays as it is.
std::string escape_control_characters(std::string_view text);

// The formatter of every log line of both programs, for any sink: "{UTC time} {level}
// {target}: {message}" with the message passed through escape_control_characters. The colour
// range (the level) is kept for colour sinks. A sink added later takes it with
// `sink->set_formatter(line_formatter())`.
std::unique_ptr<spdlog::formatter> line_formatter();

// Installs line_formatter on standard output (coloured unless NO_COLOR is set and non-empty)
// with the filter read from kFilterVariable. Prints a one-line notice on standard error when
// the variable is unusable. Call once, before threads.
void install_formatter();

// Drops every log event: for programs that install no formatter.
void discard_all();

}  // namespace quorvane::core::logging
