#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::http {
class Client;
}

// The text-embedding client.
namespace quorvane::core::embedding {

inline constexpr const char* kQueryPrefix = "search_query: ";
inline constexpr const char* kDocumentPrefix = "search_document: ";

// The two request forms a server may speak.
enum class RequestForm {
    OpenAi,  // POST {base}/v1/embeddings {"input", "model"} -> {"data": [{"embedding"}]}
    Ollama,  // POST {base}/api/embeddings {"model", "prompt"} -> {"embedding"}
};

// OpenAi when `base_url` contains ":1143" anywhere (a plain substring test, so ports 1143 and
// 11430 to 11439 and such text in a path all qualify; the default port 11434 does), else Ollama.
RequestForm request_form_for(std::string_view base_url);

// Turns one text into one embedding vector with a single HTTP call to the embedding server of
// one model. The vector's length is whatever the model gives; it is neither checked nor
// adapted. Holds no mutable state after construction: one Embedder may be shared by any number
// of threads. Calls wait at most the HTTP client's generous default time-out. Not copyable.
// The one model of the main Qdrant collection and of chunk.embedding, and its vector length.
inline constexpr const char* kMainEmbeddingModel = "nomic-embed-text-v2-moe:latest";
inline constexpr std::size_t kMainEmbeddingDimension = 768;

class Embedder {
public:
    // Embedder::new: the model with default_url().
    explicit Embedder(std::string model);
    // Embedder::with_url: both texts kept unchanged (a trailing '/' gives "//" before the path).
    Embedder(std::string model, std::string base_url);
    ~Embedder();
    Embedder(const Embedder&) = delete;
    Embedder& operator=(const Embedder&) = delete;

    // QUORVANE_EMBED_URL, read at every call, when set and valid UTF-8 (an empty value counts);
    // otherwise "http://localhost:11434".
    static std::string default_url();

    const std::string& model() const noexcept { return model_; }
    const std::string& base_url() const noexcept { return base_url_; }

    // embed_with_prefix with kQueryPrefix / kDocumentPrefix.
    std::vector<float> embed_query(const std::string& text) const;
    std::vector<float> embed_document(const std::string& text) const;

    // Embeds `prefix` followed directly by `text`, in the form request_form_for(base_url())
    // selects, and returns the vector (for the OpenAI form the first element of "data"; an
    // empty "data" gives an empty vector). Throws quorvane::Error, nothing logged:
    //   OpenAI form: "Failed to send embedding request" (over the transport error),
    //     "Embedding API error (<status>): <body>", "Failed to parse embedding response" (over
    //     the reader's error);
    //   Ollama form: "Failed to send embedding request to Ollama",
    //     "Ollama API error (<status>): <body>", "Failed to parse Ollama response".
    std::vector<float> embed_with_prefix(const std::string& text, const std::string& prefix) const;

private:
    std::string model_;
    std::string base_url_;
    std::unique_ptr<http::Client> client_;
};

}  // namespace quorvane::core::embedding
