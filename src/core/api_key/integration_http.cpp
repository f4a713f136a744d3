/*
 * Encodes names for use in URL paths and words the errors for unsuccessful HTTP answers.
 */
#include "core/api_key/integration_http.hpp"

#include "core/config.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::api_key {

std::string path_segment(std::string_view segment) {
    // Dots are unreserved, so general encoding would leave them; here ".." becomes "%2E%2E".
    if (segment == "." || segment == "..") {
        std::string out;
        for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
        return out;
    }
    return config::parse::percent_encode(std::string(segment));
}

std::string status_message(std::string_view context, const http::Response& response) {
    // Error texts thus stay valid UTF-8 whatever bytes the server sent.
    std::string body = response.body_error ? std::string() : text::to_utf8_lossy(response.body);
    return std::string(context) + ": " + response.status_text() + " - " + body;
}

}  // namespace quorvane::core::api_key
