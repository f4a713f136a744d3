/*
 * Stores embedding vectors in Qdrant over its REST interface and deletes them by a payload value.
 * Settings come from the environment or the caller, and supply the base URL, the default
 * collection and the optional key of the requests, which go out through one owned http::Client. A
 * collection has to exist before points go in: init_collection and ensure_collection look for it
 * first and fall back on create_collection. The upserts share point_json for the form of a point,
 * and a refused one throws Error, except in upsert_points_each, which returns the messages
 * instead.
 */
#include "core/db/qdrant_db.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/hash/siphash.hpp"
#include "core/http/client.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::db {
namespace {

using nlohmann::ordered_json;

constexpr const char* kDefaultUrl = "http://localhost:6333";
constexpr const char* kDefaultCollection = "quorvane_rule1";
// The vector size init() asks for; a collection created with it takes only vectors of exactly this
// many values.
constexpr std::uint64_t kMainDimension = 768;

// A float written in its shortest decimal form (0.1f as 0.1, not 0.10000000149011612).
ordered_json float_number(float value) {
    // JSON has no NaN or infinity, so such a value goes out as null.
    if (!std::isfinite(value)) return nullptr;
    // The shortest form of a float needs at most 15 characters (a sign, nine digits, a point and
    // an exponent such as e-38), so the conversion cannot run out of room and its error code can
    // be ignored.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    // Read back in place: the nearest double to the short text, as strtod gives it, without a
    // string for every value (a face point has 512 of them).
    double out = 0.0;
    std::from_chars(buf, end, out);
    return out;
}

ordered_json vector_json(std::span<const float> vector) {
    ordered_json out = ordered_json::array();
    for (float v : vector) out.push_back(float_number(v));
    return out;
}

// A null payload leaves the key out altogether. Qdrant replaces a point whose id it already holds,
// so writing without a payload also drops the one stored earlier.
ordered_json point_json(std::uint64_t id, std::span<const float> vector, const ordered_json* payload) {
    ordered_json point = ordered_json::object();
    point["id"] = id;
    point["vector"] = vector_json(vector);
    if (payload) point["payload"] = *payload;
    return point;
}

// {"points": [{"id": ..., "vector": [...], "payload": ...}]}: one point.
std::string upsert_body(std::uint64_t id, std::span<const float> vector,
                        const ordered_json* payload) {
    // dump() throws on a string that is not valid UTF-8, so payload texts must be valid before
    // they get here.
    ordered_json body = ordered_json::object();
    body["points"] = ordered_json::array({point_json(id, vector, payload)});
    return body.dump();
}

// A creation that lost a race with another creator answers "already exists": the collection is
// there, which is all the caller asked for.
// Only a refusal of the request itself counts: a 500 or 401 whose text happens to say "already
// exists" is a failure.
bool already_exists(const http::Response& r) {
    // The status 409 is enough by itself, but 400 also answers a malformed request, so there the
    // text has to decide.
    if (r.status == 409) return true;
    return r.status == 400 && r.body.find("already exists") != std::string::npos;
}

}  // namespace

QdrantSettings QdrantSettings::from_env() {
    using config::parse::text;
    using config::read_env;
    QdrantSettings s;
    s.base_url = text(read_env("QDRANT_URL"), kDefaultUrl);
    auto key = read_env("QDRANT_API_KEY");
    // A key that is not valid UTF-8 counts as no key, and the requests then go out without the
    // api-key header.
    if (key && core::text::is_valid_utf8(*key)) s.api_key = *key;
    s.collection_name = text(read_env("QDRANT_COLLECTION"), kDefaultCollection);
    return s;
}

QdrantDb::QdrantDb() : QdrantDb(QdrantSettings::from_env()) {}

// Sends no request itself, so an unreachable server shows up only at the first call that needs it.
// The URL is redacted before logging because it may carry credentials.
QdrantDb::QdrantDb(QdrantSettings settings)
    : settings_(std::move(settings)), client_(std::make_unique<http::Client>()) {
    spdlog::debug("QdrantDb::new() - base_url: {}, collection_name: {}",
                  http::redact_url(settings_.base_url),
                  settings_.collection_name);
}

