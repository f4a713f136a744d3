#pragma once

// The workbench's command line: the root command, its nineteen sub-commands with their
// arguments, and one parse function that start-up and tests call alike.
//
// Rules the parser keeps (every usage error ends with status 2, help and version with 0):
// - numbers are read by core::text's number readers (optional sign, decimal digits only, no
//   white space) and must fit their type;
// - `-m`/`--modules` and `--cloud` may be repeated; each value is split at commas and the
//   pieces of all of them gathered in order; every other option or flag is given at most once;
// - action words of `api-key`, `gitea` and `n8n` must match exactly (lower case), and the error
//   lists the words that would;
// - no arguments at all print the help text on standard error (status 2); `help [COMMAND]`,
//   `-h`/`--help` print help and `-V`/`--version` "quorvane_playground 1.0.0" on standard
//   output (status 0).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/api_key/key_type.hpp"
#include "cli/parse_exit.hpp"

namespace quorvane::playground::cli {

inline constexpr const char* kProgramName = "quorvane_playground";
inline constexpr const char* kVersion = "1.0.0";

enum class ApiKeyAction { Create, List, Validate, Revoke, Rotate, Stats };
enum class GiteaAction { Create, List, Delete, Verify };
enum class N8nAction { Create, List, Delete, Verify };

// The action word as typed on the command line ("create", ...).
std::string_view to_string(ApiKeyAction action) noexcept;
std::string_view to_string(GiteaAction action) noexcept;
std::string_view to_string(N8nAction action) noexcept;

// One record per sub-command, its fields as typed (absent optional values are nullopt).
struct Register { std::string path; };
struct Process {
    std::string target;
    std::optional<std::vector<std::string>> modules;  // absent: no list (not an empty one)
    std::optional<std::vector<std::string>> cloud;
    bool force = false;
    bool resume = false;
};
struct Chunk { std::string uuid; };
struct Story { std::string uuid; };
struct Vectorize { std::string uuid; };
struct Play { std::string target; };
struct Watch { std::optional<std::string> directories; };
struct System { bool gpu = false; };
struct Server {
    std::string host = "127.0.0.1";
    std::optional<std::uint16_t> port;  // absent: the QUORVANE_SERVER_PORT setting
};
struct Worker {
    std::optional<std::size_t> max_concurrent;
    std::optional<std::uint64_t> poll_interval;
    std::optional<std::int32_t> batch_size;
};
struct Query { std::string query; };
struct Lookup { std::string path; };
struct Resolve { std::string uuid; };
struct Thumbnails {
    std::optional<std::string> uuid;
    std::uint32_t count = 6;
};
struct Status { std::optional<std::string> uuid; };
struct Backup {
    std::string action;  // free text; the backup command checks it
    std::optional<std::uint32_t> days;
};
struct ApiKey {
    ApiKeyAction action = ApiKeyAction::List;
    std::optional<std::string> name;
    std::optional<std::string> key_type;
    std::optional<std::int64_t> ttl;
    std::optional<std::string> key;
};
struct Gitea {
    GiteaAction action = GiteaAction::List;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> token_name;
    std::optional<std::string> scopes;  // one text; the gitea command splits it
};
struct N8n {
    N8nAction action = N8nAction::List;
    std::optional<std::string> api_key;
    std::optional<std::string> label;
    std::optional<std::int64_t> expires_in_days;
};

// In the order of the help listing.
using Commands = std::variant<Register, Process, Chunk, Story, Vectorize, Play, Watch, System,
                              Server, Worker, Query, Lookup, Resolve, Thumbnails, Status, Backup,
                              ApiKey, Gitea, N8n>;

struct Cli {
    Commands command;
};

using ParseExit = quorvane::cli::ParseExit;

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses a whole command line; args[0] is the program's name as invoked. Never throws for
// anything the user typed; the result is a command or what to print and the exit status.
ParseOutcome parse(const std::vector<std::string>& args);

// The API key type named by `--key-type`: absent, empty or any other text gives user;
// otherwise the text lower-cased (full Unicode lower-casing) and compared with the five type
// words, so "SERVICE" is service.
core::api_key::ApiKeyType parse_key_type(const std::optional<std::string>& text);

}  // namespace quorvane::playground::cli
