// Identity read queries. face_detections, identities and videos are named bare and found
// through the connection's search path; chunk is qualified.
#include <fmt/format.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"

namespace quorvane::core::db {

namespace {

// One row per file, built from the face detections of one identity. An unknown uuid makes the
// subquery NULL, which equals nothing, so no rows come back. The inner join drops detections whose
// file has no videos row. AVG skips NULL confidences but COUNT(*) does not: 0.9, 0.7 and NULL give
// face_count 3 and confidence 0.8. The int4 and float8 casts fit the 32-bit and double readers in
// get_identity_files.
constexpr const char* kIdentityFiles =
    "SELECT fd.file_uuid, v.file_name, v.file_path, v.status, "
    "COUNT(*)::int4 as face_count, 0::int4 as speaker_count, "
    "NULL::float8 as first_appearance, NULL::float8 as last_appearance, "
    "AVG(fd.confidence)::float8 as confidence "
    "FROM face_detections fd JOIN videos v ON fd.file_uuid = v.file_uuid "
    "WHERE fd.identity_id = (SELECT id FROM identities WHERE uuid = $1) "
    "GROUP BY fd.file_uuid, v.file_name, v.file_path, v.status "
    "ORDER BY MAX(fd.frame_number) DESC LIMIT $2 OFFSET $3";

// One row per identity seen in a file. In ORDER BY the bare name confidence means the output
// column, so the sort is by the average and not by single detections. PostgreSQL puts NULLs first
// in a descending sort, so an identity whose detections all lack a confidence comes before the
// scored ones.
constexpr const char* kFileIdentities =
    "SELECT 0 as id, fd.file_uuid, fd.identity_id::int4, i.name, i.metadata, "
    "COUNT(*)::int4 as face_count, 0::int4 as speaker_count, "
    "NULL::float8 as first_appearance, NULL::float8 as last_appearance, "
    "AVG(fd.confidence)::float8 as confidence "
    "FROM face_detections fd JOIN identities i ON fd.identity_id = i.id "
    "WHERE fd.file_uuid = $1 AND fd.identity_id IS NOT NULL "
    "GROUP BY fd.file_uuid, fd.identity_id, i.name, i.metadata "
    "ORDER BY confidence DESC LIMIT $2 OFFSET $3";

// {} the chunk table.
constexpr const char* kIdentityChunks =
    "SELECT c.id, c.file_uuid, c.chunk_id, c.chunk_type, "
    "c.start_time, c.end_time, c.text_content, c.content FROM {} c "
    "WHERE c.file_uuid IN (SELECT DISTINCT fd.file_uuid FROM face_detections fd "
    "JOIN identities i ON fd.identity_id = i.id WHERE i.uuid = $1) "
    "ORDER BY c.start_time ASC LIMIT $2 OFFSET $3";

// The embeddings are cast to real[] so that the float array reader gets one element type whatever
// the columns hold. updated_at is a constant NULL here, kept so that the record's field has a
// column to read.
constexpr const char* kIdentityByUuid =
    "SELECT id, uuid, name, identity_type, source, status, metadata, reference_data, "
    "voice_embedding::real[] as voice_embedding, identity_embedding::real[] as identity_embedding, "
    "face_embedding::real[] as face_embedding, tmdb_id, tmdb_profile, "
    "created_at::timestamptz as created_at, NULL::timestamptz as updated_at "
    "FROM identities WHERE uuid = $1";

}  // namespace

// LIMIT and OFFSET act after the grouping, so a page counts files and not detections. Files come
// in descending order of the highest frame number at which the identity was detected. An unknown
// identity and an offset past the last file both give an empty vector.
std::vector<IdentityFileRecord> PostgresDb::get_identity_files(std::string_view identity_uuid,
                                                               std::int32_t limit,
                                                               std::int64_t offset) const {
    return translate_db_errors([&] {
        // The statement has no table placeholder and goes to exec unformatted. The add order must
        // match $1 for the uuid, $2 for the limit and $3 for the offset.
        auto rows = exec(pool(), kIdentityFiles, Params().add(identity_uuid).add(limit).add(offset));
        std::vector<IdentityFileRecord> out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            IdentityFileRecord f;
            f.file_uuid = row::text(r, "file_uuid");
            f.file_name = row::text(r, "file_name");
            f.file_path = row::text(r, "file_path");
            f.status = row::text(r, "status");
            f.face_count = row::opt_int32(r, "face_count");
            // The query supplies a constant 0 here and constant NULLs for the two appearance
            // columns below, so these fields carry no measured value.
            f.speaker_count = row::opt_int32(r, "speaker_count");
            f.first_appearance = row::opt_float64(r, "first_appearance");
            f.last_appearance = row::opt_float64(r, "last_appearance");
            f.confidence = row::opt_float64(r, "confidence");
            out.push_back(std::move(f));
        }
        return out;
    });
}

