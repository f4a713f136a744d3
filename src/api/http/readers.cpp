#include "api/http/readers.hpp"


#include "api/http/router.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::api::http::detail {

void require_json_content_type(const RequestContext& ctx) {
    static const char* kText = "Expected request with `Content-Type: application/json`";
    std::optional<std::string> type = ctx.headers().get("Content-Type");
    if (!type) throw HttpError(415, kText);
    std::string essence = core::text::ascii_lower(core::text::trim(std::string_view(*type).substr(0, type->find(';')), " \t"));
    auto slash = essence.find('/');
    bool json = essence == "application/json" ||
                (slash != std::string::npos && essence.substr(0, slash) == "application" &&
                 essence.size() > slash + 1 + 5 && essence.ends_with("+json"));
    if (!json) throw HttpError(415, kText);
}

void require_json_syntax(std::string_view body) {
    try {
        core::json::Reader r(body);
        r.skip_any();
        r.finish();
    } catch (const core::json::ReadError& e) {
        throw HttpError(400, std::string("Failed to parse the request body as JSON: ") + e.what());
    }
}

void throw_unfit_body(const core::json::ReadError& e) {
    throw HttpError(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view piece = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Undecodable bytes become U+FFFD, as form decoding does.
        out.emplace_back(core::json::valid_utf8(percent_decode(key, true)),
                         core::json::valid_utf8(percent_decode(value, true)));
    }
    return out;
}

void throw_query_error(const std::string& reason) {
    throw HttpError(400, "Failed to deserialize query string: " + reason);
}

}  // namespace quorvane::api::http::detail
