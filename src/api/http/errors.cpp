/*
 * Turns an exception that escaped a handler into an HTTP answer. response_for_exception rethrows
 * it to learn its type, looks for an HttpError first, then asks status_of about library errors,
 * and otherwise logs an error and gives a bare 500.
 */
#include "api/http/errors.hpp"

#include <optional>

#include <spdlog/spdlog.h>

#include "core/db/pool.hpp"
#include "core/http/client.hpp"
#include "core/process/child.hpp"

namespace quorvane::api::http {

namespace {

// The status a typed library error in `e` deserves, or nullopt for a plain failure (500).
std::optional<unsigned> status_of(const std::exception& e) {
    namespace db = core::db;
    // The first kind found decides: a chain holding both a pool time-out and a database error
    // gives 503.
    if (find_error<db::PoolTimeoutError>(e)) return 503;
    if (auto* t = find_error<core::http::TransportError>(e)) {
        if (t->is_timeout()) return 504;
        if (t->failure() == core::http::TransportFailure::Connect) return 503;
        return std::nullopt;
    }
    if (auto* d = find_error<db::DatabaseError>(e)) {
        if (d->sqlstate() == "23505") return 409;  // unique_violation
        return std::nullopt;
    }
    if (find_error<core::process::SpawnError>(e)) return 503;
    return std::nullopt;
}

}  // namespace

// The base is initialised first, so the message copies `body` before it is moved into body_. A 404
// with "no job" reads "HTTP 404: no job".
HttpError::HttpError(unsigned status, std::string body)
    : TypedError("HTTP " + std::to_string(status) + (body.empty() ? "" : ": " + body)),
      status_(status),
      body_(std::move(body)) {}

// `error` must not be null, as rethrowing a null exception_ptr is undefined. The outer try is
// there because an exception leaving a noexcept function ends the process.
Response response_for_exception(std::exception_ptr error, const Request& request) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            // Tested before status_of, so an HttpError keeps its own status even with a library
            // error in the same chain.
            if (auto* answer = find_error<HttpError>(e)) {
                Response res = answer->body().empty() ? empty_response(answer->status())
                                                      : text_response(answer->status(), answer->body());
                if (auto* busy = find_error<ServiceBusy>(e)) {
                    res.headers.set("Retry-After", std::to_string(busy->retry_after()));
                }
                return res;
            }
            if (auto status = status_of(e)) {
                spdlog::warn("[HTTP] {} {} answered {}: {}", request.method, request.path(),
                             *status, e.what());
                return empty_response(*status);
            }
            spdlog::error("[HTTP] {} {} failed: {}", request.method, request.path(), e.what());
        } catch (...) {
            spdlog::error("[HTTP] {} {} failed with an unknown exception", request.method,
                          request.path());
        }
    } catch (...) {
        // Logging itself failed; the answer stays a bare 500.
    }
    return empty_response(500);
}

}  // namespace quorvane::api::http
