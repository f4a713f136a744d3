#include "api/server/client_errors.hpp"

#include <spdlog/spdlog.h>

#include "core/db/pool.hpp"
#include "core/error.hpp"

namespace quorvane::api::server {

namespace {

// libpq begins the text of a failed connection so; the rest names host, port and user.
constexpr std::string_view kConnectionFailurePrefix = "connection to server";
constexpr const char* kConnectionFailed = "connection to the database failed";

}  // namespace

std::string client_error_text(const std::exception& error) {
    if (find_error<core::db::ConnectionError>(error)) return kConnectionFailed;
    std::string text = outermost_message(error);
    if (text.compare(0, kConnectionFailurePrefix.size(), kConnectionFailurePrefix) == 0) return kConnectionFailed;
    return text;
}

std::string logged_client_error_text(std::string_view where, const std::exception& error) {
    spdlog::error("{}: {}", where, error.what());
    return client_error_text(error);
}

}  // namespace quorvane::api::server
