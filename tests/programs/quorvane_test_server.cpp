// quorvane_test_server: the real router on a chosen port, for checking the HTTP layer by hand.
//
//   quorvane_test_server --port 3902 [--host 127.0.0.1] [--test-routes] [--with-services]
//
// Without --with-services no service is contacted and routes that take the shared state answer
// 500, as do protected routes asked with a key (the key layer has no store to look it up in);
// with it, start-up builds the state from the settings as the server does, and a stored key
// opens GET /test/protected. Login reads
// QUORVANE_LOGIN_USERNAME, _PASSWORD and _API_KEY. Runs until killed.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "api/server/server.hpp"
#include "core/logging.hpp"
#include "support/test_routes.hpp"
#include "support/test_server.hpp"

int main(int argc, char** argv) {
    namespace server = quorvane::api::server;
    CLI::App app{"quorvane_test_server"};
    std::string host = "127.0.0.1";
    std::uint16_t port = 3902;
    bool test_routes = false;
    bool with_services = false;
    app.add_option("--host", host, "numeric address to bind");
    app.add_option("--port", port, "port to bind (0: any free port)");
    app.add_flag("--test-routes", test_routes, "add the /test/ routes");
    app.add_flag("--with-services", with_services, "connect MongoDB, Redis and PostgreSQL as start-up does");
    CLI11_PARSE(app, argc, argv);
    quorvane::core::logging::install_formatter();
    try {
        if (with_services) {
            auto config = server::StartConfig::from_settings();
            if (test_routes) {
                config.extra_public = quorvane::testing::test_public_routes();
                config.extra_protected = quorvane::testing::test_protected_routes();
            }
            auto running = server::launch_server(host, port, std::move(config));
            std::printf("listening on port %u\n", static_cast<unsigned>(running->port()));
            std::fflush(stdout);
            running->wait();
            return 0;
        }
        server::RouterOptions options;
        options.login = server::LoginSettings::from_env();
        server::warn_if_login_unconfigured(options.login);
        if (test_routes) {
            options.extra_public = quorvane::testing::test_public_routes();
            options.extra_protected = quorvane::testing::test_protected_routes();
        }
        auto address = quorvane::api::http::parse_socket_address(host + ":" + std::to_string(port));
        if (!address) throw quorvane::Error("Invalid server address " + host + ":" + std::to_string(port));
        quorvane::api::http::Router router = server::build_router(nullptr, std::move(options));
        quorvane::api::http::Server http(
            [&router](quorvane::api::http::Request r) { return router.handle(std::move(r)); }, {});
        http.bind(*address);
        http.start();
        std::printf("listening on port %u\n", static_cast<unsigned>(http.local_port()));
        std::fflush(stdout);
        http.wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
