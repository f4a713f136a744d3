#pragma once

#include <string>
#include <string_view>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/login_settings.hpp"
#include "api/server/records.hpp"

// Login for the account of LoginSettings (api/server/login_settings.hpp), which hands out its
// configured API key, and the logout stub. With the settings incomplete, login answers 503.
namespace quorvane::api::routes::login {

// True when `a` and `b` are equal, compared as SHA-256 digests with CRYPTO_memcmp, so the time
// taken does not depend on where they differ.
bool secret_equal(std::string_view a, std::string_view b);

// The answer to a well-formed login request: 200 with success true, a message of success, the
// key and the account name when both the name and the password match exactly (both are always
// compared); 200 with success false, a message that does not say which of the two was wrong,
// and nulls otherwise; 503 with success false, a message that login is not configured, and
// nulls when the settings are incomplete.
struct LoginOutcome {
    unsigned status = 200;
    server::LoginResponse body;
};
LoginOutcome decide_login(const server::LoginSettings& settings, const server::LoginRequest& request);

// POST /api/v1/auth/login: reads the body as LoginRequest (415/400/422 as the body reader
// answers), then decide_login. Logs nothing.
http::Response login(const server::LoginSettings& settings, http::RequestContext& ctx);
// POST /api/v1/auth/logout: {"success":true}, whatever the body.
http::Response logout(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::login
