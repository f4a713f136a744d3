/*
 * Handles one translation request: it reads the body, refuses over-long prompt fields before any
 * model time is spent, waits for the generation server and maps the outcome to 200 or 502. The
 * server's URL and the time-out are fixed when the routes are built and travel in the handler's
 * closure.
 */
#include "api/routes/translation.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/model_input.hpp"

namespace quorvane::api::routes::translation {

namespace agent = agents::translation;

http::Response translate_text(http::RequestContext& ctx, const std::string& generate_url,
                              std::chrono::milliseconds timeout) {
    auto request = http::read_body<agent::TranslationRequest>(ctx);
    // Both go into the prompt; the source language does not.
    if (auto too_long = server::too_long_for_model("text", request.text)) throw http::BadRequest(*too_long);
    if (auto too_long = server::too_long_for_model("target_language", request.target_language)) {
        throw http::BadRequest(*too_long);
    }
    agent::TranslationOutcome outcome = agent::translate(request, generate_url, timeout);
    if (outcome.response) return http::json_response(*outcome.response);
    // The ordered type keeps insertion order, so `success` comes before `error` in the body.
    nlohmann::ordered_json body;
    body["success"] = false;
    body["error"] = outcome.failure;
    return http::json_response(body, 502);
}

http::RouteSet agent_routes(std::string generate_url, std::chrono::milliseconds timeout) {
    // The lambda owns the URL, because the route is called long after this function's parameter is
    // gone.
    return {
        http::post("/api/v1/agents/translate",
                   [generate_url = std::move(generate_url), timeout](http::RequestContext& ctx) {
                       return translate_text(ctx, generate_url, timeout);
                   }),
    };
}

}  // namespace quorvane::api::routes::translation
