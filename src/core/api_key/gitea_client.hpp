#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"

// The client of a Gitea server's personal access token endpoints, for the workbench's `gitea`
// command.
namespace quorvane::core::api_key {

// The base URL when GITEA_URL is unset or not valid UTF-8.
inline constexpr std::string_view kDefaultGiteaUrl = "http://localhost:3001";

// The token scopes the system can ask for. A plain value, copied freely.
class GiteaScope {
public:
    enum Value : std::uint8_t {
        ReadRepository,
        WriteRepository,
        ReadIssue,
        WriteIssue,
        ReadUser,
        WriteUser,
        ReadAdmin,
        WriteAdmin,
        ReadOrganization,
        WriteOrganization,
        ReadPackage,
        WritePackage,
        ReadNotification,
        WriteNotification,
        ReadActivitypub,
        WriteActivitypub,
        ReadMisc,
        WriteMisc,
    };
    static constexpr std::size_t kCount = 18;

    constexpr GiteaScope(Value value) noexcept : value_(value) {}  // NOLINT: implicit on purpose

    // Every scope, in declaration order.
    static const std::vector<GiteaScope>& all();

    // The scope's text ("read:repository").
    std::string_view as_str() const noexcept;
    // The scope whose text equals `text` exactly (case-sensitive, no trimming). Throws Error
    // "Invalid Gitea scope: {text}" otherwise.
    static GiteaScope from_str(std::string_view text);

    constexpr Value value() const noexcept { return value_; }
    constexpr bool operator==(const GiteaScope&) const = default;

private:
    Value value_;
};

struct CreateGiteaTokenRequest {
    std::string username;
    std::string password;
    std::string name;
    std::vector<GiteaScope> scopes;  // sent in this order; may be empty
};

// One token of the list reply.
struct GiteaTokenInfo {
    std::int64_t id = 0;
    std::string name;
    std::string token_last_eight;
    bool operator==(const GiteaTokenInfo&) const = default;
};

// The create reply; `sha1` is the token itself, which the server returns only here.
struct GiteaTokenResponse {
    std::int64_t id = 0;
    std::string name;
    std::string sha1;
    std::string token_last_eight;
    bool operator==(const GiteaTokenResponse&) const = default;
};

// Manages the personal access tokens of a Gitea user. Holds no credentials: every call gets
// the user's name and password and sends them as HTTP basic authentication (RFC 7617: base64 of
// the UTF-8 "user:password") in the Authorization header, never in the URL. User and token
// names go into the path percent-encoded, each as one segment. Each call sends exactly one
// request (no retry) on a shared http::Client with its default time-outs, and logs nothing;
// no error text holds the password (transport errors name only the method and the URL).
// Holds no mutable state, so calls may run at the same time from several threads. Not
// copyable (it owns its HTTP client).
//
// Reply records are read strictly: every member is required and may not be null or given
// twice; unknown members are ignored.
class GiteaClient {
public:
    // A client for the server of GITEA_URL (read now; kDefaultGiteaUrl when unset or not valid
    // UTF-8). Never fails.
    GiteaClient();
    GiteaClient(const GiteaClient&) = delete;
    GiteaClient& operator=(const GiteaClient&) = delete;

    const std::string& base_url() const noexcept { return base_url_; }

    // GET {base}/api/v1/users/{username}/tokens; the tokens in the order of the reply.
    // Throws Error:
    //   "Failed to send list tokens request: <transport error>"
    //   "Failed to list Gitea tokens: <code> <reason> - <body>"
    //   "Failed to parse tokens response: <parse error>" (not an array of token records)
    std::vector<GiteaTokenInfo> list_tokens(const std::string& username,
                                            const std::string& password) const;

    // POST {base}/api/v1/users/{username}/tokens with {"name": ..., "scopes": [...]}.
    // Throws Error:
    //   "Failed to send create token request: <transport error>"
    //   "Failed to create Gitea token: <code> <reason> - <body>"
    //   "Failed to parse token response: <parse error>"
    GiteaTokenResponse create_token(const CreateGiteaTokenRequest& request) const;

    // DELETE {base}/api/v1/users/{username}/tokens/{token_name}; the reply body of a success is
    // not read. Throws Error:
    //   "Failed to send delete token request: <transport error>"
    //   "Failed to delete Gitea token: <code> <reason> - <body>"
    void delete_token(const std::string& username, const std::string& password,
                      const std::string& token_name) const;

private:
    std::string base_url_;
    http::Client http_;
};

// The value of the Authorization header for HTTP basic authentication: "Basic " and the
// base64 of "user:password" as given (UTF-8 bytes, RFC 7617).
std::string basic_authorization(std::string_view username, std::string_view password);

}  // namespace quorvane::core::api_key