// Defined here, where http::Client is a complete type, as a unique_ptr needs in order to destroy
// it. A moved-from object has lost its client and must not be used for requests.
QdrantDb::QdrantDb(QdrantDb&&) noexcept = default;
QdrantDb& QdrantDb::operator=(QdrantDb&&) noexcept = default;
QdrantDb::~QdrantDb() = default;

QdrantDb QdrantDb::init() {
    QdrantDb db;
    db.init_collection(kMainDimension);
    return db;
}

namespace {

http::Headers auth_headers(const QdrantSettings& s) {
    if (!s.api_key) return {};
    return {{"api-key", *s.api_key}};
}

}  // namespace

// Succeeds when the collection was created or is already there. If two processes both find it
// missing and both create it, the loser's 409 counts as success. The size of a collection that
// someone else created is not compared with dim.
void QdrantDb::create_collection(const std::string& name, std::uint64_t dim,
                                 const std::string& context) const {
    ordered_json vectors = ordered_json::object();
    vectors["size"] = dim;
    vectors["distance"] = "Cosine";
    ordered_json body = ordered_json::object();
    body["vectors"] = vectors;

    http::Response r = with_context(context, [&] {
        return client_->put_json(settings_.base_url + "/collections/" + name, body.dump(),
                                 auth_headers(settings_));
    });
    if (r.is_success() || already_exists(r)) return;
    // Thrown outside the with_context call above, so the context is attached by hand; a refusal
    // and a failed send then both name the same operation.
    throw Error("Qdrant answered " + r.status_text() + ": " + r.body).with_context(context);
}

// An existing collection is accepted as it stands, whatever its vector size. Any unsuccessful
// answer, not just 404, leads to a creation attempt, which then reports the real trouble, such as
// a rejected key. Unlike in ensure_collection, a transport failure of the look-up goes straight to
// the caller.
void QdrantDb::init_collection(std::uint64_t dim) const {
    const std::string& name = settings_.collection_name;
    http::Response check =
        client_->get(settings_.base_url + "/collections/" + name, auth_headers(settings_));
    if (check.is_success()) return;
    create_collection(name, dim, "Failed to create Qdrant collection");
}

void QdrantDb::ensure_collection(const std::string& name, std::uint64_t dim) const {
    bool exists = false;
    try {
        exists = client_->get(settings_.base_url + "/collections/" + name, auth_headers(settings_))
                     .is_success();
    } catch (const http::TransportError&) {
        // Treated as missing: the creation below reports the server being unreachable.
    }
    if (exists) return;
    create_collection(name, dim, "Failed to create Qdrant collection: " + name);
    spdlog::info("Created Qdrant collection: {} (dim={})", name, dim);
}

// Writes one chunk to the configured collection. The point id comes from payload.uuid and the
// chunk_id argument, while the stored chunk_id comes from the payload, so both must name the same
// chunk if the id is to be derived again from what is stored.
void QdrantDb::upsert_vector(const std::string& chunk_id, std::span<const float> vector,
                             VectorPayload payload) const {
    // With wait=true Qdrant answers only after the change is applied, so a search that follows a
    // successful return can find the point.
    const std::string url =
        settings_.base_url + "/collections/" + settings_.collection_name + "/points?wait=true";
    const ordered_json p = chunk_payload(payload);
    const std::uint64_t id = chunk_point_id(payload.uuid, chunk_id);

    spdlog::debug("Qdrant upsert URL: {}, collection_name: {}", http::redact_url(url),
                  settings_.collection_name);
    spdlog::debug("Upserting vector to Qdrant: chunk_id={}, uuid={}, vector_len={}", chunk_id,
                  payload.uuid, vector.size());
    http::Response r = with_context("Failed to send upsert request to Qdrant", [&] {
        return client_->put_json(url, upsert_body(id, vector, &p), auth_headers(settings_));
    });
    // Only the status decides the outcome: a body that could not be read merely changes the error
    // text and does not fail a successful upsert.
    const std::string body = r.body_error ? std::string("Failed to read response") : r.body;
    if (!r.is_success()) {
        spdlog::error("Qdrant upsert failed: {} - {}", r.status_text(), body);
        throw Error("Qdrant upsert failed with status " + r.status_text() + ": " + body);
    }
    spdlog::debug("Qdrant upsert response status: {}", r.status_text());
    spdlog::info("Successfully upserted vector for chunk: {}", chunk_id);
}

