/*
 * Sends a text to a generation server over HTTP and turns what comes back into a
 * TranslationOutcome. translate posts the body built by generation_request_json, then checks in
 * order the transport, the arrival of the body, the JSON, the status and the `response` member.
 * The first check that fails ends the call through failed, which logs the reason and returns it.
 * An answer that passes them all becomes a TranslationResponse.
 */
#include "agents/translation/translation.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/http/client.hpp"
#include "core/json/io.hpp"

namespace quorvane::agents::translation {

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

// A translation that did not come back, logged at warn level (the caller sees the reason, the
// log keeps which server gave it).
TranslationOutcome failed(const std::string& generate_url, const std::string& reason) {
    spdlog::warn("[Translate] Generation server {}: {}", core::http::redact_url(generate_url), reason);
    // The empty `response` marks the failure, so a caller must test it before reading a
    // translation.
    return TranslationOutcome{std::nullopt, reason};
}

std::string call_failure(const std::string& why) { return "Failed to call LLM: " + why; }
std::string parse_failure(const std::string& why) { return "Failed to parse LLM response: " + why; }

// The error text a generation server puts in its answer ({"error": "model not found"}), if any.
std::string server_error_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return {};
    auto it = answer.find("error");
    // The result brings its own separator: {"error": "model not found"} gives ": model not found",
    // so translate can append it without testing for an empty text.
    return it != answer.end() && it->is_string() ? ": " + it->get<std::string>() : std::string();
}

}  // namespace

std::string_view translation_system_prompt() { return kSystemPrompt; }

std::string generation_request_json(const TranslationRequest& request) {
    // ordered_json keeps the keys as inserted; plain json would sort them and put stream before
    // system.
    nlohmann::ordered_json doc;
    doc["model"] = kTranslationModel;
    doc["prompt"] = "Translate the following text to " + request.target_language + ": \n\n" + request.text;
    doc["system"] = kSystemPrompt;
    // With streaming off the answer is one JSON document, which the single parse in translate
    // relies on.
    doc["stream"] = false;
    // Compact, with invalid UTF-8 replaced, as every answer body is written.
    return core::json::compact_text(doc);
}

TranslationOutcome translate(const TranslationRequest& request, const std::string& generate_url,
                             std::chrono::milliseconds timeout) {
    core::http::Client::Options options;
    options.total_timeout = timeout;
    core::http::Client client(options);
    core::http::Response answer;
    try {
        answer = client.post_json(generate_url, generation_request_json(request));
    } catch (const core::http::TransportError& e) {
        return failed(generate_url, call_failure(e.what()));
    }
    // post_json can return normally with a body that broke off, so this is tested before the body
    // is parsed.
    if (answer.body_error) {
        // A time-out while the body arrives is a call that did not finish, like any other.
        if (answer.body_failure == core::http::TransportFailure::Timeout) {
            return failed(generate_url, call_failure(*answer.body_error));
        }
        return failed(generate_url, parse_failure(*answer.body_error));
    }

    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception& e) {
        // An error status may come with a page that is not JSON. For a 502 with an HTML body the
        // status says more than the parse error, so the status is reported.
        if (!answer.is_success()) {
            return failed(generate_url, call_failure("the generation server answered " + answer.status_text()));
        }
        return failed(generate_url, parse_failure(e.what()));
    }
    if (!answer.is_success()) {
        return failed(generate_url,
                      call_failure("the generation server answered " + answer.status_text() + server_error_of(parsed)));
    }
    // A non-object gets the end iterator, and the test below stops before dereferencing it; an
    // array such as [1] is refused there.
    auto text = parsed.is_object() ? parsed.find("response") : parsed.end();
    if (!parsed.is_object() || text == parsed.end() || !text->is_string()) {
        return failed(generate_url, parse_failure("the answer holds no text `response`"));
    }

    TranslationResponse out;
    out.translated_text = text->get<std::string>();
    out.source_language_detected = request.source_language.value_or("unknown");
    out.model_used = kTranslationModel;
    return TranslationOutcome{std::move(out), {}};
}

}  // namespace quorvane::agents::translation
