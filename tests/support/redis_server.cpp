/*
 * Starts a redis-server on loopback with persistence turned off, and keeps the constructor waiting
 * until the port accepts connections or the start has failed.
 */
#include "support/redis_server.hpp"

#include <stdexcept>

namespace quorvane::testing {

PrivateRedis::PrivateRedis(const std::vector<std::string>& extra_args, int port) {
    port_ = port != 0 ? port : unused_port();
    std::vector<std::string> args{"redis-server", "--port",       std::to_string(port_),
                                  "--bind",       "127.0.0.1",    "--save",
                                  "",             "--appendonly", "no",
                                  "--dir",        "/tmp",         "--loglevel",
                                  "warning"};
    // Placed last, so a single-valued option repeated by the caller overrides the one above.
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (process_.start(std::move(args), {.stdout_file = "/dev/null"}) != 0) {
        throw std::runtime_error("cannot start redis-server");
    }
    auto readiness = process_.wait_ready([this] { return loopback_accepts(port_); },
                                         std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (readiness == Readiness::Exited) throw std::runtime_error("redis-server exited at start");
    if (readiness == Readiness::TimedOut) throw std::runtime_error("redis-server did not come up");
}

std::string PrivateRedis::url(const std::string& userinfo, const std::string& path) const {
    return "redis://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quorvane::testing
