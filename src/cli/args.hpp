#pragma once

// The command line of both programs, `quorvane_playground` (the workbench) and `quorvane` (the
// server): the root, its nineteen sub-commands with their arguments, and one parse function
// that each program's entry calls with its own Program (name, about and version texts, and the
// few help and error texts in which the two differ).
//
// Rules the parser keeps (every usage error ends with status 2, help and version with 0):
// - numbers are read by core::text's number readers (optional sign, decimal digits only, no
//   white space) and must fit their type;
// - `-m`/`--modules` and `--cloud` may be repeated; each value is split at commas and the
//   pieces of all of them gathered in order; every other option, flag or positional is given at
//   most once;
// - the action words of `api-key`, `gitea` and `n8n` must match exactly (lower case), and the
//   error lists the words that would;
// - no arguments at all print the help text on standard error (status 2); `help [COMMAND]` and
//   `-h`/`--help` print help and `-V`/`--version` the program's name and version on standard
//   output (status 0).
// Each parse builds a parser of its own; parses do not share state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parse_exit.hpp"

namespace quorvane::cli {

// What one program's command line says in its own words; the grammar itself is the same.
struct Program {
    const char* name;      // the root's name, in usage lines and the version line
    const char* about;     // the first line of the root's help
    const char* version;   // after the name on the version line
    const char* port_help;           // `server --port`
    const char* backup_action_help;  // `backup ACTION`
    const char* key_help;            // `api-key --key`
    const char* password_help;       // `gitea --password`
    const char* n8n_api_key_help;    // `n8n --api-key`
    const char* max_concurrent_expected;  // what a bad `worker --max-concurrent` should have been
    bool action_help_lists_words;    // an action's help ends with the words it admits
};

// The workbench program's, `quorvane_playground`.
extern const Program kWorkbenchProgram;
// The server program's, `quorvane`.
extern const Program kServerProgram;

enum class ApiKeyAction { Create, List, Validate, Revoke, Rotate, Stats };
enum class GiteaAction { Create, List, Delete, Verify };
enum class N8nAction { Create, List, Delete, Verify };

// The action's name, capitalised, as the server's placeholder lines show it.
std::string_view variant_name(ApiKeyAction action) noexcept;
std::string_view variant_name(GiteaAction action) noexcept;
std::string_view variant_name(N8nAction action) noexcept;

// One record per sub-command, its fields as typed (an absent optional value is nullopt).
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
struct Watch { std::optional<std::string> directories; };  // one text, not split
struct System { bool gpu = false; };
struct Server {
    std::string host = "127.0.0.1";
    std::optional<std::uint16_t> port;  // absent: the QUORVANE_SERVER_PORT setting, else 3002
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
    std::string action;  // any text
    std::optional<std::uint32_t> days;
};
struct ApiKey {
    ApiKeyAction action = ApiKeyAction::List;
    std::optional<std::string> name;
    std::optional<std::string> key_type;  // any text
    std::optional<std::int64_t> ttl;
    std::optional<std::string> key;
};
struct Gitea {
    GiteaAction action = GiteaAction::List;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> token_name;
    std::optional<std::string> scopes;  // one text, not split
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

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses a whole command line of `program`; args[0] is the program's name as invoked. Never
// throws for anything the user typed: the result is a command, or what to print and the exit
// status.
ParseOutcome parse(const Program& program, const std::vector<std::string>& args);

}  // namespace quorvane::cli
