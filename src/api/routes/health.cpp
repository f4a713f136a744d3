/*
 * Probes PostgreSQL, Redis, Qdrant, MongoDB and two local inference engines and shapes the results
 * into the bodies of the health routes. Each probe turns a std::exception into a ServiceStatus, so
 * a failing service becomes an entry in the report instead of ending the request. probe_services
 * gathers the four service results; health_report and detailed_health_report call it directly,
 * while cached_health_report lets the state's health cache decide whether it runs. Both plain
 * reports finish in health_reply, which holds the one write made here, the Redis health mark. The
 * inference report stands apart and uses only probe_http.
 */
#include "api/routes/health.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "api/server/build_info.hpp"
#include "api/server/uptime.hpp"
#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"

namespace quorvane::api::routes::health {

namespace {

using Clock = std::chrono::steady_clock;

// Passed as both the connect and the total limit, so time spent connecting is taken out of the
// same five seconds. Two engine probes in a row can therefore hold a request for about ten.
constexpr std::chrono::seconds kHttpProbeTimeout{5};

// The cast drops fractions: 1.9 ms is reported as 1, and a probe that ends within a millisecond as
// 0.
std::uint64_t elapsed_ms(Clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // A negative count cast to the unsigned type would become an enormous latency, hence the floor
    // at 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The clock is read when this is called, so call it after the probe's last step.
server::ServiceStatus ok_status(Clock::time_point start) { return {"ok", elapsed_ms(start), std::nullopt}; }

// The caller decides what the latency says: a value means the service was reached, nullopt that it
// was not.
server::ServiceStatus error_status(std::optional<std::uint64_t> latency, std::string error) {
    return {"error", latency, std::move(error)};
}

// libpq's connection errors name the user and may echo the connection string, so only an answer
// of the server to a statement (an SQLSTATE outside the connection and authorisation classes)
// and the pool's own time-out keep their text.
std::string postgres_error_text(const std::exception& e) {
    if (find_error<core::db::PoolTimeoutError>(e)) return outermost_message(e);
    if (auto* db = find_error<core::db::DatabaseError>(e)) {
        const std::string& state = db->sqlstate();
        // An SQLSTATE has five characters and the first two are its class. 42P01 (undefined table)
        // passes and keeps its message; 08006 (connection failure) and 28P01 (wrong password) fall
        // through to the fixed text, as does an empty state.
        if (state.size() == 5 && !state.starts_with("08") && !state.starts_with("28")) {
            return outermost_message(e);
        }
    }
    // Also the answer for exceptions of types not tested above, so a new error type stays hidden
    // until it is let through on purpose.
    return "Failed to connect to PostgreSQL";
}

// One GET with a fresh 5-second client: 2xx is "ok"; another status "HTTP {code} {reason}"
// with the latency; no answer the client's reason (never the URL) with a null latency.
server::ServiceStatus probe_http(const std::string& url, const core::http::Headers& headers) {
    const auto start = Clock::now();
    try {
        core::http::Client client({.connect_timeout = kHttpProbeTimeout, .total_timeout = kHttpProbeTimeout});
        core::http::Response r = client.get(url, headers);
        if (r.is_success()) return ok_status(start);
        return error_status(elapsed_ms(start), "HTTP " + r.status_text());
    } catch (const core::http::TransportError& e) {
        // reason() is used because this text goes to the caller of a public route and must not
        // carry the URL.
        return error_status(std::nullopt, e.reason());
    } catch (const std::exception&) {
        // The exception's own text is dropped here, since nothing guarantees that it leaves the
        // URL out.
        return error_status(std::nullopt, "HTTP client failure");
    }
}

server::InferenceEngineStatus engine_status(const char* engine, const char* model, server::ServiceStatus probe) {
    return {engine, model, std::move(probe.status), probe.latency_ms, std::move(probe.error)};
}

}  // namespace

// ---- probes ----

server::ServiceStatus check_postgres(const std::string& database_url, const std::string& schema) {
    // Opening and querying sit in separate try blocks because the latency depends on which one
    // fails: null when the store could not be opened, the elapsed time when the statement failed.
    const auto start = Clock::now();
    std::shared_ptr<core::db::PostgresDb> store;
    try {
        store = core::db::PostgresDb::open(database_url, schema);
    } catch (const std::exception& e) {
        return error_status(std::nullopt, postgres_error_text(e));
    }
    try {
        // The result is discarded. An empty table is as good as a full one; only an exception
        // counts as failure.
        store->list_files(1, 0);
        return ok_status(start);
    } catch (const std::exception& e) {
        return error_status(elapsed_ms(start), postgres_error_text(e));
    }
}

// The connection is taken from the pool inside list_files, so one try block covers both stages and
// the error type has to tell them apart.
server::ServiceStatus check_postgres(const core::db::PostgresDb& store) {
    const auto start = Clock::now();
    try {
        store.list_files(1, 0);
        return ok_status(start);
    } catch (const std::exception& e) {
        // No connection could be had: the server was not reached.
        if (find_error<core::db::ConnectionError>(e)) return error_status(std::nullopt, postgres_error_text(e));
        return error_status(elapsed_ms(start), postgres_error_text(e));
    }
}

server::ServiceStatus check_postgres() {
    std::string url, schema;
    try {
        url = core::config::database_url();
        schema = core::config::database_schema();
    } catch (const std::exception&) {
        // An unusable DATABASE_SCHEMA: program start-up refuses it before any request.
        return error_status(std::nullopt, "Failed to connect to PostgreSQL");
    }
    // Picks the two-string overload, so this path opens a store of its own.
    return check_postgres(url, schema);
}

server::ServiceStatus check_redis(const std::string& redis_url) {
    const auto start = Clock::now();
    // Declared outside the try block so that both outlive it and the PING can be timed separately.
    // The connection comes after the client and is therefore destroyed before it.
    std::optional<core::db::RedisClient> client;
    std::optional<core::db::RedisConnection> conn;
    try {
        client.emplace(redis_url);
        conn.emplace(client->get_conn());
    } catch (const std::exception& e) {
        return error_status(std::nullopt, outermost_message(e));
    }
    try {
        // The reply is not looked at: any answer that does not throw counts as "ok".
        conn->command({"PING"});
        return ok_status(start);
    } catch (const std::exception& e) {
        return error_status(elapsed_ms(start), outermost_message(e));
    }
}

server::ServiceStatus check_redis() { return check_redis(core::config::redis_url()); }

server::ServiceStatus check_qdrant(const core::db::QdrantSettings& settings) {
    core::http::Headers headers;
    if (settings.api_key) headers.push_back({"api-key", *settings.api_key});
    return probe_http(settings.base_url + "/collections", headers);
}

server::ServiceStatus check_qdrant() { return check_qdrant(core::db::QdrantSettings::from_env()); }

server::ServiceStatus check_mongodb(const core::cache::MongoCache& cache) {
    const auto start = Clock::now();
    try {
        cache.health_check();
        return ok_status(start);
    } catch (const std::exception& e) {
        return error_status(elapsed_ms(start), outermost_message(e));
    }
}

// ---- reports ----

server::ServiceHealth probe_services(const server::AppState& state, const ProbeTargets& targets) {
    server::ServiceHealth h;
    if (targets.database_url) {
        // The fallback is "public", not the DATABASE_SCHEMA setting, so an explicit URL is never
        // paired with a schema meant for another database.
        h.postgres = check_postgres(*targets.database_url, targets.database_schema.value_or("public"));
    } else if (state.db) {
        h.postgres = check_postgres(*state.db);
    } else {
        h.postgres = check_postgres();
    }
    h.redis = targets.redis_url ? check_redis(*targets.redis_url) : check_redis();
    h.qdrant = targets.qdrant ? check_qdrant(*targets.qdrant) : check_qdrant();
    // ProbeTargets has no member for MongoDB; this probe uses the state's client whatever the
    // targets say.
    h.mongodb = check_mongodb(state.mongo_cache);
    return h;
}

// An idle figure of 87.5 gives 12.5 used. The GPU figures are passed on as sampled, whatever
// gpu_available says.
server::ResourceStatus resource_status(const core::platform::SystemResources& sample) {
    server::ResourceStatus r;
    r.cpu_used_percent = 100.0 - sample.cpu_idle_pct;
    r.cpu_idle_percent = sample.cpu_idle_pct;
    r.memory_available_mb = sample.memory_available_mb;
    r.memory_total_mb = sample.memory_total_mb;
    r.memory_used_percent = sample.memory_used_pct;
    r.gpu_available = sample.gpu_available;
    r.gpu_utilization = sample.gpu_utilization_pct;
    r.gpu_memory_used_pct = sample.gpu_memory_used_pct;
    return r;
}

namespace {

// The reply of GET /health on `services`; the mark is written only when `probed` (the services
// come from a round of probes run for this call).
server::HealthResponse health_reply(const server::AppState& state, const server::ServiceHealth& services, bool probed) {
    server::HealthResponse r;
    r.status = server::overall_status(services);
    // A verdict out of the cache skips the write, so each mark stems from a round of probes that
    // really ran and found everything "ok".
    if (probed && r.status == "ok") {
        try {
            state.redis_cache.set_health("ok");
        } catch (...) {
            // The mark is a convenience for readers of Redis; the reply does not depend on it.
        }
    }
    r.version = server::kApiVersion;
    r.build_git_hash = server::build_git_hash();
    r.build_timestamp = server::build_timestamp();
    r.uptime_ms = server::get_uptime_ms();
    return r;
}

}  // namespace

server::HealthResponse health_report(const server::AppState& state, const ProbeTargets& targets) {
    return health_reply(state, probe_services(state, targets), true);
}

server::HealthResponse cached_health_report(const server::AppState& state, const ProbeTargets& targets) {
    if (!state.health_cache) return health_report(state, targets);
    bool probed = false;
    // The callback sets `probed` only if the cache runs it, which is how health_reply learns
    // whether this call did the probing. It captures locals by reference, so the cache must not
    // keep it beyond this call.
    const server::ServiceHealth services = state.health_cache->services([&] {
        probed = true;
        return probe_services(state, targets);
    });
    return health_reply(state, services, probed);
}

// Goes past the health cache, so each request pays for a full round of probes, and leaves the
// Redis mark alone.
server::DetailedHealthResponse detailed_health_report(const server::AppState& state, const ProbeTargets& targets) {
    server::DetailedHealthResponse r;
    r.services = probe_services(state, targets);
    // Only the services decide the status; the resource figures are sampled afterwards and cannot
    // degrade it.
    r.status = server::overall_status(r.services);
    r.resources = resource_status(core::platform::SystemResources::check());
    r.version = server::kApiVersion;
    r.build_git_hash = server::build_git_hash();
    r.build_timestamp = server::build_timestamp();
    r.uptime_ms = server::get_uptime_ms();
    return r;
}

http::Response health(http::RequestContext& ctx) {
    return http::json_response(cached_health_report(ctx.state()));
}

http::Response health_detailed(http::RequestContext& ctx) {
    return http::json_response(detailed_health_report(ctx.state()));
}

// ---- inference engines ----

server::InferenceHealthResponse inference_report(const InferenceTargets& targets) {
    // Engine and model names are fixed labels. The probe judges the HTTP status alone, so "ok"
    // does not say that the named model is loaded.
    server::InferenceHealthResponse r;
    r.ollama = engine_status("Ollama", "nomic-embed-text", probe_http(targets.ollama_url, {}));
    r.llama_server = engine_status("llama-server", "gemma4_e4b_q5", probe_http(targets.llama_server_url, {}));
    return r;
}

http::Response get_inference_health(http::RequestContext&) { return http::json_response(inference_report()); }

}  // namespace quorvane::api::routes::health
