#include <exception>

#include <spdlog/spdlog.h>

#include "api/server/server.hpp"
#include "core/config.hpp"
#include "playground/dispatch.hpp"
#include "watcher/watcher.hpp"

namespace quorvane::playground {

// The upload watcher first (a watcher that does not start never stops the server), then the
// API server, which returns after SIGTERM or SIGINT has stopped it cleanly (the watcher's task
// stops with the process's tasks at exit), or throws its start-up or serving error.
void run_server(const cli::Server& args) {
    spdlog::info("Starting Auto-Ingest Watcher...");
    try {
        watcher::run_watcher();
        spdlog::info("Auto-Ingest Watcher started successfully.");
    } catch (const std::exception& e) {
        spdlog::warn("Failed to start Auto-Ingest Watcher: {}", e.what());
    }
    api::server::start_server(args.host, args.port.value_or(core::config::server_port()));
}

}  // namespace quorvane::playground