namespace {

// The single-point write behind upsert_vector_to_collection and the retries of upsert_points_each.
// It takes the client and settings as arguments because it is a free function, and any
// unsuccessful status becomes an Error carrying the answer's text.
void upsert_to(const http::Client& client, const QdrantSettings& settings,
               const std::string& collection, std::uint64_t point_id,
               std::span<const float> vector, const ordered_json* payload) {
    const std::string url = settings.base_url + "/collections/" + collection + "/points?wait=true";
    spdlog::debug("Qdrant upsert URL: {}, collection: {}", http::redact_url(url), collection);
    http::Response r = with_context("Failed to send upsert request to Qdrant", [&] {
        return client.put_json(url, upsert_body(point_id, vector, payload),
                               auth_headers(settings));
    });
    if (!r.is_success()) {
        const std::string body = r.body_error ? std::string() : r.body;
        spdlog::error("Qdrant upsert failed: {} - {}", r.status_text(), body);
        throw Error("Qdrant upsert failed with status " + r.status_text() + ": " + body);
    }
    spdlog::debug("Successfully upserted vector for point: {}", point_id);
}

}  // namespace

ordered_json QdrantDb::chunk_payload(const VectorPayload& payload) {
    ordered_json p = ordered_json::object();
    p["uuid"] = payload.uuid;
    p["chunk_id"] = payload.chunk_id;
    p["chunk_type"] = payload.chunk_type;
    // The key is left out when there is no text, so readers must allow for its absence.
    if (payload.text) p["text"] = *payload.text;
    p["start_time"] = payload.start_time;
    p["end_time"] = payload.end_time;
    return p;
}

// Sends the points in order, in slices of at most kMaxPointsPerRequest; with a cap of 100, 250
// points would go as 100, 100 and 50. The first failing slice throws and later ones are not sent,
// but earlier ones stay stored. An empty list sends nothing.
void QdrantDb::upsert_points(const std::string& collection, const std::vector<QdrantPoint>& points) const {
    const std::string url = settings_.base_url + "/collections/" + collection + "/points?wait=true";
    for (std::size_t first = 0; first < points.size(); first += kMaxPointsPerRequest) {
        const std::size_t end = std::min(points.size(), first + kMaxPointsPerRequest);
        ordered_json list = ordered_json::array();
        for (std::size_t i = first; i < end; ++i) {
            const auto& p = points[i];
            list.push_back(point_json(p.id, p.vector, p.payload ? &*p.payload : nullptr));
        }
        ordered_json body = ordered_json::object();
        body["points"] = std::move(list);
        spdlog::debug("Qdrant upsert URL: {}, collection: {}, points: {}", http::redact_url(url), collection,
                      end - first);
        http::Response r = with_context("Failed to send upsert request to Qdrant", [&] {
            return client_->put_json(url, body.dump(), auth_headers(settings_));
        });
        if (!r.is_success()) {
            const std::string text = r.body_error ? std::string() : r.body;
            spdlog::error("Qdrant upsert failed: {} - {}", r.status_text(), text);
            throw Error("Qdrant upsert failed with status " + r.status_text() + ": " + text);
        }
    }
}

