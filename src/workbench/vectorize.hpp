#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "workbench/common.hpp"

namespace quorvane::core::chunk {
struct Chunk;
}  // namespace quorvane::core::chunk

// The workbench's `vectorize` command: embeds the stored sentence chunks of one video with the
// main collection's model (core::embedding::kMainEmbeddingModel) and stores each embedding
// three ways, one step after another: a chunk_vectors row, a point of the main Qdrant
// collection (point id from the video UUID and chunk id), and the chunk's vector_id
// "{uuid}_{chunk_id}" (set on this video's row only). When at least one chunk got all three
// it sets the video's pvector_chunk and qvector_chunk flags.
//
// A failure of one chunk's step goes to the error stream with the chunk id, and the next chunk
// is tried; what that chunk's earlier steps stored stays. A vector whose length is not the
// collection's (kMainEmbeddingDimension) fails its chunk before anything is stored for it.
// Running again redoes every sentence chunk; every store upserts.
namespace quorvane::workbench {

// What one run did.
struct VectorizeOutcome {
    std::size_t chunks = 0;  // sentence chunks of the video
    std::size_t tried = 0;   // chunks with a text, so embedded or tried to be
    std::size_t stored = 0;  // chunks whose three stores all succeeded

    // True when something was tried and nothing stored: the command has failed.
    bool failed() const noexcept { return tried > 0 && stored == 0; }
};

// The text a chunk is embedded by: content "text" when it is a JSON text, else content "data"
// "text" when that is one, else text_content, else the empty text.
std::string vector_text_of(const core::chunk::Chunk& chunk);

// Runs the command for `uuid`: report lines on `out`, a line per chunk embedded and the
// failures on `err`. Opens, in this order, the store (`open_store`; its error gets a context
// naming PostgreSQL), the Qdrant client from its settings, making sure the main collection
// exists (a context naming Qdrant), and the embedder at its URL setting. Throws those errors,
// quorvane::Error saying `all` is not supported for the argument "all" (after the connections
// were opened), and the store's errors of the chunk read and the two flag updates. A UUID that
// names no video has no chunks: nothing is done.
VectorizeOutcome vectorize_command(const std::string& uuid, std::ostream& out, std::ostream& err,
                                   const StoreOpener& open_store = core::db::store_from_env());

}  // namespace quorvane::workbench
