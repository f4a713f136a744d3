/*
 * Supplies the program's settings from environment variables, with built-in defaults. A getter
 * passes the raw value from read_env through a function in parse and keeps the result in a
 * function-local static, so the variable is read at the first call and later changes to it go
 * unseen. Two things differ: current_output_dir reads anew on each call, and the runtime cache
 * switch can be changed while the program runs, guarded by a lock. Unusable values mostly fall
 * back to the default; a bad schema name throws.
 */
#include "core/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "core/db/table_name.hpp"
#include "core/error.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::config {

// An unset variable gives none, a variable set to nothing gives an empty string; the parsers treat
// the two differently. The text is copied because the buffer behind getenv may change with a later
// change of the environment.
std::optional<std::string> read_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> read_text_env(const char* name) {
    auto value = read_env(name);
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

namespace parse {
namespace {

// Invalid UTF-8 is treated as if the variable were unset.
std::optional<std::string> usable(const std::optional<std::string>& value) {
    if (value && text::is_valid_utf8(*value)) return value;
    return std::nullopt;
}

// Accepts an optional '+' and then digits only, over the whole text: "+30" and "030" give 30,
// while "", "+", "-1", " 30" and "30s" give none.
template <typename T>
std::optional<T> unsigned_decimal(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T out{};
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Catches numbers too large for T: "70000" as a 16-bit value gives none, not a wrapped number.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return out;
}

}  // namespace

// A variable set to an empty text keeps that empty text; the fallback is for unset or invalid
// UTF-8 only.
std::string text(const std::optional<std::string>& value, const std::string& fallback) {
    auto v = usable(value);
    return v ? *v : fallback;
}

// The 16-bit type sets the range: "65535" is taken, "65536" gives the fallback. "0" passes as 0.
std::uint16_t port(const std::optional<std::string>& value, std::uint16_t fallback) {
    auto v = usable(value);
    if (!v) return fallback;
    return unsigned_decimal<std::uint16_t>(*v).value_or(fallback);
}

// On unless the text is exactly "false"; "0", "FALSE" and an empty text leave it on.
bool cache_switch(const std::optional<std::string>& value) {
    auto v = usable(value);
    return !(v && *v == "false");
}

// Zero is a valid result here; callers that cannot use it replace it themselves.
std::uint64_t seconds(const std::optional<std::string>& value, std::uint64_t fallback) {
    auto v = usable(value);
    if (!v) return fallback;
    return unsigned_decimal<std::uint64_t>(*v).value_or(fallback);
}

// The fallback covers only unset or invalid UTF-8. Any other text than "true" or "1" means false,
// so "yes" switches off even a flag whose fallback is true.
bool flag(const std::optional<std::string>& value, bool fallback) {
    auto v = usable(value);
    if (!v) return fallback;
    return *v == "true" || *v == "1";
}

std::string percent_encode(const std::string& raw) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so "é" becomes "%C3%A9". The bytes must be unsigned: a negative char
    // would give a negative index into the hex digits.
    for (unsigned char c : raw) {
        if (core::text::ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// A usable URL wins even when it is empty. The password is encoded so that characters such as '@'
// or '/' in it cannot end the credentials early: "a@b" becomes "a%40b".
std::string redis_url(const std::optional<std::string>& url,
                      const std::optional<std::string>& password) {
    if (auto v = usable(url)) return *v;
    auto pw = usable(password);
    // No built-in password: without one the URL carries no credentials at all.
    if (!pw || pw->empty()) return "redis://127.0.0.1:6379";
    return "redis://:" + percent_encode(*pw) + "@127.0.0.1:6379";
}

// Unset, invalid UTF-8 and empty all mean "public", but a name that fails the identifier check
// throws, so a mistyped schema does not silently lead to another one.
std::string schema(const std::optional<std::string>& value) {
    auto v = usable(value);
    if (!v || v->empty()) return "public";
    if (!core::db::is_sql_identifier(*v)) {
        throw Error("DATABASE_SCHEMA \"" + *v +
                    "\" is not a plain SQL identifier (ASCII letters, digits, '_' and '$', "
                    "starting with a letter or '_', at most 63 bytes)");
    }
    return *v;
}

}  // namespace parse

namespace {

// An empty HOME counts as unset; otherwise the path would begin at the file system root.
std::string default_output_dir() {
    // The default lives in the running user's home so a fresh account can run without set-up.
    if (auto home = read_env("HOME"); home && !home->empty()) return *home + "/quorvane/output";
    return "/Users/quorvane/quorvane/output";
}

// Starts from the same variable as cache::mongodb_cache_enabled, but may change afterwards. The
// mutex guards enabled.
struct RuntimeSwitch {
    std::shared_mutex mutex;
    bool enabled = parse::cache_switch(read_env("MONGODB_CACHE_ENABLED"));
};

// One instance shared by reader and setter, built on first use; C++ makes that initialisation
// thread-safe.
RuntimeSwitch& runtime_switch() {
    static RuntimeSwitch s;
    return s;
}

}  // namespace

const std::string& output_dir() {
    static const std::string v = parse::text(read_env("QUORVANE_OUTPUT_DIR"), default_output_dir());
    return v;
}

// Can differ from output_dir() once the environment has changed, since that one keeps its first
// answer.
std::string current_output_dir() { return parse::text(read_env("QUORVANE_OUTPUT_DIR"), default_output_dir()); }

const std::string& default_upload_root() {
    static const std::string v = QUORVANE_UPLOAD_ROOT;
    return v;
}

const std::string& mongodb_url() {
    static const std::string v = parse::text(read_env("MONGODB_URL"), "mongodb://localhost:27017");
    return v;
}

std::uint16_t server_port() {
    static const std::uint16_t v = parse::port(read_env("QUORVANE_SERVER_PORT"), 3002);
    return v;
}

const std::string& database_url() {
    static const std::string v =
        parse::text(read_env("DATABASE_URL"), "postgres://quorvane@localhost:5432/quorvane");
    return v;
}

// Throws on a bad name. A static whose initialiser throws stays uninitialised, so the next call
// reads and checks the variable again.
const std::string& database_schema() {
    static const std::string v = parse::schema(read_env("DATABASE_SCHEMA"));
    return v;
}

const std::string& redis_key_prefix() {
    static const std::string v = parse::text(read_env("QUORVANE_REDIS_PREFIX"), "quorvane:");
    return v;
}

const std::string& redis_url() {
    static const std::string v = [] {
        auto url = read_env("REDIS_URL");
        // REDIS_PASSWORD is read only when REDIS_URL does not decide.
        if (url && text::is_valid_utf8(*url)) return *url;
        // The URL has already been ruled out above, so only the password is passed on.
        return parse::redis_url(std::nullopt, read_env("REDIS_PASSWORD"));
    }();
    return v;
}

bool runtime_cache_enabled() {
    auto& s = runtime_switch();
    std::shared_lock lock(s.mutex);
    return s.enabled;
}

void set_cache_enabled(bool enabled) {
    auto& s = runtime_switch();
    {
        // The inner block releases the lock before logging, so readers do not wait for the log.
        std::unique_lock lock(s.mutex);
        s.enabled = enabled;
    }
    spdlog::info("Cache enabled set to: {}", enabled);
}

// Forces the schema check early, so that a bad name surfaces here and not at the first use of the
// database settings.
void validate() { (void)database_schema(); }

}  // namespace quorvane::core::config

namespace quorvane::core::config::cache {

// Fixed at the first call; set_cache_enabled has no effect on it.
bool mongodb_cache_enabled() {
    static const bool v = parse::cache_switch(read_env("MONGODB_CACHE_ENABLED"));
    return v;
}
std::uint64_t redis_cache_ttl_health() {
    static const std::uint64_t v = parse::seconds(read_env("REDIS_CACHE_TTL_HEALTH"), 30);
    return v;
}
std::uint64_t mongodb_cache_ttl_search() {
    static const std::uint64_t v = parse::seconds(read_env("MONGODB_CACHE_TTL_SEARCH"), 300);
    return v;
}
std::uint64_t mongodb_cache_ttl_videos() {
    static const std::uint64_t v = parse::seconds(read_env("MONGODB_CACHE_TTL_VIDEOS"), 300);
    return v;
}
std::uint64_t mongodb_cache_ttl_video_meta() {
    static const std::uint64_t v = parse::seconds(read_env("MONGODB_CACHE_TTL_VIDEO_META"), 3600);
    return v;
}
std::uint64_t mongodb_cache_ttl_hybrid_search() {
    static const std::uint64_t v =
        parse::seconds(read_env("MONGODB_CACHE_TTL_HYBRID_SEARCH"), 600);
    return v;
}

}  // namespace quorvane::core::config::cache

namespace quorvane::core::config::llm {

const std::string& summary_url() {
    static const std::string v = parse::text(read_env("QUORVANE_LLM_SUMMARY_URL"),
                                             "http://localhost:8081/v1/chat/completions");
    return v;
}
const std::string& summary_model() {
    static const std::string v = parse::text(read_env("QUORVANE_LLM_SUMMARY_MODEL"), "gemma4");
    return v;
}
bool summary_enabled() {
    static const bool v = parse::flag(read_env("QUORVANE_LLM_SUMMARY_ENABLED"), true);
    return v;
}
// A timeout of 0 counts as not set and gives 120.
std::uint64_t summary_timeout_secs() {
    static const std::uint64_t v = [] {
        std::uint64_t secs = parse::seconds(read_env("QUORVANE_LLM_SUMMARY_TIMEOUT"), 120);
        return secs == 0 ? std::uint64_t{120} : secs;
    }();
    return v;
}

// Uses the seconds parser as a plain number reader; the value is a count of characters. Zero gives
// 2000.
std::uint64_t max_query_chars() {
    static const std::uint64_t v = [] {
        std::uint64_t chars = parse::seconds(read_env("QUORVANE_MAX_QUERY_CHARS"), 2000);
        return chars == 0 ? std::uint64_t{2000} : chars;
    }();
    return v;
}

}  // namespace quorvane::core::config::llm

namespace quorvane::core::config::tmdb {

bool probe_enabled() {
    static const bool v = parse::flag(read_env("QUORVANE_TMDB_PROBE_ENABLED"), false);
    return v;
}

}  // namespace quorvane::core::config::tmdb

namespace quorvane::core::config::follow_up {

// The clamp runs in 64 bits before the narrowing: 0 becomes 1 and 5000 becomes 1000, while 2^32
// would turn into 0 if it were cast first.
std::uint32_t max_attempts() {
    static const std::uint32_t v = [] {
        const std::uint64_t n = parse::seconds(read_env("QUORVANE_FOLLOW_UP_ATTEMPTS"), 5);
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 1000));
    }();
    return v;
}
// Unlike the attempts, this is not clamped: "0" stays 0.
std::uint64_t retry_secs() {
    static const std::uint64_t v = parse::seconds(read_env("QUORVANE_FOLLOW_UP_RETRY_SECS"), 30);
    return v;
}
std::uint64_t five_w1h_pause_secs() {
    static const std::uint64_t v = parse::seconds(read_env("QUORVANE_FIVE_W1H_PAUSE_SECS"), 30);
    return v;
}

}  // namespace quorvane::core::config::follow_up
