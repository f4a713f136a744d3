#pragma once

#include <exception>
#include <string>
#include <utility>

#include "api/http/errors.hpp"
#include "core/db/pool.hpp"

// Ending a request with 500 when the store, or the reading of its rows, fails.
namespace quorvane::api::server {

// Runs `body` with the database client's exceptions translated (core::db::translate_db_errors)
// and returns what it returns. An http::HttpError from `body` passes unchanged; any other
// failure ends the request with 500 and the text `answer_text(error)` gives (which may log it).
// Safe from any thread when `body` and `answer_text` are.
template <typename AnswerText, typename Body>
auto run_or_answer_500(AnswerText&& answer_text, Body&& body) -> decltype(body()) {
    try {
        return core::db::translate_db_errors(std::forward<Body>(body));
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        throw http::InternalError(std::string(answer_text(e)));
    }
}

}  // namespace quorvane::api::server
