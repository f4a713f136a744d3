#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The scene summary chat client: one non-streaming chat-completion request to an
// OpenAI-compatible server per call.
namespace quorvane::core::llm {

// What one call uses; from_config() takes the QUORVANE_LLM_SUMMARY_* settings (read once per
// process).
struct SummarySettings {
    std::string url;               // the complete chat-completions URL; nothing is appended
    std::string model;
    bool enabled = true;
    std::uint64_t timeout_secs = 120;  // bound on the whole request

    static SummarySettings from_config();
};

// The user message for `transcript`: the fixed sixteen-line prompt with the transcript put
// unchanged between the double quotes of its fifth line.
std::string summary_prompt(const std::string& transcript);

// Asks the chat server for a 5W1H+ summary of one scene transcript and returns the model's
// answer with leading and trailing white space removed (not checked to be JSON). When the
// summary is disabled, logs a warning and returns "LLM Disabled" without any request. Builds
// a client of its own per call; safe to call from any number of threads at once.
// Throws quorvane::Error: the HTTP client's error when the request cannot be sent or times out
// (http::TransportError), "LLM API error: <body>" after a non-2xx answer,
// "error decoding response body: ..." when the answer is not a chat completion, and
// "Empty response from LLM" when it holds no choice.
std::string generate_5w1h_summary(const std::string& transcript);
std::string generate_5w1h_summary(const std::string& transcript, const SummarySettings& settings);

// `s` without the Unicode White_Space characters at its start and end (ASCII spaces and
// controls, NEL, NBSP, the U+2000 block, ideographic space, ...); inner ones stay. The answer
// above and the other chat-model exchanges trim with it.
std::string trim_white_space(std::string_view s);

}  // namespace quorvane::core::llm
