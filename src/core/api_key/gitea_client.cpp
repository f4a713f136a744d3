/*
 * Lists, creates and deletes a user's access tokens over HTTP and turns the JSON replies into the
 * public records. The three requests take the same path: tokens_url builds the address,
 * auth_headers the credentials, with_context labels a failed send, and any answer outside 2xx
 * becomes an error carrying its body. Only after that check do listing and creation parse the
 * body, first into private raw records that hold the JSON field list, then by moving the strings
 * into the public structs. Scopes travel as text, converted through one table that is indexed by
 * the enum value.
 */
#include "core/api_key/gitea_client.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/api_key/integration_http.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json/io.hpp"
#include "core/json/record.hpp"

namespace quorvane::core::api_key {
namespace {

// Indexed by GiteaScope::Value, so the order must match the enum exactly. A new scope needs its
// text at the same position and a higher kCount; a text left out would still compile and leave an
// empty view at the end.
constexpr std::array<std::string_view, GiteaScope::kCount> kScopeTexts = {
    "read:repository",   "write:repository",   "read:issue",        "write:issue",
    "read:user",         "write:user",         "read:admin",        "write:admin",
    "read:organization", "write:organization", "read:package",      "write:package",
    "read:notification", "write:notification", "read:activitypub",  "write:activitypub",
    "read:misc",         "write:misc",
};

// The reply records as read; every member required.
struct RawTokenInfo {
    std::int64_t id = 0;
    std::string name;
    std::string token_last_eight;
    // The quoted names are the JSON members and the pointers say where each is stored, so renaming
    // a C++ member leaves the wire format alone.
    static auto json_record() {
        return json::record<RawTokenInfo>(
            "GiteaTokenInfo", json::field("id", &RawTokenInfo::id),
            json::field("name", &RawTokenInfo::name),
            json::field("token_last_eight", &RawTokenInfo::token_last_eight));
    }
};

struct RawTokenResponse {
    std::int64_t id = 0;
    std::string name;
    std::string sha1;
    std::string token_last_eight;
    static auto json_record() {
        return json::record<RawTokenResponse>(
            "GiteaTokenResponse", json::field("id", &RawTokenResponse::id),
            json::field("name", &RawTokenResponse::name),
            json::field("sha1", &RawTokenResponse::sha1),
            json::field("token_last_eight", &RawTokenResponse::token_last_eight));
    }
};

// join_url inserts nothing, so the slash after the base is the one that opens this literal.
// Encoding the user name keeps a "/" in it from adding a path level.
std::string tokens_url(const std::string& base, const std::string& username) {
    return join_url(base, "/api/v1/users/" + path_segment(username) + "/tokens");
}

http::Headers auth_headers(std::string_view username, std::string_view password) {
    return {{"Authorization", basic_authorization(username, password)}};
}

}  // namespace

// Built on the first call and shared from then on; initialisation of a local static is
// thread-safe. The cast from the index relies on the enumerators running from 0 without gaps.
const std::vector<GiteaScope>& GiteaScope::all() {
    static const std::vector<GiteaScope> scopes = [] {
        std::vector<GiteaScope> out;
        for (std::size_t i = 0; i < kCount; ++i) out.emplace_back(static_cast<Value>(i));
        return out;
    }();
    return scopes;
}

std::string_view GiteaScope::as_str() const noexcept {
    return kScopeTexts[static_cast<std::size_t>(value_)];
}

// The position of the matching text is the enum value: "write:issue" stands at index 3, which is
// WriteIssue.
GiteaScope GiteaScope::from_str(std::string_view text) {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (kScopeTexts[i] == text) return GiteaScope(static_cast<Value>(i));
    }
    throw Error("Invalid Gitea scope: " + std::string(text));
}

GiteaClient::GiteaClient()
    : base_url_(
          config::parse::text(config::read_env("GITEA_URL"), std::string(kDefaultGiteaUrl))) {}

