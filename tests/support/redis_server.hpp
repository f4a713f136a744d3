#pragma once

#include <string>
#include <vector>

#include "support/background_process.hpp"

namespace quorvane::testing {

// A redis-server of the test's own on a free loopback port, without persistence, started with
// the given extra arguments (e.g. {"--requirepass", "pw"}); stopped and reaped on destruction.
// Throws std::runtime_error when it does not come up. Not copyable. A `port` of 0 picks a free
// one; a given port starts a server again where an earlier one of the test listened.
class PrivateRedis {
public:
    explicit PrivateRedis(const std::vector<std::string>& extra_args = {}, int port = 0);
    PrivateRedis(const PrivateRedis&) = delete;
    PrivateRedis& operator=(const PrivateRedis&) = delete;

    int port() const { return port_; }
    // "redis://{userinfo}127.0.0.1:{port}{path}", userinfo given with its trailing '@'.
    std::string url(const std::string& userinfo = "", const std::string& path = "") const;

private:
    BackgroundProcess process_;
    int port_ = 0;
};

}  // namespace quorvane::testing
