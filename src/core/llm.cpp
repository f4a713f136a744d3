/*
 * Sends one scene transcript to a chat-completions server and returns the text of the first
 * choice. The structs in the unnamed namespace describe the JSON on both sides: each json_record()
 * binds member names to fields, for writing the request and for reading the reply.
 * generate_5w1h_summary fills a ChatRequest from the settings and summary_prompt, posts it, then
 * tests status, body and choices in that order before trimming the answer. No state is kept here
 * between calls.
 */
#include "core/llm.hpp"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/record.hpp"

namespace quorvane::core::llm {
namespace {

constexpr const char* kSystemMessage = "You are an expert video analyst assistant.";
constexpr float kTemperature = 0.1f;
constexpr std::uint32_t kMaxTokens = 512;
// Larger time-outs are clamped so the millisecond count cannot overflow (about 31 years).
constexpr std::uint64_t kMaxTimeoutSecs = 1'000'000'000;

struct ChatMessage {
    std::string role;
    std::string content;
    static auto json_record() {
        return json::record<ChatMessage>("ChatMessage", json::field("role", &ChatMessage::role),
                                         json::field("content", &ChatMessage::content));
    }
};

// generate_5w1h_summary sets only model and messages; the other fields go out with these defaults.
// stream has to stay false because the reply is decoded as a single JSON document.
struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    float temperature = kTemperature;
    std::uint32_t max_tokens = kMaxTokens;
    bool stream = false;
    static auto json_record() {
        return json::record<ChatRequest>(
            "ChatRequest", json::field("model", &ChatRequest::model),
            json::field("messages", &ChatRequest::messages),
            json::field("temperature", &ChatRequest::temperature),
            json::field("max_tokens", &ChatRequest::max_tokens),
            json::field("stream", &ChatRequest::stream));
    }
};

struct Choice {
    ChatMessage message;
    static auto json_record() {
        return json::record<Choice>("Choice", json::field("message", &Choice::message));
    }
};

struct ChatResponse {
    std::vector<Choice> choices;
    static auto json_record() {
        return json::record<ChatResponse>("ChatResponse",
                                          json::field("choices", &ChatResponse::choices));
    }
};

// Length of the Unicode White_Space character at the start (forward) or end (backward) of
// `s`, or 0.
std::size_t space_at(std::string_view s, bool at_end) {
    static constexpr std::string_view kSpaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
        "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80"};
    // The entries are whole UTF-8 encodings, so at most one can match at either end of valid text
    // and their order does not matter. Text ending in e2 80 85, for example, does not match the
    // entry c2 85.
    for (auto sp : kSpaces) {
        if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
    }
    return 0;
}

}  // namespace

// Each pass drops one whole character, of one to three bytes, until space_at returns 0. Input that
// is all white space shrinks to an empty view, which matches no entry, so both loops end.
std::string trim_white_space(std::string_view s) {
    while (std::size_t n = space_at(s, false)) s.remove_prefix(n);
    while (std::size_t n = space_at(s, true)) s.remove_suffix(n);
    return std::string(s);
}

// The values are matched to the struct's fields by position, so the two orders must change
// together.
SummarySettings SummarySettings::from_config() {
    return SummarySettings{config::llm::summary_url(), config::llm::summary_model(),
                           config::llm::summary_enabled(), config::llm::summary_timeout_secs()};
}

std::string summary_prompt(const std::string& transcript) {
    const std::string in8(8, ' ');
    const std::string in10(10, ' ');
    std::string p;
    p += "Analyze the following video scene transcript and provide a concise 5W1H+ summary in "
         "JSON format.\n";
    p += in8 + "Focus on: Who, What, Where, When, Why, How, and Key Objects/Actions.\n";
    // This blank line carries eight spaces while the one after the transcript carries none; both
    // are part of the fixed prompt text.
    p += in8 + "\n";
    p += in8 + "Transcript:\n";
    p += in8 + "\"" + transcript + "\"\n";
    p += "\n";
    p += in8 + "Output format:\n";
    p += in8 + "{\n";
    const char* keys[] = {"who", "what", "where", "when", "why", "how", "summary"};
    for (const char* key : keys) {
        p += in10 + "\"" + key + "\": \"...\"";
        // The comma is left out after the key named "summary", not after the last array element,
        // so that key must stay last. The std::string makes this a comparison of text instead of
        // pointers.
        p += std::string(key) == "summary" ? "\n" : ",\n";
    }
    p += in8 + "}";
    return p;
}

std::string generate_5w1h_summary(const std::string& transcript) {
    return generate_5w1h_summary(transcript, SummarySettings::from_config());
}

std::string generate_5w1h_summary(const std::string& transcript, const SummarySettings& settings) {
    if (!settings.enabled) {
        spdlog::warn("LLM Summary is disabled via config");
        return "LLM Disabled";
    }
    http::Client::Options options;
    options.total_timeout = std::chrono::seconds(std::min(settings.timeout_secs, kMaxTimeoutSecs));
    // Connecting may not outlast the whole request: with timeout_secs at 5, a longer connect limit
    // drops to 5 seconds and a shorter one stays.
    options.connect_timeout = std::min(options.connect_timeout, options.total_timeout);
    http::Client client(options);

    ChatRequest request;
    request.model = settings.model;
    request.messages = {ChatMessage{"system", kSystemMessage},
                        ChatMessage{"user", summary_prompt(transcript)}};

    spdlog::debug("Calling LLM for summary: {}", http::redact_url(settings.url));
    http::Response r = client.post_json(settings.url, json::to_string(request));
    // The status is tested before require_body, so a refused request is reported as an API error
    // even when its body could not be read; the message then ends after the colon.
    if (!r.is_success()) {
        spdlog::error("LLM API error: {}", r.status_text());
        throw Error("LLM API error: " + (r.body_error ? std::string() : r.body));
    }
    r.require_body();
    auto reply = with_context("error decoding response body",
                              [&] { return json::from_string<ChatResponse>(r.body); });
    // front() on an empty vector is undefined, hence the test first. A choice with blank content
    // is no error and gives an empty string.
    if (reply.choices.empty()) throw Error("Empty response from LLM");
    return trim_white_space(reply.choices.front().message.content);
}

}  // namespace quorvane::core::llm
