#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

// Translation of a text by the local text-generation server (an Ollama-style generate API):
// one non-streamed completion with a fixed model and a fixed system prompt, whose generated
// text is the translation.
//
// Nothing here reads a setting, a database or shared state. Each call makes its own HTTP client
// (and so its own connection); nothing is shared or locked, so any number of calls run at once.
namespace quorvane::agents::translation {

// Where the generation server is reached when nothing else is said, and how long one call may
// take in all: a hung model server must not hold a server thread for ever.
inline constexpr std::string_view kDefaultGenerateUrl = "http://127.0.0.1:11434/api/generate";
inline constexpr std::chrono::milliseconds kDefaultGenerateTimeout = std::chrono::seconds(180);

inline constexpr std::string_view kTranslationModel = "qwen3:latest";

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

// What one translation gives: the response, or why the translation did not come back.
struct TranslationOutcome {
    std::optional<TranslationResponse> response;  // set on success
    std::string failure;                          // the reason otherwise
};

// Asks the generation server at `generate_url` for the translation of `request`, with a total
// time-out of `timeout`. On success the response's `translated_text` is the answer's string
// `response` unchanged, `source_language_detected` the request's source language ("unknown"
// when absent) and `model_used` kTranslationModel. A translation that did not come back is a
// failure, logged at warn level with the server's redacted URL: a call failure when the call
// cannot be made, does not finish within `timeout` or is answered with a status other than a
// success (naming the status, then the server's own `error` text when it gives one); a parse
// failure when the answer is not JSON or holds no string `response`. Never throws for a failed
// call.
TranslationOutcome translate(const TranslationRequest& request, const std::string& generate_url,
                             std::chrono::milliseconds timeout);

}  // namespace quorvane::agents::translation
