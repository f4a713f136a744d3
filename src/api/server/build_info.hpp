#pragma once

// What the health replies say about this build.
namespace quorvane::api::server {

// The API version of the health replies.
inline constexpr const char* kApiVersion = "1.0.0";

// The build id: the commit the program was built from (12 hexadecimal digits), or "unknown"
// when it was built outside a git checkout. Fixed at build time.
const char* build_git_hash() noexcept;

// When the program was built (when its commit was first built in this build tree), as RFC 3339
// in UTC with seconds and a final "Z" ("2026-05-14T08:06:49Z"). Fixed at build time.
const char* build_timestamp() noexcept;

}  // namespace quorvane::api::server
