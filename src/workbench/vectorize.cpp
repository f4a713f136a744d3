/*
 * Embeds a video's sentence chunks one at a time and writes each vector to PostgreSQL and Qdrant.
 * The command opens both stores and the embedder, collects the sentence chunks, then takes each
 * through text choice, embedding, length check and the writes. A chunk that fails a step is
 * reported and left there while the loop goes on, so the outcome's counters, not an exception,
 * tell how the chunks fared. The video's flags come last and depend on those counters.
 */
#include "workbench/vectorize.hpp"

#include <ostream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/chunk/types.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/embedding.hpp"
#include "core/error.hpp"

namespace quorvane::workbench {

namespace {

using core::chunk::Chunk;

// The first three chunks are announced; stored vectors are counted for the first three and
// then every hundredth.
constexpr std::size_t kAnnouncedChunks = 3;
constexpr std::size_t kCountEvery = 100;

// The pointer refers to the string inside object, so it is valid only while that object lives
// unchanged. Null means there is no string member; an empty string still counts as found.
const std::string* text_member(const nlohmann::json& object) {
    if (!object.is_object()) return nullptr;
    auto it = object.find("text");
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

// The first string found wins even when empty: content {"text": ""} gives the empty text although
// text_content may be filled, and the command then skips the chunk. A "text" that is a number is
// passed over, and "data" is tried next.
std::string vector_text_of(const Chunk& chunk) {
    if (const auto* text = text_member(chunk.content)) return *text;
    if (chunk.content.is_object()) {
        auto data = chunk.content.find("data");
        if (data != chunk.content.end()) {
            if (const auto* text = text_member(*data)) return *text;
        }
    }
    return chunk.text_content.value_or(std::string());
}

VectorizeOutcome vectorize_command(const std::string& uuid, std::ostream& out, std::ostream& err,
                                   const StoreOpener& open_store) {
    out << "Vectorizing: " << uuid << '\n';
    out.flush();
    const auto store = with_context("Failed to init PostgreSQL", [&] { return open_store(); });
    const auto qdrant = with_context("Failed to init Qdrant", [] { return core::db::init<core::db::QdrantDb>(); });
    const core::embedding::Embedder embedder(core::embedding::kMainEmbeddingModel);

    // Every video at once is not built: saying it was done would be a false success.
    if (uuid == "all") throw Error("vectorize all is not supported; give a video UUID");

    std::vector<Chunk> sentences;
    for (auto& c : store->get_chunks_by_uuid(uuid)) {
        if (c.chunk_type == core::chunk::ChunkType::sentence) sentences.push_back(std::move(c));
    }
    VectorizeOutcome outcome;
    outcome.chunks = sentences.size();
    const std::size_t n = sentences.size();
    out << fmt::format("Found {} sentence chunks for {}\n", n, uuid);
    out << fmt::format("Starting to process {} chunks...\n", n);
    out.flush();

    for (std::size_t i = 1; i <= n; ++i) {
        const Chunk& chunk = sentences[i - 1];
        if (i <= kAnnouncedChunks) {
            out << fmt::format("Processing chunk {}/{}: {}\n", i, n, chunk.chunk_id);
            out.flush();
        }
        const std::string text = vector_text_of(chunk);
        err << fmt::format("Embedding chunk {}/{}: {} (text len: {})...\n", i, n, chunk.chunk_id, text.size());
        err.flush();
        // Not counted as tried, so a video whose chunks all lack text does not make failed() true.
        if (text.empty()) continue;
        ++outcome.tried;

        std::vector<float> embedding;
        try {
            embedding = embedder.embed_document(text);
        } catch (const std::exception& e) {
            err << fmt::format("embed_document error for {}: {}\n", chunk.chunk_id, e.what());
            continue;
        }
        // The main collection holds vectors of one length; a vector of another would be
        // refused by Qdrant after chunk_vectors already held it.
        if (embedding.size() != core::embedding::kMainEmbeddingDimension) {
            err << fmt::format("embed_document error for {}: model {} gave {} values, the main collection holds {}\n",
                               chunk.chunk_id, embedder.model(), embedding.size(),
                               core::embedding::kMainEmbeddingDimension);
            continue;
        }
        // Each write runs only if the one before it succeeded: a Qdrant failure leaves the
        // chunk_vectors row in place and this run does not set vector_id.
        try {
            store->store_vector(chunk.chunk_id, embedding, chunk.uuid);
        } catch (const std::exception& e) {
            err << fmt::format("store_vector error for {}: {}\n", chunk.chunk_id, e.what());
            continue;
        }
        core::db::VectorPayload payload;
        payload.uuid = chunk.uuid;
        payload.chunk_id = chunk.chunk_id;
        payload.chunk_type = "sentence";
        payload.text = text;
        payload.start_time = chunk.start_time().seconds();
        payload.end_time = chunk.end_time().seconds();
        try {
            qdrant.upsert_vector(chunk.chunk_id, embedding, std::move(payload));
        } catch (const std::exception& e) {
            err << fmt::format("upsert_vector error for {}: {}\n", chunk.chunk_id, e.what());
            continue;
        }
        try {
            store->update_vector_id(chunk.chunk_id, fmt::format("{}_{}", chunk.uuid, chunk.chunk_id), chunk.uuid);
        } catch (const std::exception& e) {
            err << fmt::format("update_vector_id error for {}: {}\n", chunk.chunk_id, e.what());
            continue;
        }
        ++outcome.stored;
        // With 250 stored chunks this prints at 1, 2, 3, 100 and 200. The total shown is n, which
        // includes chunks without text.
        if (outcome.stored <= kAnnouncedChunks || outcome.stored % kCountEvery == 0) {
            out << fmt::format("Stored {}/{} vectors\n", outcome.stored, n);
            out.flush();
        }
    }
    err.flush();

    // One stored chunk is enough for both flags, so they do not say that every chunk has a vector.
    // An error of these updates is not caught here: it reaches the caller after the vectors are
    // stored and before the completion line.
    if (outcome.stored > 0) {
        store->update_storage_status(uuid, "pvector_chunk", true);
        store->update_storage_status(uuid, "qvector_chunk", true);
        out << fmt::format("\n✓ Vectorize stage completed for {}! ({} vectors stored)\n", uuid, outcome.stored);
    } else {
        // Also printed when nothing was tried; flags set by an earlier run are left as they are.
        out << fmt::format("\n✗ Vectorize stage failed for {}! (0 vectors stored)\n", uuid);
    }
    out.flush();
    return outcome;
}

}  // namespace quorvane::workbench
