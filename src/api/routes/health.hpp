#pragma once

#include <optional>
#include <string>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/health_cache.hpp"
#include "api/server/records.hpp"
#include "core/cache/mongo_cache.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/platform/resources.hpp"

// The health endpoints (GET /health, GET /health/detailed), their four service probes and the
// inference-engine report (GET /api/v1/stats/inference). All three routes are public: anyone
// who reaches the server may call them, so the error texts they carry are kept to a short
// reason and never show a connection URL, a user name or a password.
namespace quorvane::api::routes::health {

// ---- probes ----
//
// Each probe times itself from its first step (whole milliseconds, connecting included) and
// never throws: a failure is a ServiceStatus with status "error", the latency when the service
// was reached and null when it was not, and the failure's outermost message.

// Opens a store of its own (a new pool, dropped again) and reads the newest file record.
// A connection failure gives a fixed text saying the connection failed (the driver's text can
// name the user and echo the URL); a statement the server refuses gives the server's message.
server::ServiceStatus check_postgres(const std::string& database_url, const std::string& schema);
// The same on the DATABASE_URL and DATABASE_SCHEMA settings.
server::ServiceStatus check_postgres();
// The same through `store`'s pool (the server's own store: no connection is opened while an idle
// one is there). A connection that cannot be had gives that fixed text with a null latency.
server::ServiceStatus check_postgres(const core::db::PostgresDb& store);

// A new client and connection, then PING. An unusable URL or a server that cannot be reached
// gives the outermost message of the client's error (a fixed text that names neither URL nor
// user), with a null latency.
server::ServiceStatus check_redis(const std::string& redis_url);
// The same on the REDIS_URL setting.
server::ServiceStatus check_redis();

// GET {base_url}/collections (appended as is) with a new HTTP client and 5 seconds for the whole
// exchange, with the "api-key" header only when the settings carry a key. A 2xx answer is
// "ok"; another status gives its code and reason with the latency; no answer the client's
// reason (never the URL) with a null latency.
server::ServiceStatus check_qdrant(const core::db::QdrantSettings& settings);
// The same with QDRANT_URL and QDRANT_API_KEY read now (unset key: no header).
server::ServiceStatus check_qdrant();

// A ping through the state's MongoDB client; the latency is measured either way.
server::ServiceStatus check_mongodb(const core::cache::MongoCache& cache);

// Where the probes of the health endpoints look; an unset member takes its setting.
struct ProbeTargets {
    std::optional<std::string> database_url;
    std::optional<std::string> database_schema;  // with database_url; unset: "public"
    std::optional<std::string> redis_url;
    std::optional<core::db::QdrantSettings> qdrant;
};

// The four probes one after another (postgres, redis, qdrant, then mongodb on the state's cache).
// PostgreSQL is probed at targets.database_url when set, else through the state's store, else
// at the settings.
server::ServiceHealth probe_services(const server::AppState& state, const ProbeTargets& targets = {});

// The figures of one resource sample, CPU used being 100 minus idle.
server::ResourceStatus resource_status(const core::platform::SystemResources& sample);

// The body of GET /health: the probes, then, only when all are "ok", the mark "ok" under
// "{prefix}cache:health" through the state's Redis cache (a failed write is dropped silently);
// nothing is written when degraded. The uptime is read after the probes.
server::HealthResponse health_report(const server::AppState& state, const ProbeTargets& targets = {});

// health_report with the probes' verdict taken from the state's health cache while it holds a
// fresh "ok" (and no mark written then: the round that found it wrote one). A state without a
// cache probes every time.
server::HealthResponse cached_health_report(const server::AppState& state, const ProbeTargets& targets = {});

// The body of GET /health/detailed: the probes, one resource sample, the uptime. Writes nothing.
server::DetailedHealthResponse detailed_health_report(const server::AppState& state, const ProbeTargets& targets = {});

// GET /health (cached_health_report) and GET /health/detailed: always 200 with their report.
http::Response health(http::RequestContext& ctx);
http::Response health_detailed(http::RequestContext& ctx);

// ---- inference engines ----

// The two engines on this machine, at fixed addresses.
inline constexpr const char* kOllamaProbeUrl = "http://127.0.0.1:11434/api/tags";
inline constexpr const char* kLlamaServerProbeUrl = "http://127.0.0.1:8081/v1/models";

// The URLs the report probes; the defaults are the fixed ones (tests point them elsewhere).
struct InferenceTargets {
    std::string ollama_url = kOllamaProbeUrl;
    std::string llama_server_url = kLlamaServerProbeUrl;
};

// One GET per engine, the second after the first has ended, each with 5 seconds in all; the
// results read like check_qdrant's, with the engine's fixed name and model label.
server::InferenceHealthResponse inference_report(const InferenceTargets& targets = {});

// GET /api/v1/stats/inference: always 200 with inference_report().
http::Response get_inference_health(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::health