std::vector<GiteaTokenInfo> GiteaClient::list_tokens(const std::string& username,
                                                     const std::string& password) const {
    http::Response response = with_context("Failed to send list tokens request", [&] {
        return http_.get(tokens_url(base_url_, username), auth_headers(username, password));
    });
    if (!response.is_success()) {
        throw Error(status_message("Failed to list Gitea tokens", response));
    }
    // The body check and the parse share one context, so a failure of either carries the same
    // prefix.
    return with_context("Failed to parse tokens response", [&] {
        response.require_body();
        std::vector<GiteaTokenInfo> tokens;
        // The reference is not const so that the strings can be moved out; the loop keeps the
        // temporary vector alive until it ends.
        for (auto& raw : json::from_string<std::vector<RawTokenInfo>>(response.body)) {
            tokens.push_back(
                GiteaTokenInfo{raw.id, std::move(raw.name), std::move(raw.token_last_eight)});
        }
        return tokens;
    });
}

GiteaTokenResponse GiteaClient::create_token(const CreateGiteaTokenRequest& request) const {
    // Made an array explicitly: with no scopes to add, a default JSON value would be sent as null
    // instead of [].
    nlohmann::ordered_json scopes = nlohmann::ordered_json::array();
    for (GiteaScope scope : request.scopes) scopes.push_back(std::string(scope.as_str()));
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["name"] = request.name;
    body["scopes"] = std::move(scopes);
    // Ill-formed UTF-8 in the name is replaced rather than failing the dump.
    const std::string text =
        core::json::compact_text(body);

    http::Response response = with_context("Failed to send create token request", [&] {
        return http_.post_json(tokens_url(base_url_, request.username), text,
                               auth_headers(request.username, request.password));
    });
    if (!response.is_success()) {
        throw Error(status_message("Failed to create Gitea token", response));
    }
    // A failure from here on comes after the server has reported success, so the token may exist
    // although the call throws.
    return with_context("Failed to parse token response", [&] {
        response.require_body();
        auto raw = json::from_string<RawTokenResponse>(response.body);
        return GiteaTokenResponse{raw.id, std::move(raw.name), std::move(raw.sha1),
                                  std::move(raw.token_last_eight)};
    });
}

void GiteaClient::delete_token(const std::string& username, const std::string& password,
                               const std::string& token_name) const {
    http::Response response = with_context("Failed to send delete token request", [&] {
        return http_.send(http::Request{"DELETE",
                                        tokens_url(base_url_, username) + "/" +
                                            path_segment(token_name),
                                        auth_headers(username, password), std::nullopt});
    });
    if (!response.is_success()) {
        throw Error(status_message("Failed to delete Gitea token", response));
    }
}

// Joins the two with ":" and encodes three bytes at a time into four characters. For "ab" and "c"
// the text is "ab:c": the first three bytes give "YWI6", the one left over gives "Yw==".
std::string basic_authorization(std::string_view username, std::string_view password) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    plain.reserve(username.size() + 1 + password.size());
    plain.append(username).append(1, ':').append(password);

    std::string out = "Basic ";
    std::size_t i = 0;
    for (; i + 3 <= plain.size(); i += 3) {
        // The casts matter where char is signed: a UTF-8 byte of 0x80 or more would otherwise
        // extend its sign into the bits of its neighbours.
        const unsigned n = (static_cast<unsigned char>(plain[i]) << 16) |
                           (static_cast<unsigned char>(plain[i + 1]) << 8) |
                           static_cast<unsigned char>(plain[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes may remain. They fill the high end of the 24-bit group, the missing bits
    // stay zero, and "=" pads the output to four characters; one byte yields two characters and
    // two signs, two bytes yield three and one.
    if (const std::size_t left = plain.size() - i; left > 0) {
        unsigned n = static_cast<unsigned char>(plain[i]) << 16;
        if (left == 2) n |= static_cast<unsigned char>(plain[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace quorvane::core::api_key
