/*
 * Serves POST /api/v1/agents/translate by passing the request's text to a generation server.
 * agent_routes binds the server's URL and the time-out into the handler, and translate_text reads
 * the body, checks lengths, makes the call and builds the answer. Refused input and failed calls
 * leave as thrown HttpError kinds, which response_for_exception turns into statuses. A JSON answer
 * without a usable text is still answered, with a fixed text in place of the translation.
 */
#include "api/agent_api.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/model_input.hpp"
#include "core/http/client.hpp"

namespace quorvane::api::agent_api {

namespace {

constexpr std::string_view kSystemPrompt =
    "You are a professional translator for Quorvane Core, a digital asset management system "
    "specializing in video analysis.\n"
    "    \n"
    "    ## Guidelines:\n"
    "    1. **Accuracy**: Translate the meaning accurately, maintaining the original tone.\n"
    "    2. **Style**: \n"
    "       - For subtitles: Keep it concise and natural for reading.\n"
    "       - For technical terms (e.g., 5W1H, metadata): Use standard industry translations.\n"
    "    3. **Output**: Return ONLY the translated text. Do not include explanations or notes.";

constexpr const char* kTranslationFailed = "Translation failed";

// The caller of the API sees this text with a 500, and response_for_exception does not log it.
// [[noreturn]] tells the compiler that translate_text does not go on after the call.
[[noreturn]] void fail_call(const std::string& reason) {
    throw http::InternalError("Failed to call LLM: " + reason);
}

[[noreturn]] void fail_parse(const std::string& reason) {
    throw http::InternalError("Failed to parse LLM response: " + reason);
}

}  // namespace

std::string_view translation_system_prompt() { return kSystemPrompt; }

std::string generation_request_json(const TranslationRequest& request) {
    // Insertion order is kept, so the keys go out as model, prompt, system, stream.
    nlohmann::ordered_json doc;
    doc["model"] = kTranslationModel;
    doc["prompt"] = "Translate the following text to " + request.target_language + ": \n\n" + request.text;
    doc["system"] = kSystemPrompt;
    doc["stream"] = false;
    return http::to_compact_json(doc);
}

http::Response translate_text(http::RequestContext& ctx, const std::string& generate_url,
                              std::chrono::milliseconds timeout) {
    auto request = http::read_body<TranslationRequest>(ctx);
    // Both go into the prompt; the source language does not.
    if (auto too_long = server::too_long_for_model("text", request.text)) throw http::BadRequest(*too_long);
    // Both length checks come before the client is made, so an over-long request costs no call to
    // the server.
    if (auto too_long = server::too_long_for_model("target_language", request.target_language)) {
        throw http::BadRequest(*too_long);
    }

    core::http::Client::Options options;
    options.total_timeout = timeout;
    core::http::Client client(options);
    core::http::Response answer;
    try {
        answer = client.post_json(generate_url, generation_request_json(request));
    } catch (const core::http::TransportError& e) {
        // Left uncaught, a TransportError would be answered by response_for_exception with an
        // empty 504, 503 or 500; here it becomes a 500 that names the reason.
        fail_call(e.what());
    }
    if (answer.body_error) {
        // A time-out while the body arrives is a call that did not finish, like any other.
        if (answer.body_failure == core::http::TransportFailure::Timeout) fail_call(*answer.body_error);
        fail_parse(*answer.body_error);
    }

    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception& e) {
        // The status has not been looked at yet: a 502 with an HTML page ends here, while a 404
        // with {"error": "model not found"} parses and goes on.
        fail_parse(e.what());
    }

    TranslationResponse out;
    // Set first and replaced only by a string `response`, so {"response": 5}, {} or an array keeps
    // it, while an empty string replaces it.
    out.translated_text = kTranslationFailed;
    if (parsed.is_object()) {
        auto it = parsed.find("response");
        if (it != parsed.end() && it->is_string()) out.translated_text = it->get<std::string>();
    }
    // The caller still gets its 200 with "Translation failed"; the log keeps the cause.
    if (!answer.is_success()) {
        spdlog::warn("[Translate] Generation server {} answered {}", core::http::redact_url(generate_url),
                     answer.status_text());
    }
    out.source_language_detected = request.source_language.value_or("unknown");
    out.model_used = kTranslationModel;
    return http::json_response(out);
}

// The handler outlives this call, so it owns its own URL and time-out; translate_text borrows the
// URL by reference for one request.
http::RouteSet agent_routes(std::string generate_url, std::chrono::milliseconds timeout) {
    return {
        http::post("/api/v1/agents/translate",
                   [generate_url = std::move(generate_url), timeout](http::RequestContext& ctx) {
                       return translate_text(ctx, generate_url, timeout);
                   }),
    };
}

}  // namespace quorvane::api::agent_api
