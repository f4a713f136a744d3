/*
 * Decides by the key a request carries whether it may reach its handler. The path is tested first,
 * so a public one goes on without a key being looked for; otherwise the key is taken from the
 * headers or the raw query and hashed, and the digest is looked up in the store. The record found
 * must then pass the status, expiry and rotation tests in that order, the first failing one ending
 * the request. An accepted record is placed in the request context before the next handler runs.
 */
#include "api/middleware/api_key.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/api_key/api_key_service.hpp"
#include "core/db/postgres_db.hpp"

namespace quorvane::api::middleware {

namespace {

// Tabs and visible ASCII only, as a header value must be to serve as a key source.
bool is_visible_text(std::string_view value) noexcept {
    // The bytes are read as unsigned because in a signed char those from 0x80 up would be
    // negative. An empty value passes, as the loop finds nothing to refuse.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

int hex_or_zero(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Encodes one code point as UTF-8 in at most two bytes, which is enough below 0x800; the caller
// passes at most 255. For 0xE9 the bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_code_point(std::string& out, unsigned code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string decode_query_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            int hi = i + 1 < value.size() ? hex_or_zero(value[i + 1]) : 0;
            int lo = i + 2 < value.size() ? hex_or_zero(value[i + 2]) : 0;
            // Skips the two characters just read, or as many as are left, so the loop's own step
            // lands at the end and not past it. For "%4" at i = 0 the digits count as 4 and 0, the
            // code is 0x40 ('@') and i moves by 1.
            i += std::min<std::size_t>(2, value.size() - 1 - i);
            append_code_point(out, static_cast<unsigned>(hi * 16 + lo));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> key_from_query(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (true) {
        auto amp = query.find('&');
        // With no '&' left amp is npos, so the pair is the whole rest and the search ends after
        // it. A pair without '=' is passed over, even one spelled api_key.
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == "api_key") {
            return decode_query_value(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// The path as the log shows it: quoted, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view path) {
    std::string out = "\"";
    for (unsigned char c : path) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// What the log shows of a found key: the first 8 hex of its id after the prefix.
std::string key_hint(const core::db::ApiKeyRecord& record) {
    std::string_view id = record.key_id;
    if (!record.key_prefix.empty() && id.substr(0, record.key_prefix.size()) == record.key_prefix) {
        id.remove_prefix(record.key_prefix.size());
    }
    return std::string(id.substr(0, 8));
}

// A missing instant has not passed, so a key stored without an expiry does not expire; an instant
// equal to now has not passed either.
bool passed(const std::optional<core::db::UtcTimestamp>& instant,
            std::chrono::system_clock::time_point now) {
    return instant && *instant < now;
}

}  // namespace

bool is_public_path(std::string_view path) noexcept {
    bool prefixed = false;
    for (std::string_view p : kPublicPathPrefixes) prefixed = prefixed || path.substr(0, p.size()) == p;
    return prefixed && path.size() >= kPublicPathSuffix.size() &&
           path.substr(path.size() - kPublicPathSuffix.size()) == kPublicPathSuffix;
}

std::optional<std::string> extract_api_key(const http::Headers& headers, std::string_view target) {
    if (auto v = headers.get("X-API-Key"); v && is_visible_text(*v)) return *v;
    constexpr std::string_view kBearer = "Bearer ";
    if (auto v = headers.get("Authorization");
        v && !v->empty() && is_visible_text(*v) && std::string_view(*v).substr(0, kBearer.size()) == kBearer) {
        return v->substr(kBearer.size());
    }
    return key_from_query(target);
}

std::string hash_key(std::string_view key) { return core::api_key::hash_key(key); }

http::Response api_key_validation(const server::ApiState& state, http::RequestContext& ctx,
                                  const http::Next& next) {
    spdlog::info("[MIDDLEWARE] Starting API key validation");
    const std::string_view path = ctx.path();
    spdlog::info("[MIDDLEWARE] Path: {}", quoted(path));
    if (is_public_path(path)) {
        spdlog::info("[MIDDLEWARE] Public path, skipping auth: {}", quoted(path));
        return next(ctx);
    }

    std::optional<std::string> key = extract_api_key(ctx.headers(), ctx.request().target);
    if (!key) {
        spdlog::warn("[MIDDLEWARE] API key extraction failed: {}", 401);
        return http::empty_response(401);
    }
    spdlog::info("[MIDDLEWARE] API key extracted, length: {}", key->size());
    const std::string digest = hash_key(*key);

    spdlog::info("[MIDDLEWARE] Querying database for key...");
    std::optional<core::db::ApiKeyRecord> record;
    try {
        // Thrown inside the try so that a missing store takes the same path as a failed lookup and
        // gives 500, not 401.
        if (!state.db) throw Error("no store is configured");
        record = state.db->get_api_key_by_hash(digest);
    } catch (const std::exception& e) {
        spdlog::error("[MIDDLEWARE] DB error: {}", e.what());
        return http::empty_response(500);
    }
    if (!record) {
        spdlog::warn("[MIDDLEWARE] API key NOT FOUND in database for hash: {}", digest.substr(0, 8));
        return http::empty_response(401);
    }
    const std::string hint = key_hint(*record);
    spdlog::info("[MIDDLEWARE] API key found: {}", hint);

    if (record->status != "active") {
        spdlog::warn("[MIDDLEWARE] API key not active: {}", record->status);
        return http::empty_response(401);
    }
    const auto now = std::chrono::system_clock::now();  // UTC, as the stored instants are
    if (passed(record->expires_at, now)) {
        spdlog::warn("[MIDDLEWARE] API key expired");
        return http::empty_response(401);
    }
    // Both halves are needed: a key due for rotation stays usable until its grace period ends, and
    // without a stored end it is not refused here.
    if (record->rotation_required && passed(record->grace_period_end, now)) {
        spdlog::warn("[MIDDLEWARE] API key rotation grace period ended");
        return http::empty_response(401);
    }
    spdlog::info("[MIDDLEWARE] API key validated successfully: {}", hint);

    http::ApiKeyAuth auth{*record, record->key_id};
    try {
        // Counting the use is best effort: its failure is caught apart from the lookup's, so a key
        // already accepted still gets through. The call must come before auth is moved into the
        // context, as it reads auth.key_id.
        state.db->update_api_key_usage(auth.key_id, std::nullopt);
    } catch (const std::exception& e) {
        spdlog::warn("[MIDDLEWARE] Failed to update API key usage: {}", e.what());
    }
    ctx.api_key_auth() = std::move(auth);

    spdlog::info("[MIDDLEWARE] Passing request to handler");
    http::Response response = next(ctx);
    spdlog::info("[MIDDLEWARE] Handler returned response");
    return response;
}

}  // namespace quorvane::api::middleware