// Returns one entry for each point, at the same index: nullopt when it was stored, otherwise the
// error message. One bad point therefore does not keep its neighbours out.
std::vector<std::optional<std::string>> QdrantDb::upsert_points_each(const std::string& collection,
                                                                     const std::vector<QdrantPoint>& points) const {
    std::vector<std::optional<std::string>> errors(points.size());
    for (std::size_t first = 0; first < points.size(); first += kMaxPointsPerRequest) {
        const std::size_t end = std::min(points.size(), first + kMaxPointsPerRequest);
        try {
            // The copied slice is no longer than the cap, so upsert_points makes a single request
            // of it and a failure concerns this slice alone.
            upsert_points(collection, {points.begin() + static_cast<std::ptrdiff_t>(first),
                                       points.begin() + static_cast<std::ptrdiff_t>(end)});
            continue;
        } catch (const std::exception&) {
            // Qdrant refuses a request whole: which point it was is told by the points alone.
        }
        // Runs after any failure of the slice, including a lost connection. Points that did get
        // stored are simply overwritten under the same id, so sending them again does no harm.
        for (std::size_t i = first; i < end; ++i) {
            const auto& p = points[i];
            try {
                upsert_to(*client_, settings_, collection, p.id, p.vector, p.payload ? &*p.payload : nullptr);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        }
    }
    return errors;
}

void QdrantDb::upsert_vector_to_collection(const std::string& collection, std::uint64_t point_id,
                                           std::span<const float> vector) const {
    upsert_to(*client_, settings_, collection, point_id, vector, nullptr);
}

void QdrantDb::upsert_vector_to_collection(const std::string& collection, std::uint64_t point_id,
                                           std::span<const float> vector,
                                           const ordered_json& payload) const {
    upsert_to(*client_, settings_, collection, point_id, vector, &payload);
}

// Face points go into the configured collection, the same one upsert_vector writes to, and the
// type entry tells them apart. The ids share one space too: a point_id equal to a chunk's id would
// replace that chunk.
void QdrantDb::upsert_face_embedding(std::uint64_t point_id, std::span<const float> vector,
                                     const std::string& file_uuid, std::int32_t trace_id,
                                     std::int64_t frame_number) const {
    ordered_json p = ordered_json::object();
    p["file_uuid"] = file_uuid;
    p["trace_id"] = trace_id;
    p["frame_number"] = frame_number;
    p["type"] = "face_embedding";
    const std::string url =
        settings_.base_url + "/collections/" + settings_.collection_name + "/points?wait=true";
    http::Response r =
        client_->put_json(url, upsert_body(point_id, vector, &p), auth_headers(settings_));
    if (!r.is_success()) throw Error("Qdrant upsert face failed: " + r.status_text());
}

// Removes every point whose payload holds exactly this text under key. Chunk points keep their
// video under uuid and face points under file_uuid, so the key has to suit the kind of point. The
// value is sent as a string and does not match entries stored as numbers, such as trace_id.
void QdrantDb::delete_points_by_payload(const std::string& collection, const std::string& key,
                                        const std::string& value) const {
    ordered_json match = ordered_json::object();
    match["value"] = value;
    ordered_json condition = ordered_json::object();
    condition["key"] = key;
    condition["match"] = match;
    ordered_json filter = ordered_json::object();
    filter["must"] = ordered_json::array({condition});
    ordered_json body = ordered_json::object();
    body["filter"] = filter;
    const std::string url = settings_.base_url + "/collections/" + collection + "/points/delete?wait=true";
    http::Response r = with_context("Failed to send delete request to Qdrant", [&] {
        return client_->post_json(url, body.dump(), auth_headers(settings_));
    });
    // No collection: nothing of the video was ever stored there.
    if (r.is_success() || r.status == 404) return;
    throw Error("Qdrant delete failed with status " + r.status_text() + ": " + (r.body_error ? std::string() : r.body));
}

// Derives the id from the names alone, so writing a chunk again replaces its point instead of
// adding a second one. For uuid "ab" and chunk "c1" the hashed bytes are "ab_c1" followed by 0xFF.
// Changing the separator, the final byte or the hash would give every chunk a new id and leave the
// stored points behind as duplicates.
std::uint64_t QdrantDb::chunk_point_id(const std::string& uuid, const std::string& chunk_id) {
    std::string key = uuid + "_" + chunk_id;
    key.push_back(static_cast<char>(0xFF));
    return hash::siphash<1, 3>(0, 0, key);
}

}  // namespace quorvane::core::db
