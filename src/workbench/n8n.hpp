#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "workbench/common.hpp"

// The workbench's `n8n` command: creates, lists and deletes API keys of the n8n server of
// N8N_URL through N8nClient, authenticated with an existing n8n key, and shows the local record
// of one (`n8n_api_keys`, keyed by label). The new key is printed once, by create; the table
// keeps n8n's id, the label, the last eight characters and the expiry. Nothing here logs a key.
namespace quorvane::workbench {

enum class N8nAction { Create, List, Delete, Verify };

struct N8nArgs {
    N8nAction action = N8nAction::List;
    std::optional<std::string> api_key;  // the caller's n8n key; "-" reads the first line of `in`
    std::optional<std::string> label;
    std::optional<std::int64_t> expires_in_days;
};

// Runs one action. The store is opened first (its error is thrown before any argument is
// looked at); the action's required options are checked in order, the first missing one
// thrown as quorvane::Error naming the option and the action: create --api-key (an existing
// n8n API key), then --label; list --api-key; delete --api-key, then --label; verify --label.
// The store lookups of create, delete and verify throw their errors; n8n's failures and the
// other store failures go to `err` and the call returns normally. Create refuses, before
// asking n8n, a label the local table already holds (a line on `err` naming the label), so one
// label names one key. When n8n deleted a key but its local record could not be removed,
// delete warns on `err`, with the store's message, in place of its success line.
void n8n_command(const N8nArgs& args, std::ostream& out, std::ostream& err, std::istream& in,
                 const StoreOpener& open_store = core::db::store_from_env());

}  // namespace quorvane::workbench
