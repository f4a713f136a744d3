#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/standin.hpp"
#include "support/test_env.hpp"

// The n8n and Gitea stand-ins (tests/standins/n8n, tests/standins/gitea), each started privately
// with fresh credentials of its own. Both take switches as "key=value" path segments before the
// endpoint (status=N, body=TEXT, drop=1) and ignore other segments, so a test puts a tag of its
// own and its switches into the base URL and finds its requests in the log by the tag.
namespace quorvane::testing {

inline std::filesystem::path n8n_standin_script() {
    return source_dir() / "tests/standins/n8n/n8n_standin.py";
}

inline std::filesystem::path gitea_standin_script() {
    return source_dir() / "tests/standins/gitea/gitea_standin.py";
}

// An n8n stand-in that accepts only `api_key`. Not copyable.
class N8nStandin {
public:
    explicit N8nStandin(std::string api_key = unique_name("n8n_key"))
        : api_key_(std::move(api_key)), server_(n8n_standin_script(), {"--api-key", api_key_}) {}

    const std::string& api_key() const { return api_key_; }
    const StandinServer& server() const { return server_; }

private:
    std::string api_key_;
    StandinServer server_;
};

// A Gitea stand-in that accepts only `user` with `password`. Not copyable.
class GiteaStandin {
public:
    GiteaStandin(std::string user, std::string password)
        : user_(std::move(user)),
          password_(std::move(password)),
          server_(gitea_standin_script(), {"--user", user_, "--password", password_}) {}

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const StandinServer& server() const { return server_; }

private:
    std::string user_;
    std::string password_;
    StandinServer server_;
};

}  // namespace quorvane::testing
