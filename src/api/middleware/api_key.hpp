#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.hpp"
#include "api/server/app_state.hpp"

// The API-key layer: the middleware in front of every protected route (and of the 405 answer
// of a path that has one). Unknown paths never reach it: the router answers them 404 first.
namespace quorvane::api::middleware {

// Paths under these prefixes that end in kPublicPathSuffix pass without a key.
inline constexpr std::array<std::string_view, 1> kPublicPathPrefixes = {"/api/v1/faces/"};
inline constexpr std::string_view kPublicPathSuffix = "/thumbnail";

// True when `path` starts with one of kPublicPathPrefixes and ends with kPublicPathSuffix (two
// independent tests: "/api/v1/faces/thumbnail" is public).
bool is_public_path(std::string_view path) noexcept;

// The key a request carries, from the first source that yields one:
//   1. the first `X-API-Key` header whose value is only tabs and 0x20-0x7E: the value as is,
//      even empty (a value with any other byte counts as no header);
//   2. the first `Authorization` header, such a value beginning with exactly "Bearer ": the
//      rest, untrimmed, maybe empty;
//   3. the first `api_key=` pair of the raw query (name compared as written), its value
//      decoded: '+' is a space; '%' and the (at most) two characters after it are one code of
//      16 x first + second, a character that is not a hex digit or is missing counting as 0;
//      each code 0-255 is the character of that code point (UTF-8 in the result).
// nullopt when none does: the request is refused with 401.
std::optional<std::string> extract_api_key(const http::Headers& headers, std::string_view target);

// The key digest of the store (SHA-256 over the key's bytes, 64 lower-case hex, unsalted); the
// same as core::api_key::hash_key.
std::string hash_key(std::string_view key);

// One request through the layer. Refusals have an empty body and no header of their own:
//   no key: 401; lookup failure (or no store): 500; digest not stored: 401; status not exactly
//   "active": 401; `expires_at` before now (UTC): 401; `rotation_required` with
//   `grace_period_end` before now: 401.
// An accepted key gets its use counted (a failing update only warns), its ApiKeyAuth put into
// the context (replacing an earlier one), and the request goes on to `next`, whose answer is
// returned unchanged. `permissions` and `key_type` do not limit which route a key opens.
// The log never holds a key, a key id or a whole digest: a found key shows the first 8 hex of
// its id after the prefix, an unknown digest its first 8 hex; the path is logged without the
// query. Refuses without throwing; what `next` throws passes through. Holds no state of its
// own, so any number of requests may run it at once.
http::Response api_key_validation(const server::ApiState& state, http::RequestContext& ctx,
                                  const http::Next& next);

}  // namespace quorvane::api::middleware
