#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

// A private instance of the MongoDB stand-in (tests/standins/mongo/server.py) on a free
// loopback port, started by the constructor and stopped by the destructor, with its own
// command log. Throws std::runtime_error when it cannot be started. Not copyable; use from one
// thread.
class MongoStandIn {
public:
    // `ttl_sweep_secs`: how often the stand-in deletes expired documents (the real server
    // sweeps every 60 seconds).
    explicit MongoStandIn(double ttl_sweep_secs = 3600);
    ~MongoStandIn();
    MongoStandIn(const MongoStandIn&) = delete;
    MongoStandIn& operator=(const MongoStandIn&) = delete;

    int port() const { return port_; }
    // "mongodb://127.0.0.1:PORT/?serverSelectionTimeoutMS=..." with the given time-out.
    std::string url(int server_selection_timeout_ms = 10000) const;

    // Every command received so far, in order, as {"op", "db", "command"} in canonical
    // extended JSON ({"$numberInt": "1"}, {"$date": ...}), so BSON types can be checked.
    std::vector<nlohmann::ordered_json> commands() const;
    // Only the commands named `name`.
    std::vector<nlohmann::ordered_json> commands_named(const std::string& name) const;

    // Stops the server now (the destructor then does nothing).
    void stop();

private:
    TempDir dir_;
    BackgroundProcess process_;
    int port_ = 0;
};

}  // namespace quorvane::testing
