#include "api/http/errors.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::api::http {

HttpError::HttpError(unsigned status, std::string body)
    : Error("HTTP " + std::to_string(status) + (body.empty() ? "" : ": " + body)),
      status_(status),
      body_(std::move(body)) {}

Response response_for_exception(std::exception_ptr error, const Request& request) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const HttpError& e) {
            if (e.body().empty()) return empty_response(e.status());
            return text_response(e.status(), e.body());
        } catch (const std::exception& e) {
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
