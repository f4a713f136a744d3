#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/records.hpp"

// Login for one configured account, which hands out one configured API key, and the logout
// stub. There is no built-in account, password or key: with any of the three settings unset or
// empty, login answers 503 "Login is not configured".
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

// True when `a` and `b` are equal, compared as SHA-256 digests with CRYPTO_memcmp, so the time
// taken does not depend on where they differ.
bool secret_equal(std::string_view a, std::string_view b);

// The answer to a well-formed login request: 200 with success true, "Login successful", the
// key and the account name when both the name and the password match exactly (both are always
// compared); 200 with success false, "Invalid username or password" and nulls otherwise; 503
// with success false, "Login is not configured" and nulls when the settings are incomplete.
struct LoginOutcome {
    unsigned status = 200;
    LoginResponse body;
};
LoginOutcome decide_login(const LoginSettings& settings, const LoginRequest& request);

// POST /api/v1/auth/login: reads the body as LoginRequest (415/400/422 as the body reader
// answers), then decide_login. Logs nothing.
http::Response login(const LoginSettings& settings, http::RequestContext& ctx);
// POST /api/v1/auth/logout: {"success":true}, whatever the body.
http::Response logout(http::RequestContext& ctx);

}  // namespace quorvane::api::server
