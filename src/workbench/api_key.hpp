#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/api_key/key_type.hpp"
#include "workbench/common.hpp"

// The workbench's `api-key` command: creates, lists, validates, revokes, marks for rotation
// and counts the API keys of the protected HTTP routes, over the `api_keys` table. The whole
// key is printed once, by create; the table keeps only its digest, its key id and its prefix.
// Nothing here logs a key or a key id.
namespace quorvane::workbench {

enum class ApiKeyAction { Create, List, Validate, Revoke, Rotate, Stats };

struct ApiKeyArgs {
    ApiKeyAction action = ApiKeyAction::List;
    std::optional<std::string> name;  // create: "unnamed-key" when absent
    // The type of `--key-type` (user when absent or unknown); read by create only.
    core::api_key::ApiKeyType key_type = core::api_key::ApiKeyType::user;
    std::optional<std::int64_t> ttl;  // days of life for create
    // A key or key id; "-" reads it from the first line of `in`.
    std::optional<std::string> key;
};

// The API key type named by `--key-type`: absent, empty or any other text gives user;
// otherwise the text lower-cased (full Unicode lower-casing) and compared with the five type
// words, so "SERVICE" is service.
core::api_key::ApiKeyType parse_key_type(const std::optional<std::string>& text);

// Runs one action. The store is opened first (its error is thrown before any argument is
// looked at); then `--key` is required by validate, revoke and rotate (quorvane::Error naming
// the option and the action, or the no-value error of secret_value for a "-" with nothing to
// read). Report lines go to `out`; failures of the key service or the store after that go to
// `err`, one failure line with the error's message, and the call returns normally:
//   create    a failure to create or to store the key: in either case no key is printed.
//   list      a failure to list.
//   validate  a failure to validate; a key that is unknown, not active, past its expiry or
//             past the end of its rotation grace period is refused on `out`, and only an
//             accepted key has its use counted (the access layer's rules).
//   revoke    a failure to revoke, or a line saying no key has that id.
//   rotate    a failed request, or the not-found line as for revoke. The grace period is that
//             of the key's stored type.
//   stats     a warning that the counts could not be read, after which the thresholds are
//             still shown.
void api_key_command(const ApiKeyArgs& args, std::ostream& out, std::ostream& err,
                     std::istream& in, const StoreOpener& open_store = core::db::store_from_env());

}  // namespace quorvane::workbench
