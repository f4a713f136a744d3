#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// sync_face_embeddings moved to its own module; included here for callers of the old place.
#include "core/db/face_sync.hpp"

namespace quorvane::core::http {
class Client;
}

namespace quorvane::core::db {

// The payload of a chunk point. Sent under the keys "uuid", "chunk_id", "chunk_type", "text"
// (left out when there is no text), "start_time" and "end_time".
struct VectorPayload {
    std::string uuid;        // video UUID of the chunk
    std::string chunk_id;    // the chunk's id within its video
    std::string chunk_type;  // "sentence" for sentence chunks
    std::optional<std::string> text;
    double start_time = 0.0;  // seconds
    double end_time = 0.0;    // seconds
};

// One point of a batch upsert (QdrantDb::upsert_points). The vector is borrowed: it must outlive
// the call.
struct QdrantPoint {
    std::uint64_t id = 0;
    std::span<const float> vector;
    std::optional<nlohmann::ordered_json> payload;  // none: the point has no "payload" key
};

// The settings of one client, read from the environment by QdrantSettings::from_env().
struct QdrantSettings {
    std::string base_url;                 // QDRANT_URL, default "http://localhost:6333"
    std::optional<std::string> api_key;   // QDRANT_API_KEY; unset: no "api-key" header at all
    std::string collection_name;          // QDRANT_COLLECTION, default "quorvane_rule1"

    // Reads the three variables now. A variable that is unset or not valid UTF-8 gives the
    // default; one set to the empty text gives the empty text (an empty API key is still sent).
    static QdrantSettings from_env();
};

// Client of the Qdrant vector server over its REST interface: makes sure collections exist,
// writes points one at a time (upsert with wait=true) and deletes the points of a payload value
// (an unregistered video's). Request URLs are the base URL followed verbatim by the path. It
// never reads or searches.
//
// Every operation blocks the calling thread for its requests and throws quorvane::Error on
// failure (messages below); nothing is retried. Calls never wait forever: the HTTP client's
// generous default time-outs apply. A QdrantDb may be used from several threads at once (it
// holds no mutable state besides its thread-safe HTTP client). Movable, not copyable.
class QdrantDb {
public:
    // Reads QDRANT_URL, QDRANT_API_KEY and QDRANT_COLLECTION afresh (each construction) and
    // logs the base URL and collection at debug level; the API key is never logged.
    QdrantDb();
    explicit QdrantDb(QdrantSettings settings);
    QdrantDb(QdrantDb&&) noexcept;
    QdrantDb& operator=(QdrantDb&&) noexcept;
    ~QdrantDb();

    // A client from the environment on which init_collection(768) succeeded; throws that
    // call's error unchanged.
    static QdrantDb init();

    const std::string& base_url() const noexcept { return settings_.base_url; }
    const std::string& collection_name() const noexcept { return settings_.collection_name; }

    // Makes sure the main collection exists: GET it, and when the answer is not 2xx create it
    // with `dim` dimensions and cosine distance. A check that cannot be sent throws its
    // transport error. A creation that cannot be sent, or that the server refuses (anything
    // but 2xx, a 409, or a 400 saying "already exists"), throws "Failed to create Qdrant collection"
    // with the cause.
    void init_collection(std::uint64_t dim) const;

    // As init_collection for the collection `name`, except that a check that cannot be sent
    // counts as a missing collection, and a failed creation throws
    // "Failed to create Qdrant collection: <name>" with the cause. Logs
    // "Created Qdrant collection: <name> (dim=<dim>)" after a successful creation answer.
    void ensure_collection(const std::string& name, std::uint64_t dim) const;

    // Writes one chunk point into the main collection, id chunk_point_id(payload.uuid,
    // chunk_id). Throws "Failed to send upsert request to Qdrant" over the transport error, or
    // "Qdrant upsert failed with status <status>: <body>" after a non-2xx answer (also logged).
    void upsert_vector(const std::string& chunk_id, std::span<const float> vector,
                       VectorPayload payload) const;

    // Writes one point into `collection`, without a "payload" key, or with `payload` as given.
    // Errors as upsert_vector.
    void upsert_vector_to_collection(const std::string& collection, std::uint64_t point_id,
                                     std::span<const float> vector) const;
    void upsert_vector_to_collection(const std::string& collection, std::uint64_t point_id,
                                     std::span<const float> vector,
                                     const nlohmann::ordered_json& payload) const;

    // Writes the points into `collection` in order, up to kMaxPointsPerRequest of them in one
    // request ({"points": [...]} with wait=true, each point as the single-point upserts write
    // it). A request the server refuses writes none of its points (Qdrant checks a request
    // whole). Throws as upsert_vector_to_collection, on the first request that fails; the
    // requests before it are written. No point sends nothing.
    void upsert_points(const std::string& collection, const std::vector<QdrantPoint>& points) const;
    static constexpr std::size_t kMaxPointsPerRequest = 128;

    // upsert_points for callers that go on past a bad point: a request that fails is sent again
    // one point at a time (upsert_vector_to_collection), so that one bad vector costs only its
    // own point. Returns, in the order of `points`, nothing for a point written, else the error
    // of its own upsert. Never throws for a point.
    std::vector<std::optional<std::string>> upsert_points_each(const std::string& collection,
                                                               const std::vector<QdrantPoint>& points) const;

    // The payload of a chunk point, as upsert_vector sends it.
    static nlohmann::ordered_json chunk_payload(const VectorPayload& payload);

    // Writes one face point into the main collection with the payload "file_uuid", "trace_id",
    // "frame_number" and "type": "face_embedding". Throws the transport error itself, or
    // "Qdrant upsert face failed: <status>" after a non-2xx answer.
    void upsert_face_embedding(std::uint64_t point_id, std::span<const float> vector,
                               const std::string& file_uuid, std::int32_t trace_id,
                               std::int64_t frame_number) const;

    // Deletes every point of `collection` whose payload member `key` equals `value`, waiting
    // until the server has applied it (wait=true). A collection that does not exist (404) holds
    // nothing to delete. Throws "Failed to send delete request to Qdrant" over the transport
    // error, or "Qdrant delete failed with status <status>: <body>" after another non-2xx answer.
    void delete_points_by_payload(const std::string& collection, const std::string& key,
                                  const std::string& value) const;

    // The point id of a chunk: SipHash-1-3 with a zero key over the UTF-8 bytes of
    // "<uuid>_<chunk_id>" followed by one 0xFF byte. Stable across runs and processes.
    static std::uint64_t chunk_point_id(const std::string& uuid, const std::string& chunk_id);

private:
    void create_collection(const std::string& name, std::uint64_t dim,
                           const std::string& context) const;

    QdrantSettings settings_;
    std::unique_ptr<http::Client> client_;
};

}  // namespace quorvane::core::db
