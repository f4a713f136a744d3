#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"

// The client of an n8n server's API-key endpoints, for the workbench's `n8n` command.
namespace quorvane::core::api_key {

// An instant in UTC, to the nanosecond.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The base URL when N8N_URL is unset or not valid UTF-8.
inline constexpr std::string_view kDefaultN8nUrl = "http://localhost:5678";

struct CreateN8nApiKeyRequest {
    std::string label;
    std::optional<UtcTime> expires_at;  // sent only when set
};

// One key of the list reply.
struct N8nApiKeyInfo {
    std::string id;
    std::string label;
    std::optional<UtcTime> created_at;
    std::optional<UtcTime> updated_at;
    bool operator==(const N8nApiKeyInfo&) const = default;
};

// The create reply; `api_key` is the new key, which the server returns only here.
struct N8nApiKeyResponse {
    std::string id;
    std::string api_key;
    std::string label;
    std::optional<UtcTime> created_at;
    std::optional<UtcTime> expires_at;
    bool operator==(const N8nApiKeyResponse&) const = default;
};

// Manages the API keys of one n8n user, authenticating every call with that user's existing
// key in the X-N8N-API-KEY header. Each call sends exactly one request (no retry) on a shared
// http::Client with its default time-outs, and logs nothing. The key never appears in an error
// text: transport errors name only the method and the URL. Holds no mutable state, so calls
// may run at the same time from several threads. Not copyable (it owns its HTTP client).
//
// Reply records are read strictly: a member given twice or a required member that is missing
// or null makes the record unreadable; unknown members are ignored; date-times are RFC 3339
// texts with any offset, converted to UTC.
class N8nClient {
public:
    // A client for the server of N8N_URL (read now; kDefaultN8nUrl when unset or not valid
    // UTF-8) using `api_key`. Never fails.
    explicit N8nClient(std::string api_key);
    N8nClient(const N8nClient&) = delete;
    N8nClient& operator=(const N8nClient&) = delete;

    const std::string& base_url() const noexcept { return base_url_; }

    // GET {base}/api/v1/me/api-keys. The reply's "data" list; an empty list when "data" is
    // missing, not a list, or holds an element that is not a key record. Throws Error:
    //   "Failed to send list API keys request: <transport error>"
    //   "Failed to list n8n API keys: <code> <reason> - <body>"
    //   "Failed to parse API keys response: <parse error>" (the body is not JSON)
    std::vector<N8nApiKeyInfo> list_api_keys() const;

    // POST {base}/api/v1/me/api-keys with {"label": ..., "expiresAt": ...} ("expiresAt" only
    // when an expiry is given, as RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction
    // digits). Throws Error:
    //   "Failed to send create API key request: <transport error>"
    //   "Failed to create n8n API key: <code> <reason> - <body>"
    //   "Failed to parse API key response: <parse error>"
    N8nApiKeyResponse create_api_key(const CreateN8nApiKeyRequest& request) const;

    // DELETE {base}/api/v1/me/api-keys/{id}, the id percent-encoded as one path segment. The
    // reply body of a success is not read. Throws Error:
    //   "Failed to send delete API key request: <transport error>"
    //   "Failed to delete n8n API key: <code> <reason> - <body>"
    void delete_api_key(const std::string& id) const;

private:
    std::string base_url_;
    std::string api_key_;
    http::Client http_;
};

// The last eight bytes of `key`, or the whole key when it has at most eight. Keys are ASCII;
// a tail that would split a multi-byte character is returned as those bytes all the same.
std::string extract_last_eight(std::string_view key);

// `time` as RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00", the
// fraction only when it is not zero and with as few of those digit counts as hold it exactly.
std::string format_rfc3339_utc(UtcTime time);

// Reads an RFC 3339 date-time ("2025-01-01T12:00:00.5+02:00", "...Z") as an instant in UTC.
// Fractions beyond nanoseconds are cut off. Throws Error naming the text when it is not one.
UtcTime parse_rfc3339(std::string_view text);

}  // namespace quorvane::core::api_key
