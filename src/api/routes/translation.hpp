#pragma once

#include <chrono>
#include <string>

#include "agents/translation/translation.hpp"
#include "api/http/router.hpp"

// POST /api/v1/agents/translate: the translation of a text by the local generation server
// (agents::translation). The route reads nothing of the server state; it sits behind the
// API-key layer (the server's route table says so): every call spends model time.
namespace quorvane::api::routes::translation {

// The routes, in registration order: POST /api/v1/agents/translate (translate_text), asking the
// generation server at `generate_url` with a total time-out of `timeout` per call.
http::RouteSet agent_routes(std::string generate_url = std::string(agents::translation::kDefaultGenerateUrl),
                            std::chrono::milliseconds timeout = agents::translation::kDefaultGenerateTimeout);

// The handler. Answers 200 with the TranslationResponse. A translation that did not come back
// answers 502 with the JSON body {"success": false, "error": reason}, the reason as
// agents::translation::translate gives it. A body that is not a TranslationRequest is refused by
// the body reader; a `text` or `target_language` longer than the model text cap
// (server::too_long_for_model) is answered 400 with its plain-text message before the
// generation server is asked.
http::Response translate_text(http::RequestContext& ctx, const std::string& generate_url,
                              std::chrono::milliseconds timeout);

}  // namespace quorvane::api::routes::translation
