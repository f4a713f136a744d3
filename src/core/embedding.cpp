/*
 * Turns a text into a vector with one HTTP POST, in one of two JSON dialects chosen from the base
 * URL. Both public embed calls only pick a prefix and meet in embed_with_prefix, which builds the
 * request record, sends it through post and parses the reply. The record structs tie C++ members
 * to JSON keys, and a FormTexts value carries the path and error texts of its dialect. Nothing is
 * changed after construction, so calls share only the model, the URL and the client.
 */
#include "core/embedding.hpp"

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/record.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::embedding {
namespace {

constexpr const char* kDefaultUrl = "http://localhost:11434";

struct EmbedRequest {
    std::string model;
    std::string prompt;
    static auto json_record() {
        return json::record<EmbedRequest>("EmbedRequest", json::field("model", &EmbedRequest::model),
                                          json::field("prompt", &EmbedRequest::prompt));
    }
};

// The members stand in the opposite order to EmbedRequest (input before model). Both are strings
// and are filled by position, so swapping them would still compile and send the model name as the
// text.
struct OpenAiEmbedRequest {
    std::string input;
    std::string model;
    static auto json_record() {
        return json::record<OpenAiEmbedRequest>("OpenAIEmbedRequest",
                                                json::field("input", &OpenAiEmbedRequest::input),
                                                json::field("model", &OpenAiEmbedRequest::model));
    }
};

struct EmbedResponse {
    std::vector<float> embedding;
    static auto json_record() {
        return json::record<EmbedResponse>("EmbedResponse",
                                           json::field("embedding", &EmbedResponse::embedding));
    }
};

struct OpenAiEmbedData {
    std::vector<float> embedding;
    static auto json_record() {
        return json::record<OpenAiEmbedData>("OpenAIEmbedData",
                                             json::field("embedding", &OpenAiEmbedData::embedding));
    }
};

struct OpenAiEmbedResponse {
    std::vector<OpenAiEmbedData> data;
    static auto json_record() {
        return json::record<OpenAiEmbedResponse>("OpenAIEmbedResponse",
                                                 json::field("data", &OpenAiEmbedResponse::data));
    }
};

struct FormTexts {
    const char* path;
    const char* send_failed;
    const char* api_error;
    const char* parse_failed;
};

constexpr FormTexts kOpenAi{"/v1/embeddings", "Failed to send embedding request",
                            "Embedding API error", "Failed to parse embedding response"};
constexpr FormTexts kOllama{"/api/embeddings", "Failed to send embedding request to Ollama",
                            "Ollama API error", "Failed to parse Ollama response"};

// Sends one request of either form and returns the body of a 2xx answer.
std::string post(const http::Client& client, const std::string& base_url, const FormTexts& form,
                 std::string body) {
    http::Response r = with_context(form.send_failed, [&] {
        // The body is moved into the call, so this lambda can run only once; a retry here would
        // need a copy.
        return client.post_json(base_url + form.path, std::move(body));
    });
    if (!r.is_success()) {
        // A body that failed to arrive is left out, so the message still gives the status,
        // followed by empty text.
        const std::string text = r.body_error ? std::string() : r.body;
        throw Error(std::string(form.api_error) + " (" + r.status_text() + "): " + text);
    }
    // Checked only after the status, so a failed status is reported as an API error even when its
    // body is broken too.
    with_context(form.parse_failed, [&] { r.require_body(); });
    return std::move(r.body);
}

}  // namespace

RequestForm request_form_for(std::string_view base_url) {
    return base_url.find(":1143") != std::string_view::npos ? RequestForm::OpenAi
                                                             : RequestForm::Ollama;
}

// The environment is read here, once per Embedder; a later change of the variable does not reach
// an existing object.
Embedder::Embedder(std::string model) : Embedder(std::move(model), default_url()) {}

Embedder::Embedder(std::string model, std::string base_url)
    : model_(std::move(model)),
      base_url_(std::move(base_url)),
      client_(std::make_unique<http::Client>()) {}

// Defined here, where http::Client is a complete type: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
Embedder::~Embedder() = default;

std::string Embedder::default_url() {
    auto v = config::read_env("QUORVANE_EMBED_URL");
    if (v && text::is_valid_utf8(*v)) return *v;
    return kDefaultUrl;
}

std::vector<float> Embedder::embed_query(const std::string& text) const {
    return embed_with_prefix(text, kQueryPrefix);
}

std::vector<float> Embedder::embed_document(const std::string& text) const {
    return embed_with_prefix(text, kDocumentPrefix);
}

std::vector<float> Embedder::embed_with_prefix(const std::string& text,
                                               const std::string& prefix) const {
    // No separator is added, so a prefix must bring its own trailing space: "search_query: " and
    // "cat" give "search_query: cat".
    const std::string input = prefix + text;
    if (request_form_for(base_url_) == RequestForm::OpenAi) {
        std::string body = post(*client_, base_url_, kOpenAi,
                                json::to_string(OpenAiEmbedRequest{input, model_}));
        auto reply = with_context(kOpenAi.parse_failed, [&] {
            return json::from_string<OpenAiEmbedResponse>(body);
        });
        // front() on an empty vector is undefined, so this check has to come before it.
        if (reply.data.empty()) return {};
        // The move is explicit because returning a member of a local object would otherwise copy
        // the vector.
        return std::move(reply.data.front().embedding);
    }
    std::string body =
        post(*client_, base_url_, kOllama, json::to_string(EmbedRequest{model_, input}));
    return with_context(kOllama.parse_failed, [&] {
               return json::from_string<EmbedResponse>(body);
           }).embedding;
}

}  // namespace quorvane::core::embedding