// Lists the identities found in one file, a page at a time, with limit and offset counting
// identities. Detections without an identity_id are left out, so the face counts can add up to
// less than the number of detections in the file.
std::vector<FileIdentityRecord> PostgresDb::get_file_identities(std::string_view file_uuid,
                                                                std::int32_t limit,
                                                                std::int64_t offset) const {
    return translate_db_errors([&] {
        auto rows = exec(pool(), kFileIdentities, Params().add(file_uuid).add(limit).add(offset));
        std::vector<FileIdentityRecord> out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            FileIdentityRecord f;
            // The query returns a constant 0 for id, so it cannot tell two records apart;
            // identity_id is the field that does.
            f.id = row::int32(r, "id");
            f.file_uuid = row::text(r, "file_uuid");
            f.identity_id = row::int32(r, "identity_id");
            f.name = row::text(r, "name");
            f.metadata = row::json(r, "metadata");
            f.face_count = row::opt_int32(r, "face_count");
            f.speaker_count = row::opt_int32(r, "speaker_count");
            f.first_appearance = row::opt_float64(r, "first_appearance");
            f.last_appearance = row::opt_float64(r, "last_appearance");
            f.confidence = row::opt_float64(r, "confidence");
            out.push_back(std::move(f));
        }
        return out;
    });
}

// Returns the chunks of every file in which the identity has at least one face detection, whether
// or not the face shows during that chunk. With 10 chunks in one such file and 5 in another, the
// total is 15. They are sorted by start_time across files, so chunks of different files
// interleave, and those with a NULL start_time come last.
std::vector<IdentityChunkRecord> PostgresDb::get_identity_chunks(std::string_view identity_uuid,
                                                                 std::int32_t limit,
                                                                 std::int64_t offset) const {
    return translate_db_errors([&] {
        // Only the chunk table's name is filled in by the formatter; the other two tables stay as
        // written in the statement.
        auto rows = exec(pool(), fmt::format(kIdentityChunks, table("chunk")),
                         Params().add(identity_uuid).add(limit).add(offset));
        std::vector<IdentityChunkRecord> out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            IdentityChunkRecord c;
            c.id = row::int32(r, "id");
            c.file_uuid = row::text(r, "file_uuid");
            c.chunk_id = row::text(r, "chunk_id");
            c.chunk_type = row::text(r, "chunk_type");
            // Both times and text_content are read as optional, so a chunk without them still
            // yields a record.
            c.start_time = row::opt_float64(r, "start_time");
            c.end_time = row::opt_float64(r, "end_time");
            c.text_content = row::opt_text(r, "text_content");
            c.content = row::json(r, "content");
            out.push_back(std::move(c));
        }
        return out;
    });
}

// Looks up a single identity with its embeddings and metadata. An unknown uuid gives nullopt,
// which keeps "not found" apart from a failed query, since that leaves by exception.
std::optional<IdentityDetailRecord> PostgresDb::get_identity_by_uuid(
    std::string_view identity_uuid) const {
    // The return type is spelled out because the lambda returns both nullopt and a record, and the
    // compiler could not deduce one type from the two.
    return translate_db_errors([&]() -> std::optional<IdentityDetailRecord> {
        auto rows = exec(pool(), kIdentityByUuid, Params().add(identity_uuid));
        // This check has to come before rows[0], which needs at least one row.
        if (rows.empty()) return std::nullopt;
        const auto& r = rows[0];
        IdentityDetailRecord d;
        d.id = row::int32(r, "id");
        d.uuid = row::text(r, "uuid");
        d.name = row::text(r, "name");
        d.identity_type = row::opt_text(r, "identity_type");
        d.source = row::opt_text(r, "source");
        d.status = row::opt_text(r, "status");
        d.metadata = row::json(r, "metadata");
        d.reference_data = row::json(r, "reference_data");
        d.voice_embedding = row::opt_float32_array(r, "voice_embedding");
        d.identity_embedding = row::opt_float32_array(r, "identity_embedding");
        d.face_embedding = row::opt_float32_array(r, "face_embedding");
        d.tmdb_id = row::opt_int32(r, "tmdb_id");
        d.tmdb_profile = row::opt_text(r, "tmdb_profile");
        d.created_at = row::opt_timestamp(r, "created_at");
        // Reads the constant NULL of the query, so this field says nothing about when the identity
        // last changed.
        d.updated_at = row::opt_timestamp(r, "updated_at");
        return d;
    });
}

}  // namespace quorvane::core::db
