#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Process-wide settings read from the environment. Each is evaluated on its first read and then
// holds for the life of the process; evaluation never fails (an unusable value gives the
// default), except DATABASE_SCHEMA, which refuses a value that is not a plain SQL identifier.
// All functions are safe to call from any thread.
namespace quorvane::core::config {

const std::string& output_dir();       // QUORVANE_OUTPUT_DIR
// QUORVANE_OUTPUT_DIR read again at this call, with output_dir()'s default: for readers that
// must see a change without a restart.
std::string current_output_dir();

// The built-in upload directory: the home directory of the SFTP server's upload account, an
// absolute path ending in "/", fixed at build time (CMake cache variable QUORVANE_UPLOAD_ROOT).
// It is the default of QUORVANE_SFTP_ROOT for the upload watcher and the file scan endpoint,
// and the home directory the upload statistics report on; those read the variable themselves.
const std::string& default_upload_root();
const std::string& mongodb_url();      // MONGODB_URL
std::uint16_t server_port();           // QUORVANE_SERVER_PORT
const std::string& database_url();     // DATABASE_URL

// DATABASE_SCHEMA: unset or empty gives "public". Throws quorvane::Error naming the value when
// it is not a plain SQL identifier (letters, digits, '_' and '$', not starting with a digit
// or '$', at most 63 bytes), so it can never be pasted into SQL.
const std::string& database_schema();

const std::string& redis_key_prefix(); // QUORVANE_REDIS_PREFIX
const std::string& redis_url();        // REDIS_URL, else built from REDIS_PASSWORD

// The run-time cache switch, seeded from MONGODB_CACHE_ENABLED.
bool runtime_cache_enabled();
// Stores the switch, then logs "Cache enabled set to: {}".
void set_cache_enabled(bool enabled);

// Checks the settings that can be refused (DATABASE_SCHEMA); programs call it at start so a bad
// value stops them before any work. Throws quorvane::Error.
void validate();

// The parse rules, exposed so they can be checked without a fresh process. `value` is the
// variable's raw bytes, nullopt when unset; invalid UTF-8 counts as unset.
namespace parse {
std::string text(const std::optional<std::string>& value, const std::string& fallback);
std::uint16_t port(const std::optional<std::string>& value, std::uint16_t fallback);
bool cache_switch(const std::optional<std::string>& value);
std::uint64_t seconds(const std::optional<std::string>& value, std::uint64_t fallback);
bool flag(const std::optional<std::string>& value, bool fallback);
std::string redis_url(const std::optional<std::string>& url,
                      const std::optional<std::string>& password);
std::string schema(const std::optional<std::string>& value);
// Percent-encodes everything but RFC 3986 unreserved characters.
std::string percent_encode(const std::string& raw);
}  // namespace parse

// Reads a variable's raw bytes; nullopt when unset.
std::optional<std::string> read_env(const char* name);

// The variable's value when it is set and valid UTF-8; nullopt otherwise, so a value that cannot
// be shown or passed on as text counts as unset.
std::optional<std::string> read_text_env(const char* name);

}  // namespace quorvane::core::config

namespace quorvane::core::config::cache {
bool mongodb_cache_enabled();                    // MONGODB_CACHE_ENABLED
// REDIS_CACHE_TTL_HEALTH, 30; 0 means "do not cache" (the health entry is not kept).
std::uint64_t redis_cache_ttl_health();
std::uint64_t mongodb_cache_ttl_search();        // MONGODB_CACHE_TTL_SEARCH, 300
std::uint64_t mongodb_cache_ttl_videos();        // MONGODB_CACHE_TTL_VIDEOS, 300
std::uint64_t mongodb_cache_ttl_video_meta();    // MONGODB_CACHE_TTL_VIDEO_META, 3600
std::uint64_t mongodb_cache_ttl_hybrid_search(); // MONGODB_CACHE_TTL_HYBRID_SEARCH, 600
}  // namespace quorvane::core::config::cache

namespace quorvane::core::config::llm {
const std::string& summary_url();                // QUORVANE_LLM_SUMMARY_URL
const std::string& summary_model();              // QUORVANE_LLM_SUMMARY_MODEL, "gemma4"
bool summary_enabled();                          // QUORVANE_LLM_SUMMARY_ENABLED, true
// QUORVANE_LLM_SUMMARY_TIMEOUT, 120; 0 means the default (not "no time at all").
std::uint64_t summary_timeout_secs();
// QUORVANE_MAX_QUERY_CHARS, 2000: the most characters of request text that a route sends to a
// model (the smart search's query, the translation's text); 0 means the default.
std::uint64_t max_query_chars();
}  // namespace quorvane::core::config::llm

namespace quorvane::core::config::tmdb {
bool probe_enabled();                            // QUORVANE_TMDB_PROBE_ENABLED, false
}  // namespace quorvane::core::config::tmdb

// The follow-up work that a job's completion starts on its video.
namespace quorvane::core::config::follow_up {
// QUORVANE_FOLLOW_UP_ATTEMPTS, 5: the runs a failing follow-up task gets in all; 0 means 1.
std::uint32_t max_attempts();
// QUORVANE_FOLLOW_UP_RETRY_SECS, 30: the pause before the first retry of a failed follow-up;
// each later pause is twice the one before, up to an hour.
std::uint64_t retry_secs();
// QUORVANE_FIVE_W1H_PAUSE_SECS, 30: the pause before the 5W1H agent runs.
std::uint64_t five_w1h_pause_secs();
}  // namespace quorvane::core::config::follow_up
