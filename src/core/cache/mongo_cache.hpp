#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// The typed interface converts the caller's values through nlohmann's to_json/from_json, so
// callers need the full header anyway; the MongoDB driver stays inside the .cpp file.
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quorvane::core::cache {

// The cache's settings, read once when the cache is built.
struct CacheSettings {
    // MONGODB_CACHE_ENABLED when the cache was built. The cache itself follows the run-time
    // switch (config::runtime_cache_enabled), which starts from the same variable and can be
    // changed while the server runs.
    bool enabled = true;
    std::uint64_t ttl_videos = 300;         // MONGODB_CACHE_TTL_VIDEOS
    std::uint64_t ttl_search = 300;         // MONGODB_CACHE_TTL_SEARCH
    std::uint64_t ttl_hybrid_search = 600;  // MONGODB_CACHE_TTL_HYBRID_SEARCH
    std::uint64_t ttl_video_meta = 3600;    // MONGODB_CACHE_TTL_VIDEO_META

    // The settings of config::cache.
    static CacheSettings from_config();
};

// A cache of computed results in the collection "cache" of the MongoDB database "quorvo".
// Each entry is one document: a unique "key", the "value" (the JSON form of the caller's value
// stored as BSON), a "category" for invalidation, "expires_at" (the server deletes expired
// documents through a TTL index, in its own periodic sweeps), "created_at", "last_access" and
// "hit_count".
//
// While the run-time cache switch (config::runtime_cache_enabled) is off, get finds nothing,
// set stores nothing, invalidate_category removes nothing and get_or_fetch always fetches;
// health_check still pings.
//
// Copies are cheap and share the driver's connection pool and the index flag; a MongoCache and
// its copies are safe to use from any number of threads at once. Every operation blocks the
// calling thread until the server answers or the driver gives up (serverSelectionTimeoutMS in
// the URL, 30 seconds by default).
class MongoCache {
public:
    // Connects to MONGODB_URL with the settings of config::cache and ensures the indexes.
    // Throws quorvane::Error "Failed to connect to MongoDB: ..." when the URL cannot be parsed
    // or resolved, and "Failed to create cache indexes: ..." when the server cannot be reached
    // or refuses the indexes.
    static MongoCache init();

    // The same against an explicit URL and settings (tools and tests that run their own
    // server).
    static MongoCache init(const std::string& url, const CacheSettings& settings);

    // Creates the indexes of the collection in one request ("expires_at" with
    // expireAfterSeconds 0, "key" unique, "category"), unless this cache or a copy already
    // did. Concurrent callers wait for the one that runs. Throws quorvane::Error
    // "Failed to create cache indexes: ..."; a later call then tries again.
    void ensure_indexes() const;

    // The value stored under `key`, converted to T; nullopt when the cache is off, there is no
    // entry, the entry has no "value", or the stored value no longer converts to T (logged at
    // warn level). A hit adds 1 to the entry's "hit_count" and sets its "last_access"; a
    // failure of that update is only logged. Throws quorvane::Error with the driver's message
    // when the look-up fails. Expired entries stay visible until the server's sweep deletes
    // them.
    template <typename T>
    std::optional<T> get(const std::string& key) const;

    // Stores `value` under `key` for `ttl` seconds in `category`, replacing the value,
    // category and expiry of an existing entry but keeping its "created_at" and "hit_count".
    // Does nothing while the cache is off. Throws quorvane::Error when the value has no BSON
    // form (an unsigned integer beyond the signed 64-bit range, an object key with a NUL
    // byte), when `ttl` puts the expiry out of range, or "Failed to set cache entry: ..."
    // when the server write fails.
    template <typename T>
    void set(const std::string& key, const T& value, std::uint64_t ttl,
             const std::string& category) const;

    // The value under `key` if there is one (as get); otherwise runs `fetch()`, stores what
    // it returns (as set; a failure to store is only logged) and returns it. An exception
    // from `fetch` propagates unchanged and nothing is stored; an exception from the look-up
    // propagates too, and then `fetch` does not run. Two callers that miss on the same key at
    // once both fetch and both store.
    template <typename Fetch,
              typename T = std::remove_cvref_t<std::invoke_result_t<Fetch&>>>
    T get_or_fetch(const std::string& key, std::uint64_t ttl, const std::string& category,
                   Fetch&& fetch) const;

    // Deletes every entry of `category` and returns how many went; 0 while the cache is off.
    // Throws quorvane::Error with the driver's message.
    std::uint64_t invalidate_category(const std::string& category) const;

    // invalidate_category("videos").
    std::uint64_t invalidate_videos_list() const;

    // Sends {"ping": 1} to the database "quorvo", whether or not the cache is on. Returns
    // true when the server answered; throws quorvane::Error with the driver's message
    // otherwise.
    bool health_check() const;

    // The run-time cache switch.
    bool is_enabled() const;

    // The settings' ttl_search, in seconds.
    std::uint64_t ttl_visual_search() const { return settings_.ttl_search; }

private:
    struct ClientPool;

    // A found entry: its value in JSON form and its ObjectId "_id", if it has one.
    struct Entry {
        nlohmann::ordered_json value;
        std::optional<std::array<std::uint8_t, 12>> id;
    };

    MongoCache(std::shared_ptr<ClientPool> shared, CacheSettings settings);

    // Looks the key up. nullopt for a miss, also when the stored value has no JSON form
    // (logged). Throws the driver's error.
    std::optional<Entry> find_entry(const std::string& key) const;
    // Counts a hit on the entry; logs a failure, never throws.
    void record_hit(const Entry& entry) const noexcept;
    // Writes the entry (the body of set, after the switch was checked).
    void store(const std::string& key, const nlohmann::ordered_json& value, std::uint64_t ttl,
               const std::string& category) const;

    static void log_undecodable(const std::string& key, const char* reason) noexcept;
    static void log_hit(const std::string& key) noexcept;
    static void log_miss(const std::string& key) noexcept;
    static void log_store_failure(const char* reason) noexcept;

    // Values travel as ordered JSON so member order survives; other types convert through
    // nlohmann::json, where the callers' to_json/from_json live.
    template <typename T>
    static nlohmann::ordered_json to_cache_json(const T& value) {
        if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
            return value;
        } else {
            return nlohmann::ordered_json(nlohmann::json(value));
        }
    }
    template <typename T>
    static T from_cache_json(const nlohmann::ordered_json& value) {
        if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
            return value;
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            return nlohmann::json(value);
        } else {
            return nlohmann::json(value).get<T>();
        }
    }

    std::shared_ptr<ClientPool> shared_;
    CacheSettings settings_;
};

