#pragma once

#include <exception>
#include <string>

#include "api/http/response.hpp"
#include "core/error.hpp"

// Typed errors that handlers throw, and the one place that turns any exception into a status.
namespace quorvane::api::http {

// An answer decided by a handler or reader: a status with a plain-text body, or none. The
// router sends it as is; nothing is logged for it. Context added on the way out keeps it (and
// its status and body) findable, like every typed error.
class HttpError : public quorvane::TypedError<HttpError> {
public:
    // `body` empty: a bare status.
    HttpError(unsigned status, std::string body = {});
    unsigned status() const noexcept { return status_; }
    const std::string& body() const noexcept { return body_; }

private:
    unsigned status_;
    std::string body_;
};

// The common ones by name: throw http::BadRequest("...") / http::NotFound().
struct BadRequest : quorvane::TypedError<BadRequest, HttpError> {
    explicit BadRequest(std::string body = {}) : TypedError(400, std::move(body)) {}
};
struct NotFound : quorvane::TypedError<NotFound, HttpError> {
    explicit NotFound(std::string body = {}) : TypedError(404, std::move(body)) {}
};
struct InternalError : quorvane::TypedError<InternalError, HttpError> {
    explicit InternalError(std::string body = {}) : TypedError(500, std::move(body)) {}
};

// 503 with "Retry-After: {seconds}": a bounded resource (the ffmpeg runs) stayed busy.
struct ServiceBusy : quorvane::TypedError<ServiceBusy, HttpError> {
    explicit ServiceBusy(unsigned retry_after_seconds)
        : TypedError(503), retry_after_(retry_after_seconds) {}
    unsigned retry_after() const noexcept { return retry_after_; }

private:
    unsigned retry_after_;
};

// The answer for an exception that left a handler or a middleware. The one mapping of the
// server, decided by the typed error found in the exception's context chain (find_error), so
// context added on the way up changes nothing:
//   HttpError                      -> its status and text, not logged (ServiceBusy adds its
//                                     Retry-After header);
//   db::PoolTimeoutError           -> 503 (every connection stayed busy);
//   http::TransportError           -> 504 when the peer did not answer in time, 503 when it
//                                     could not be reached (refused, unreachable, name not
//                                     resolved); another transport failure stays 500;
//   db::DatabaseError, SQLSTATE 23505 (unique violation) -> 409;
//   process::SpawnError            -> 503 (a helper program could not be started);
//   anything else                  -> 500.
// Every answer but an HttpError's has an empty body and is logged (error level for 500, warning
// for the others) with the request's method and path (never its query, headers or body) and
// the exception's text. Never throws.
Response response_for_exception(std::exception_ptr error, const Request& request) noexcept;

}  // namespace quorvane::api::http
