/*
 * Stores a registry of resources, one row per resource_id, each with a status and the time of its
 * last heartbeat. Registering inserts or refreshes the whole row, a heartbeat touches only status
 * and time, and listing returns the rows by latest heartbeat. A resource has to be registered
 * before its heartbeats have a row to update.
 */
#include "core/db/postgres_db.hpp"
#include "core/db/pool.hpp"
#include "core/db/sql.hpp"

// The registry statements name `resources` bare: it resolves through the connection's search
// path (the store's schema, then public).
namespace quorvane::core::db {
namespace {

// Registering a known resource_id again replaces the listed columns and does not merge the JSON
// ones with their stored values. created_at is not listed, so it keeps the value from the first
// registration.
constexpr const char* kRegisterResource =
    "INSERT INTO resources (resource_id, resource_type, category, capabilities, config, "
    "metadata, status, last_heartbeat) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, NOW()) "
    "ON CONFLICT (resource_id) DO UPDATE SET "
    "resource_type = EXCLUDED.resource_type, "
    "category = EXCLUDED.category, "
    "capabilities = EXCLUDED.capabilities, "
    "config = EXCLUDED.config, "
    "metadata = EXCLUDED.metadata, "
    "status = EXCLUDED.status, "
    "last_heartbeat = NOW()";

// Updates only: for an unknown resource_id no row changes, and heartbeat_resource does not report
// that to its caller.
constexpr const char* kHeartbeatResource =
    "UPDATE resources SET status = $1, last_heartbeat = NOW() WHERE resource_id = $2";

// PostgreSQL sorts NULL first in descending order, so rows without a heartbeat come before the
// most recent one.
constexpr const char* kListResources = "SELECT * FROM resources ORDER BY last_heartbeat DESC";

// Columns are read by name, so the column order behind SELECT * does not matter.
ResourceRecord read_resource(const pqxx::row& r) {
    ResourceRecord out;
    out.resource_id = row::text(r, "resource_id");
    out.resource_type = row::text(r, "resource_type");
    out.category = row::text(r, "category");
    out.capabilities = row::opt_json(r, "capabilities");
    out.config = row::opt_json(r, "config");
    out.metadata = row::opt_json(r, "metadata");
    out.status = row::text(r, "status");
    out.last_heartbeat = row::opt_timestamp(r, "last_heartbeat");
    out.created_at = row::opt_timestamp(r, "created_at");
    return out;
}

}  // namespace

void PostgresDb::register_resource(const std::string& resource_id,
                                   const std::string& resource_type, const std::string& category,
                                   const std::optional<nlohmann::json>& capabilities,
                                   const std::optional<nlohmann::json>& config,
                                   const std::optional<nlohmann::json>& metadata,
                                   const std::string& status) const {
    Params p;
    // The order of the add calls is the numbering $1 to $7 of the statement.
    p.add(resource_id).add(resource_type).add(category);
    p.add_json(capabilities).add_json(config).add_json(metadata);
    p.add(status);
    exec(*pool_, kRegisterResource, p);
}

void PostgresDb::heartbeat_resource(const std::string& resource_id,
                                    const std::string& status) const {
    exec(*pool_, kHeartbeatResource, Params().add(status).add(resource_id));
}

std::vector<ResourceRecord> PostgresDb::list_resources() const {
    pqxx::result rows = exec(*pool_, kListResources);
    std::vector<ResourceRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(read_resource(r));
    return out;
}

}  // namespace quorvane::core::db
