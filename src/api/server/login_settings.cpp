/*
 * Builds the login settings from the environment or from explicit values through one function,
 * of(), whose list of missing variable names then decides both whether login counts as configured
 * and what the one-time warning says.
 */
#include "api/server/login_settings.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/config.hpp"

namespace quorvane::api::server {

namespace {

// Folds an unset variable into an empty string, so of() needs only one emptiness test for both
// cases.
std::string env_text(const char* name) { return core::config::read_text_env(name).value_or(std::string()); }

}  // namespace

LoginSettings LoginSettings::of(std::string username, std::string password, std::string api_key) {
    LoginSettings s;
    s.username = std::move(username);
    s.password = std::move(password);
    s.api_key = std::move(api_key);
    // The tests read the members because the parameters have been moved from by now.
    if (s.username.empty()) s.missing.emplace_back(kLoginUsernameVar);
    if (s.password.empty()) s.missing.emplace_back(kLoginPasswordVar);
    if (s.api_key.empty()) s.missing.emplace_back(kLoginApiKeyVar);
    return s;
}

LoginSettings LoginSettings::from_env() {
    return of(env_text(kLoginUsernameVar), env_text(kLoginPasswordVar), env_text(kLoginApiKeyVar));
}

void warn_if_login_unconfigured(const LoginSettings& settings) {
    if (settings.configured()) return;
    // Reached only past the return above, so a call with complete settings does not use up the
    // single warning.
    static std::once_flag once;
    std::call_once(once, [&] {
        std::string names;
        for (const auto& n : settings.missing) names += (names.empty() ? "" : ", ") + n;
        spdlog::warn("Login is not configured: {} unset or empty; POST /api/v1/auth/login answers 503",
                     names);
    });
}

}  // namespace quorvane::api::server
