#pragma once

// What the command lines of both programs share: the root command with its help flag, version
// flag and `help [COMMAND]...` sub-command; one parse that turns CLI11's outcomes into what to
// print and the exit status (help and version on standard output with status 0, a usage error
// with the usage line of the sub-command being parsed on standard error with status 2, no
// arguments at all the help on standard error with status 2); and the value checks both use.
// Not thread-safe; one parse per object.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/parse_exit.hpp"

namespace quorvane::cli {

// A root command taking exactly one sub-command: "-h,--help", and "-V,--version" printing the
// name and version. Add the sub-commands to app() (their help flags come from the root), then
// call add_help_command() once, then parse().
class CommandLine {
public:
    CommandLine(const std::string& name, const std::string& about, const std::string& version);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    CLI::App& app() { return app_; }

    // Adds `help [COMMAND]...`, listed last.
    void add_help_command();

    // Parses a whole command line; args[0] is the program's name as invoked. nullopt when a
    // sub-command other than `help` was parsed (its CLI::App says parsed()); otherwise what to
    // print and the status. Never throws for anything the user typed.
    std::optional<ParseExit> parse(const std::vector<std::string>& args);

    // A usage error: the message, the usage line of the sub-command being parsed (else of the
    // root) and a hint to ask for help, status 2.
    ParseExit usage_error(const std::string& message) const;

private:
    ParseExit help_for(const std::vector<std::string>& names) const;

    CLI::App app_;
    CLI::App* help_ = nullptr;
    std::vector<std::string> help_names_;
};

// Admits a value that `reads` accepts; the error quotes the value and says it should be `what`.
CLI::Validator number_check(std::function<bool(std::string_view)> reads, const std::string& what);

// The list of `words` as help and errors show possible values.
std::string possible_values(const std::vector<std::string_view>& words);

// Admits exactly one of `words` (case matters); the error lists them as possible values.
CLI::Validator word_check(std::vector<std::string_view> words);

// The pieces of every value split at each comma, in order ("a,,b" gives "a", "", "b").
std::vector<std::string> comma_pieces(const std::vector<std::string>& values);

}  // namespace quorvane::cli
