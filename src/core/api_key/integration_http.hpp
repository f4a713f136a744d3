#pragma once

#include <string>
#include <string_view>

#include "core/http/client.hpp"

// Small pieces shared by the n8n and Gitea clients.
namespace quorvane::core::api_key {

// `segment` percent-encoded as one URL path segment: every byte but the RFC 3986 unreserved
// characters is encoded, and so are the dots of "." and "..", which a URL parser would
// otherwise resolve, so no name reaches another endpoint.
std::string path_segment(std::string_view segment);

// "{base}{path}": the base URL followed directly by the path, nothing added or removed.
inline std::string join_url(const std::string& base, std::string_view path) {
    return base + std::string(path);
}

// "{context}: {code} {reason} - {body}" for an answer that is not 2xx. The body is its text
// with ill-formed UTF-8 replaced; a body that did not arrive whole counts as empty.
std::string status_message(std::string_view context, const http::Response& response);

}  // namespace quorvane::core::api_key