template <typename T>
std::optional<T> MongoCache::get(const std::string& key) const {
    std::optional<Entry> entry = find_entry(key);
    if (!entry) return std::nullopt;
    std::optional<T> value;
    try {
        value.emplace(from_cache_json<T>(entry->value));
    } catch (const std::exception& e) {
        // The caller's type changed shape since the entry was written: a miss, so the next
        // fetch rewrites the entry.
        log_undecodable(key, e.what());
        return std::nullopt;
    }
    record_hit(*entry);
    return value;
}

template <typename T>
void MongoCache::set(const std::string& key, const T& value, std::uint64_t ttl,
                     const std::string& category) const {
    if (!is_enabled()) return;
    nlohmann::ordered_json json;
    try {
        json = to_cache_json(value);
    } catch (const std::exception& e) {
        throw Error(e.what()).with_context("Failed to convert cache value");
    }
    store(key, json, ttl, category);
}

template <typename Fetch, typename T>
T MongoCache::get_or_fetch(const std::string& key, std::uint64_t ttl,
                           const std::string& category, Fetch&& fetch) const {
    if (std::optional<T> hit = get<T>(key)) {
        log_hit(key);
        return std::move(*hit);
    }
    log_miss(key);
    T value = fetch();
    try {
        set(key, value, ttl, category);
    } catch (const std::exception& e) {
        log_store_failure(e.what());
    }
    return value;
}

}  // namespace quorvane::core::cache
