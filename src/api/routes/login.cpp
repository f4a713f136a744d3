/*
 * Checks a submitted name and password against the one configured account and answers with its API
 * key on a match. The login handler parses the body and leaves the decision to decide_login, which
 * needs no request context and returns both the status and the reply body.
 */
#include "api/routes/login.hpp"

#include <openssl/crypto.h>

#include "api/http/readers.hpp"
#include "core/hash/sha256.hpp"

namespace quorvane::api::routes::login {

// Hashing first gives both sides the same length, so CRYPTO_memcmp can compare inputs of different
// sizes.
bool secret_equal(std::string_view a, std::string_view b) {
    auto da = core::hash::sha256(a);
    auto db = core::hash::sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

LoginOutcome decide_login(const server::LoginSettings& settings, const server::LoginRequest& request) {
    LoginOutcome out;
    // Decided before any comparison, so a request is never matched against incomplete settings.
    if (!settings.configured()) {
        out.status = 503;
        out.body.message = "Login is not configured";
        return out;
    }
    // Both are compared, whatever the first gives, so the time does not tell which was wrong.
    bool name_ok = secret_equal(request.username, settings.username);
    bool password_ok = secret_equal(request.password, settings.password);
    if (name_ok && password_ok) {
        out.body.success = true;
        out.body.message = "Login successful";
        out.body.api_key = settings.api_key;
        out.body.user = server::UserInfo{settings.username};
    } else {
        // The status keeps its default of 200; callers tell a refusal by the success field.
        out.body.message = "Invalid username or password";
    }
    return out;
}

http::Response login(const server::LoginSettings& settings, http::RequestContext& ctx) {
    auto request = http::read_body<server::LoginRequest>(ctx);
    LoginOutcome outcome = decide_login(settings, request);
    return http::json_response(outcome.body, outcome.status);
}

http::Response logout(http::RequestContext&) {
    nlohmann::ordered_json body = {{"success", true}};
    return http::json_response(body);
}

}  // namespace quorvane::api::routes::login
