#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.hpp"
#include "core/json/record.hpp"

// Translation of a text by the local text-generation server (an Ollama-style generate API):
// POST /api/v1/agents/translate asks it for one non-streamed completion with a fixed model and
// a fixed system prompt and answers the generated text.
//
// The route reads nothing of the server state, no database and no setting. Each request makes
// its own HTTP client (and so its own connection); nothing is shared or locked, so any number
// of requests run at once. The route sits behind the API-key layer (the server's route table
// says so): every call spends model time.
namespace quorvane::agents::translation {

namespace http = api::http;

// Where the generation server is reached when nothing else is said, and how long one call may
// take in all: a hung model server must not hold a server thread for ever.
inline constexpr std::string_view kDefaultGenerateUrl = "http://127.0.0.1:11434/api/generate";
inline constexpr std::chrono::milliseconds kDefaultGenerateTimeout = std::chrono::seconds(180);

inline constexpr std::string_view kTranslationModel = "qwen3:latest";

// The routes, in registration order: POST /api/v1/agents/translate (translate_text), asking the
// generation server at `generate_url` with a total time-out of `timeout` per call.
http::RouteSet agent_routes(std::string generate_url = std::string(kDefaultGenerateUrl),
                            std::chrono::milliseconds timeout = kDefaultGenerateTimeout);

// The JSON body of a translation. Undeclared keys are ignored; `source_language` may be absent
// or null.
struct TranslationRequest {
    std::string text;
    std::string target_language;
    std::optional<std::string> source_language;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TranslationRequest>(
            "TranslationRequest", j::field("text", &TranslationRequest::text),
            j::field("target_language", &TranslationRequest::target_language),
            j::field("source_language", &TranslationRequest::source_language));
    }
};

struct TranslationResponse {
    bool success = true;
    std::string translated_text;
    std::string source_language_detected;
    std::string model_used;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TranslationResponse>(
            "TranslationResponse", j::field("success", &TranslationResponse::success),
            j::field("translated_text", &TranslationResponse::translated_text),
            j::field("source_language_detected", &TranslationResponse::source_language_detected),
            j::field("model_used", &TranslationResponse::model_used));
    }
};

// The system prompt sent with every translation: eight lines, no line feed after the last.
std::string_view translation_system_prompt();

// The generate request for `request` as compact JSON, keys in the order model, prompt, system,
// stream. `source_language` has no part in it.
std::string generation_request_json(const TranslationRequest& request);

// The handler. Answers 200 with a TranslationResponse whose `translated_text` is the answer's
// string `response` unchanged. A translation that did not come back answers 502 with the JSON
// body {"success": false, "error": reason}, logged at warn level: "Failed to call LLM: {}" when
// the call cannot be made, does not finish within `timeout` or is answered with a status other
// than a success ("the generation server answered 404 Not Found", then the server's own `error`
// text when it gives one); "Failed to parse LLM response: {}" when the answer is not JSON or
// holds no string `response`. A body that is not a TranslationRequest is refused by the body
// reader; a `text` or `target_language` longer than the model text cap
// (server::too_long_for_model) is answered 400 with its plain-text message before the
// generation server is asked.
http::Response translate_text(http::RequestContext& ctx, const std::string& generate_url,
                              std::chrono::milliseconds timeout);

}  // namespace quorvane::agents::translation
