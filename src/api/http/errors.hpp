#pragma once

#include <exception>
#include <string>

#include "api/http/response.hpp"
#include "core/error.hpp"

// Typed errors that handlers throw, and the one place that turns any exception into a status.
namespace quorvane::api::http {

// An answer decided by a handler or reader: a status with a plain-text body, or none. The
// router sends it as is; nothing is logged for it.
class HttpError : public quorvane::Error {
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
struct BadRequest : HttpError {
    explicit BadRequest(std::string body = {}) : HttpError(400, std::move(body)) {}
};
struct NotFound : HttpError {
    explicit NotFound(std::string body = {}) : HttpError(404, std::move(body)) {}
};
struct InternalError : HttpError {
    explicit InternalError(std::string body = {}) : HttpError(500, std::move(body)) {}
};

// The answer for an exception that left a handler or a middleware. The one mapping of the
// server:
//   HttpError                      -> its status and text, not logged;
//   anything else                  -> 500 with an empty body, logged at error level with the
//                                     request's method and path (never its query, headers or
//                                     body) and the exception's text.
// Typed errors of the library that deserve their own status (a peer that could not be reached,
// a pool time-out, a conflict) are added here, in one place. Never throws.
Response response_for_exception(std::exception_ptr error, const Request& request) noexcept;

}  // namespace quorvane::api::http
