#include "api/http/readers.hpp"

#include <nlohmann/json.hpp>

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

namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Where in `value` (found at `at`, "" for the whole body) the first text holding a NUL is:
// " (in `file_path`)", " (in `items[2]`)", " (in a member name)", "" for the body itself;
// nullopt when no text holds one.
std::optional<std::string> nul_location(const nlohmann::json& value, const std::string& at) {
    if (value.is_string()) {
        if (!holds_nul(value.get_ref<const std::string&>())) return std::nullopt;
        return at.empty() ? std::string() : " (in `" + core::json::valid_utf8(at.substr(0, 80)) + "`)";
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto found = nul_location(value[i], at + "[" + std::to_string(i) + "]")) return found;
        }
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (holds_nul(key)) return std::string(" (in a member name)");
            if (auto found = nul_location(member, at.empty() ? key : at + "." + key)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

void refuse_nul_text(std::string_view body) {
    // In well-formed JSON a backslash only ever starts an escape inside a text, so a plain scan
    // finds every escaped NUL (and passes over an escaped backslash followed by "u0000").
    bool found = false;
    for (std::size_t i = 0; i + 1 < body.size() && !found; ++i) {
        if (body[i] != '\\') continue;
        found = body[i + 1] == 'u' && body.substr(i + 2, 4) == "0000";
        ++i;
    }
    if (!found) return;
    // Only on the way to the refusal: the body read once more to name the member.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    std::optional<std::string> where;
    if (!doc.is_discarded()) where = nul_location(doc, "");
    throw HttpError(400, "Request text must not contain a NUL character" + where.value_or(""));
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
