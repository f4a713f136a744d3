#pragma once

// The workbench's settings file `.env.development`: KEY=VALUE lines in the common form of such
// files, put into the process environment at start-up without ever replacing a variable the
// caller set. Nothing here prints or logs a value (or a line, which would carry one).
//
// The form read, line by line:
// - blank lines and lines whose first non-blank character is '#' are skipped;
// - a pair is an optional "export " word, a key of letters, digits, '_' and '.', optional
//   blanks, '=', optional blanks, and a value;
// - a value is made of unquoted, 'single-quoted' and "double-quoted" pieces written next to
//   each other. Single quotes keep everything literally. In double quotes and unquoted text a
//   backslash escapes \, ', ", $ and a blank, and \n is a line feed; $NAME and ${NAME} are
//   replaced by that variable (the environment first, then pairs earlier in the file; nothing
//   when neither has it). A quoted piece may run over several lines;
// - unquoted text ends at a blank, after which only blanks or a '#' comment may follow.
// Anything else (no '=', a bad key, an unknown escape, an unclosed quote or brace, a NUL byte,
// bytes that are not UTF-8) is a malformed line: reading stops there and the pairs before it
// count.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::playground {

inline constexpr const char* kEnvFileName = ".env.development";

struct EnvFileContent {
    // The pairs before the first malformed line, in file order.
    std::vector<std::pair<std::string, std::string>> pairs;
    // False when reading stopped at a malformed line.
    bool complete = true;
};

// Looks a variable up for $NAME references; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the text of a settings file. Pure apart from `lookup`.
EnvFileContent parse_env_file(std::string_view text, const EnvLookup& lookup);

// The first regular file named kEnvFileName in `start` or one of its parents up to the root,
// or nullopt when there is none.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Finds the file from the working directory upward, reads it and sets each of its pairs whose
// name the environment does not hold yet. A missing or unreadable file and a malformed line
// are silent (reading just stops). Calls setenv: run it before any thread starts.
void load_env_file();

}  // namespace quorvane::playground
