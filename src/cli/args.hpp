#pragma once

// The command line of the server program `quorvane`: the root, its nineteen sub-commands with
// their arguments, and one parse function that the entry calls.
//
// Rules the parser keeps (every usage error ends with status 2, help and version with 0):
// - numbers are read by core::text's number readers (optional sign, decimal digits only, no
//   white space) and must fit their type;
// - `-m`/`--modules` and `--cloud` may be repeated; each value is split at commas and the
//   pieces of all of them gathered in order; every other option, flag or positional is given at
//   most once;
// - the action words of `api-key`, `gitea` and `n8n` must match exactly (lower case);
// - no arguments at all print the help text on standard error (status 2); `help [COMMAND]` and
//   `-h`/`--help` print help and `-V`/`--version` "quorvane 1.0.0" on standard output
//   (status 0).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parse_exit.hpp"

namespace quorvane::cli {

inline constexpr const char* kProgramName = "quorvane";
inline constexpr const char* kAbout = "Digital asset management system with video analysis and RAG";
inline constexpr const char* kVersion = "1.0.0";

enum class ApiKeyAction { Create, List, Validate, Revoke, Rotate, Stats };
// The action of both `gitea` and `n8n`.
enum class N8nAction { Create, List, Delete, Verify };

// The variant's name as the placeholder lines show it ("Create", "Validate", ...).
std::string_view variant_name(ApiKeyAction action) noexcept;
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
    N8nAction action = N8nAction::List;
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

// Parses a whole command line; args[0] is the program's name as invoked. Never throws for
// anything the user typed: the result is a command, or what to print and the exit status.
ParseOutcome parse(const std::vector<std::string>& args);

}  // namespace quorvane::cli
