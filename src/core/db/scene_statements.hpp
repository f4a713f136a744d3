#pragma once

// The statements of the scene search and its child rows, shared by the store and the search
// benchmark, which runs the very same text bare.
namespace quorvane::core::db::scene_statements {

// child_chunks is named bare: found through the connection's search path.
inline constexpr const char* kChildrenOfParents =
    "SELECT id, parent_id, start_frame, end_frame, fps, start_time, end_time, raw_text, speaker_ids "
    "FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY parent_id ORDER BY start_time) as rn "
    "FROM child_chunks WHERE parent_id = ANY($1::int4[])) ranked "
    "WHERE rn <= $2 ORDER BY parent_id, start_time";

// Scenes ranked through the vectors the system writes. A scene's similarity is that of its own
// embedding when set, else the best of its embedded sentences (named in child_chunk_ids, same
// video). A zero vector gives NaN: it is passed over by the best-of (PostgreSQL's MAX would
// take NaN as the largest) unless every sentence is NaN, and a NaN scene ranks with the last.
// {} the chunk table (twice); $1 the query vector, $2 the video, $3 the limit, $4 the offset.
inline constexpr const char* kSearchScenesBySentences =
    "SELECT id, id AS scene_order, start_time, end_time, summary, metadata, similarity FROM ("
    "SELECT s.id, s.start_time, s.end_time, COALESCE(s.summary_text, s.text_content, '') AS summary, "
    "s.metadata, CASE WHEN s.embedding IS NOT NULL THEN 1 - (s.embedding <=> $1::vector) "
    "ELSE best.similarity END AS similarity "
    "FROM {} s LEFT JOIN LATERAL (SELECT COALESCE("
    "MAX(d.similarity) FILTER (WHERE d.similarity <> 'NaN'::float8), MAX(d.similarity)) AS similarity "
    "FROM (SELECT 1 - (c.embedding <=> $1::vector) AS similarity FROM {} c "
    "WHERE s.embedding IS NULL AND c.file_uuid = s.file_uuid AND c.chunk_type = 'sentence' "
    "AND c.embedding IS NOT NULL AND c.chunk_id = ANY(s.child_chunk_ids)) d) best ON true "
    "WHERE s.file_uuid = $2 AND s.chunk_type = 'cut') scenes "
    "WHERE similarity IS NOT NULL "
    "ORDER BY CASE WHEN similarity = 'NaN'::float8 THEN NULL ELSE similarity END DESC NULLS LAST, id "
    "LIMIT $3 OFFSET $4";

// The sentences each scene names in child_chunk_ids, as child rows. Rule 1 may leave a
// sentence's text NULL; its frame and time columns are read as 0 when unset so that one odd
// row does not sink the search. {} the chunk table (twice).
inline constexpr const char* kSentenceChildrenOfParents =
    "SELECT id, parent_id, start_frame, end_frame, fps, start_time, end_time, raw_text FROM ("
    "SELECT c.id, s.id AS parent_id, COALESCE(c.start_frame, 0) AS start_frame, "
    "COALESCE(c.end_frame, 0) AS end_frame, COALESCE(c.fps, 0) AS fps, "
    "COALESCE(c.start_time, 0) AS start_time, COALESCE(c.end_time, 0) AS end_time, "
    "COALESCE(c.text_content, '') AS raw_text, "
    "ROW_NUMBER() OVER (PARTITION BY s.id ORDER BY COALESCE(c.start_time, 0), c.id) AS rn "
    "FROM {} s JOIN {} c ON c.file_uuid = s.file_uuid AND c.chunk_type = 'sentence' "
    "AND c.chunk_id = ANY(s.child_chunk_ids) "
    "WHERE s.id = ANY($1::int4[]) AND s.chunk_type = 'cut') ranked "
    "WHERE rn <= $2 ORDER BY parent_id, start_time, id";

}  // namespace quorvane::core::db::scene_statements
