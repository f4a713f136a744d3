#pragma once

#include <string>
#include <vector>

// The settings of login for one configured account, which hands out one configured API key.
// There is no built-in account, password or key: with any of the three settings unset or
// empty, login is not configured (the login route answers 503).
namespace quorvane::api::server {

inline constexpr const char* kLoginUsernameVar = "QUORVANE_LOGIN_USERNAME";
inline constexpr const char* kLoginPasswordVar = "QUORVANE_LOGIN_PASSWORD";
inline constexpr const char* kLoginApiKeyVar = "QUORVANE_LOGIN_API_KEY";

// The three settings, read once at start. Plain value; never logged (it holds a password and
// a key).
struct LoginSettings {
    std::string username;
    std::string password;
    std::string api_key;
    // The names of the variables that are unset or empty; login is configured when none is.
    std::vector<std::string> missing;

    bool configured() const noexcept { return missing.empty(); }
    // From the environment (invalid UTF-8 counts as unset).
    static LoginSettings from_env();
    // From explicit values; an empty one counts as missing.
    static LoginSettings of(std::string username, std::string password, std::string api_key);
};

// Logs at warn level, once per process, that login is not configured, naming only the missing
// variables. Does nothing when it is configured.
void warn_if_login_unconfigured(const LoginSettings& settings);

}  // namespace quorvane::api::server
