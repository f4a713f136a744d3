/*
 * Builds a store around a connection pool and keeps its in-memory map of video records. The
 * opening overloads funnel into the one taking a URL and a schema, which validates, opens the pool
 * and creates the schema before any store exists. The cache helpers share one mutex, one map and
 * one write counter: a loader reads the counter, queries the table, then offers its row with that
 * number.
 */
#include "core/db/postgres_db.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/sql.hpp"

namespace quorvane::core::db {

namespace {
constexpr const char* kCreateSchema = "CREATE SCHEMA IF NOT EXISTS {}";
}  // namespace

std::shared_ptr<PostgresDb> PostgresDb::init() { return open(config::database_url()); }

std::shared_ptr<PostgresDb> PostgresDb::open(const std::string& url) {
    return open(url, config::database_schema());
}

std::shared_ptr<PostgresDb> PostgresDb::open(const std::string& url, const std::string& schema) {
    // The name is later formatted into the CREATE SCHEMA text, as an identifier cannot be a bound
    // parameter, so it must be checked first.
    if (!is_sql_identifier(schema)) {
        throw Error("Invalid schema name \"" + schema + "\": not a plain SQL identifier");
    }
    auto options = pool_options_from_env(url, schema);
    spdlog::info("DB pool config: max_connections={}, acquire_timeout={}s",
                 options.max_connections, options.acquire_timeout.count());
    spdlog::info("Database schema configuration: {}", schema);
    auto pool = ConnectionPool::open(std::move(options));
    // PostgreSQL accepts a search_path naming a missing schema, so the pool can open before the
    // schema is created.
    if (schema != "public") {
        spdlog::info("Creating PostgreSQL schema if not exists: {}", schema);
        exec(*pool, fmt::format(kCreateSchema, schema));
    }
    return std::make_shared<PostgresDb>(Passkey{}, std::move(pool));
}

std::shared_ptr<PostgresDb> PostgresDb::from_pool(std::shared_ptr<ConnectionPool> pool) {
    return std::make_shared<PostgresDb>(Passkey{}, std::move(pool));
}

PostgresDb::PostgresDb(Passkey, std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {
    if (!pool_) throw Error("PostgresDb needs an open connection pool");
}

PostgresDb::~PostgresDb() = default;

const std::string& PostgresDb::schema() const noexcept { return pool_->schema(); }

std::string PostgresDb::table(std::string_view bare) const { return pool_->table(bare); }

// ---- video cache ----

std::optional<VideoRecord> PostgresDb::cached_video(std::string_view file_uuid) const {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(std::string(file_uuid));
    if (it == cache_.end()) return std::nullopt;
    // The record is copied out while the shared lock is still held.
    return it->second;
}

std::uint64_t PostgresDb::cache_generation() const {
    std::shared_lock lock(cache_mutex_);
    return cache_generation_;
}

void PostgresDb::cache_loaded_video(const VideoRecord& record, std::uint64_t generation) const {
    std::unique_lock lock(cache_mutex_);
    // If a loader read 7 and a write made it 8, its row is dropped, even when the write concerned
    // another video; a later lookup can load it again.
    if (generation != cache_generation_) return;  // a write came in meanwhile
    cache_.insert_or_assign(record.file_uuid, record);
}

void PostgresDb::cache_written_video(const VideoRecord& record) const {
    std::unique_lock lock(cache_mutex_);
    ++cache_generation_;
    cache_.insert_or_assign(record.file_uuid, record);
}

void PostgresDb::evict_cached_video(std::string_view file_uuid) const {
    std::unique_lock lock(cache_mutex_);
    // Counts even when no entry exists, since a loader may already hold the old row.
    ++cache_generation_;
    cache_.erase(std::string(file_uuid));
}

}  // namespace quorvane::core::db
