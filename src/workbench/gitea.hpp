#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_key/gitea_client.hpp"
#include "workbench/common.hpp"

// The workbench's `gitea` command: creates, lists and deletes the personal access tokens of one
// Gitea user through GiteaClient (the server of GITEA_URL), and shows the local record of one
// (`gitea_tokens`). The token itself is printed once, by create; the table keeps its Gitea id,
// last eight characters and scopes. Nothing here logs a password or a token.
namespace quorvane::workbench {

enum class GiteaAction { Create, List, Delete, Verify };

struct GiteaArgs {
    GiteaAction action = GiteaAction::List;
    std::optional<std::string> username;
    std::optional<std::string> password;  // "-" reads it from the first line of `in`
    std::optional<std::string> token_name;
    std::optional<std::string> scopes;  // comma-separated scope texts
};

// The scopes of `--scopes`: split at every comma, each piece trimmed of white space and kept
// when it is exactly a scope's text (case-sensitive), others dropped without a word, order
// kept. Without `--scopes`: read:repository, write:repository.
std::vector<core::api_key::GiteaScope> parse_scopes(const std::optional<std::string>& text);

// Runs one action. The store is opened first (its error is thrown before any argument is
// looked at), then the client is made; the action's required options are checked in order,
// the first missing one thrown as quorvane::Error naming the option and the action (create:
// username, password, token-name; list: username, password; delete: username, password,
// token-name; verify: token-name, the user "unknown" when --username is absent). After that
// Gitea's and the store's failures go to `err` and the call returns normally, except the
// lookup of verify, whose error is thrown. When Gitea deleted a token but its local record
// could not be removed, delete warns on `err`, with the store's message, in place of its
// success line.
void gitea_command(const GiteaArgs& args, std::ostream& out, std::ostream& err,
                   std::istream& in, const StoreOpener& open_store = core::db::store_from_env());

}  // namespace quorvane::workbench
