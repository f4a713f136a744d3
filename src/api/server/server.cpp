/*
 * Brings the API server up, keeps it serving and takes it down again. The environment is first
 * turned into plain settings structs; launch_server then builds the shared state, a router over
 * that state and an HTTP server over the router, and hands all three to one RunningServer that
 * owns them. The HTTP server's callbacks hold a bare pointer to the router, so the two have to
 * live and die together. serve_until_stopped blocks the calling thread on the server while a
 * second thread waits for the stop request and carries out the shutdown.
 */
#include "api/server/server.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "api/server/uptime.hpp"
#include "api/server/video_paths.hpp"
#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/embedding.hpp"
#include "core/error.hpp"

namespace quorvane::api::server {

namespace {

// A whole number of seconds from the environment as milliseconds; unset, unreadable or 0 gives
// the default.
std::chrono::milliseconds seconds_setting(const char* name, std::uint64_t fallback) {
    std::uint64_t v = core::config::parse::seconds(core::config::read_env(name), fallback);
    // A 0 that was set on purpose would otherwise become a time-out of zero milliseconds.
    if (v == 0) v = fallback;
    // Capped at one day, so a setting of 100000 gives 86,400 s, or 86,400,000 ms, and the
    // conversion to milliseconds cannot overflow.
    return std::chrono::milliseconds(std::chrono::seconds(std::min<std::uint64_t>(v, 86'400)));
}

// More I/O threads than this only contend for the same connections.
constexpr std::uint64_t kMaxIoThreads = 256;

// One I/O thread per CPU this process may run on (its affinity mask), as a web server run with
// its defaults moves bytes on every core.
std::size_t cpu_io_threads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&cpus));
    }
    // Reached when the mask cannot be read, for instance because the kernel's is larger than
    // cpu_set_t. hardware_concurrency() may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

http::Server::Options http_settings() {
    http::Server::Options o;
    o.header_timeout = seconds_setting("QUORVANE_HTTP_HEADER_TIMEOUT", 30);
    o.body_timeout = seconds_setting("QUORVANE_HTTP_BODY_TIMEOUT", 30);
    o.write_timeout = seconds_setting("QUORVANE_HTTP_WRITE_TIMEOUT", 60);
    o.idle_timeout = seconds_setting("QUORVANE_HTTP_IDLE_TIMEOUT", 60);
    // The seconds parser serves here and below as a plain reader of whole numbers: both values are
    // counts, not times.
    o.max_connections = core::config::parse::seconds(core::config::read_env("QUORVANE_HTTP_MAX_CONNECTIONS"), 0);
    const std::uint64_t io = core::config::parse::seconds(core::config::read_env("QUORVANE_HTTP_IO_THREADS"), 0);
    // A setting of 1000 gives 256 threads, 8 gives 8, and 0 takes the CPU count.
    o.io_threads = io == 0 ? cpu_io_threads() : static_cast<std::size_t>(std::min(io, kMaxIoThreads));
    return o;
}

StopSettings StopSettings::from_settings() {
    StopSettings s;
    // Only the grace comes from the environment; kill_wait keeps the default of its declaration.
    s.grace = seconds_setting("QUORVANE_SHUTDOWN_GRACE", 5);
    return s;
}

// Leaves redis_url and database_schema empty, which sends build_app_state down the branches that
// use the process's own settings, and adds no extra routes.
StartConfig StartConfig::from_settings() {
    StartConfig c;
    c.http = http_settings();
    c.mongodb_url = core::config::mongodb_url();
    c.cache = core::cache::CacheSettings::from_config();
    c.database_url = core::config::database_url();
    c.login = LoginSettings::from_env();
    return c;
}

std::shared_ptr<const AppState> build_app_state(const StartConfig& config) {
    // 2: opens nothing.
    auto embedder = std::make_shared<core::embedding::Embedder>(kEmbeddingModel);
    // 3: before Redis and PostgreSQL.
    core::cache::MongoCache mongo = core::cache::MongoCache::init(config.mongodb_url, config.cache);
    // 4: parses the URL only.
    core::cache::RedisCache redis = config.redis_url
                                        ? core::cache::RedisCache(core::db::RedisClient(*config.redis_url))
                                        : core::cache::RedisCache();
    // 5
    std::shared_ptr<core::db::PostgresDb> db =
        config.database_schema ? core::db::PostgresDb::open(config.database_url, *config.database_schema)
                               : core::db::PostgresDb::open(config.database_url);
    // 6, 7
    ApiState api_state{db};
    // The per-request stores open where the shared one did.
    StoreOpener open_request_store =
        config.database_schema
            ? StoreOpener([url = config.database_url, schema = *config.database_schema] {
                  // The URL and schema are captured by value: the opener lives on in the AppState,
                  // after the caller's config may have gone.
                  return core::db::PostgresDb::open(url, schema);
              })
            : StoreOpener([url = config.database_url] { return core::db::PostgresDb::open(url); });
    // The per-call Redis clients talk to the server the cache does.
    RedisOpener open_request_redis =
        config.redis_url ? RedisOpener([url = *config.redis_url] { return core::db::RedisClient(url); })
                         : RedisOpener([] { return core::db::RedisClient(); });
    // db is copied into the first member, not moved, because the last initialiser still reads
    // db->shared_pool() and braces are evaluated from left to right.
    return std::make_shared<const AppState>(AppState{db, std::move(embedder), std::string(kEmbeddingModel),
                                                     std::move(mongo), std::move(redis), std::move(api_state),
                                                     std::move(open_request_store),
                                                     std::move(open_request_redis),
                                                     std::make_shared<VideoPaths>(db->shared_pool())});
}

// Members are destroyed in reverse order of declaration, so the server goes before the router its
// callbacks point to, and the router before the state.
RunningServer::RunningServer(std::shared_ptr<const AppState> state, std::unique_ptr<http::Router> router,
                             std::unique_ptr<http::Server> server, http::SocketAddress address)
    : state_(std::move(state)), router_(std::move(router)), server_(std::move(server)),
      address_(std::move(address)) {}

// The body runs before any member is destroyed, so the server is told to stop while the router and
// the state still exist.
RunningServer::~RunningServer() { stop(); }

std::uint16_t RunningServer::port() const { return server_->local_port(); }

void RunningServer::wait() { server_->wait(); }

void RunningServer::stop() {
    if (server_) server_->stop();
}

// The two waits follow each other, so with the defaults a false result comes after about 5 s + 5
// s.
bool RunningServer::shutdown(const StopSettings& settings) {
    if (!server_->shutdown(settings.grace, settings.kill_wait)) return false;
    server_->stop();
    return true;
}

std::unique_ptr<RunningServer> launch_server(const std::string& host, std::uint16_t port,
                                             StartConfig config) {
    // Filled first, so the uptime includes the time spent connecting to the databases.
    SERVER_START.fill();                                            // 1
    std::shared_ptr<const AppState> state = build_app_state(config);  // 2-7
    // Has to come before the moves below, which take the login settings out of config.
    warn_if_login_unconfigured(config.login);
    RouterOptions options;                                          // 8-10
    options.login = std::move(config.login);
    options.extra_public = std::move(config.extra_public);
    options.extra_protected = std::move(config.extra_protected);
    auto router = std::make_unique<http::Router>(build_router(state, std::move(options)));

    const std::string joined = host + ":" + std::to_string(port);   // 11
    std::optional<http::SocketAddress> address = http::parse_socket_address(joined);
    if (!address) {
        throw Error("Invalid server address " + joined +
                    ": not an IPv4 address or a bracketed IPv6 address with a port");
    }
    spdlog::info("Starting API server at http://{}", address->to_string());  // 12

    // Moving the unique_ptr at the end changes the owner, not the Router's place on the heap, so
    // this pointer stays good inside the callbacks.
    const http::Router* app = router.get();
    auto server = std::make_unique<http::Server>(
        [app](http::Request request) { return app->handle(std::move(request)); }, config.http,
        [app](const http::Request& request) { return app->handle_quick(request); },
        [app](http::Request& request) { return app->admit(request); });
    // If bind or start throws, the locals unwind in reverse order: server, then router, then
    // state.
    server->bind(*address);                                         // 13
    server->start();
    return std::make_unique<RunningServer>(std::move(state), std::move(router), std::move(server),
                                           std::move(*address));
}

// The calling thread sits in wait() while the relay turns a stop request into a shutdown, which
// makes wait() return. The relay is joined on both ways out, since destroying a joinable
// std::thread would terminate the process.
void serve_until_stopped(RunningServer& running, core::StopSignal& stop, const StopSettings& settings) {
    std::atomic<bool> failed{false};
    // Hands a stop request on to the server; ends when a stop is requested either way.
    std::thread relay([&] {
        // An hour without a request merely starts the next wait; it is not a limit on serving.
        while (!stop.wait_for(std::chrono::hours(1))) {
        }
        if (failed) return;
        spdlog::info("Stopping API server");
        if (running.shutdown(settings)) return;
        // A handler that did not come back even after its children were killed holds a worker
        // thread that cannot be joined: the process ends here, its temporary files already gone.
        spdlog::warn("API server stopped with requests still running");
        // _Exit runs no destructors or exit handlers and need not flush stdio, so the log and the
        // C streams are flushed by hand.
        spdlog::default_logger()->flush();
        std::fflush(nullptr);
        std::_Exit(0);
    });
    try {
        running.wait();
    } catch (...) {
        // The flag goes up before the request, so the relay woken by it sees that serving has
        // already failed and leaves without a shutdown.
        failed = true;
        // Without this request the relay would go on waiting and the join below would not return.
        stop.request();
        relay.join();
        throw;
    }
    // The relay uses `running`, which the caller may destroy next, so it must have ended first.
    relay.join();
}

void start_server(const std::string& host, std::uint16_t port) {
    // From here on SIGTERM and SIGINT stop the server cleanly instead of ending the process.
    auto& stop = core::StopSignal::install();
    auto running = launch_server(host, port, StartConfig::from_settings());
    serve_until_stopped(*running, stop, StopSettings::from_settings());
}

}  // namespace quorvane::api::server
