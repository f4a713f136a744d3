#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/api_key_types.hpp"
#include "core/db/database.hpp"
#include "core/db/frame_types.hpp"
#include "core/db/identity_types.hpp"
#include "core/db/monitor_job_types.hpp"
#include "core/db/processing_status.hpp"
#include "core/db/pre_chunk_types.hpp"
#include "core/db/resource_types.hpp"
#include "core/db/scene_types.hpp"
#include "core/db/table_name.hpp"
#include "core/db/video_types.hpp"

namespace quorvane::core::chunk {
struct Chunk;
}  // namespace quorvane::core::chunk

namespace quorvane::core::db {

class ConnectionPool;  // core/db/pool.hpp
class Transaction;     // core/db/pool.hpp

// The notification channel of a schema's video changes: "quorvane_videos_" and the schema, or,
// where that would pass PostgreSQL's 63-byte limit on names, the schema's 64-bit FNV-1a hash in
// hexadecimal instead of the schema. The same on every process for one schema.
std::string video_change_channel(std::string_view schema);

// The PostgreSQL store: one connection pool prepared for a schema, and one in-memory cache of
// video records. Safe for concurrent use from any number of threads; shared by std::shared_ptr
// and never copied. Every operation blocks the calling thread for its statements, borrows a
// pooled connection per statement (or one for a whole transaction), and throws on failure:
// PoolTimeoutError when no connection frees up within the acquire time-out, DatabaseError
// with the client's message for everything the database or the client reports, and
// quorvane::Error with a message of its own where an operation says so.
//
// Every operation that inserts rows for a video writes them only while the video's `videos` row
// exists, holding that row for the insert's transaction (core/db/video_guard.hpp); for a video
// that is not registered it writes nothing and throws VideoNotRegisteredError.
//
// Operations live in one .cpp file per topic (postgres_db_<topic>.cpp); statements name their
// tables through table(), so the store's schema qualifies them.
class PostgresDb : public std::enable_shared_from_this<PostgresDb> {
    struct Passkey {};

public:
    // ---- construction and the pool (postgres_db.cpp) ----

    // The usual way to obtain a store: open(DATABASE_URL setting).
    static std::shared_ptr<PostgresDb> init();

    // Opens a store on `url` for the DATABASE_SCHEMA setting (read once per process), with
    // DB_MAX_CONNECTIONS and DB_ACQUIRE_TIMEOUT read afresh. Logs the pool and schema
    // configuration, opens the first connection (its search path set to the schema, then
    // public) and creates the schema namespace when it is not "public" and is missing. Throws
    // DatabaseError on any connection or statement failure; no store is made then.
    static std::shared_ptr<PostgresDb> open(const std::string& url);

    // As open(url) with an explicit schema instead of the setting (tests run several schemas in
    // one process). Throws quorvane::Error when `schema` is not a plain SQL identifier.
    static std::shared_ptr<PostgresDb> open(const std::string& url, const std::string& schema);

    // A store on an already open pool, with a new, empty video cache. Runs no statement and
    // cannot fail. Two stores on one pool never share a cache.
    static std::shared_ptr<PostgresDb> from_pool(std::shared_ptr<ConnectionPool> pool);

    PostgresDb(Passkey, std::shared_ptr<ConnectionPool> pool);
    PostgresDb(const PostgresDb&) = delete;
    PostgresDb& operator=(const PostgresDb&) = delete;
    ~PostgresDb();

    // The store's pool, lent to modules that run statements of their own (see core/db/pool.hpp
    // and core/db/sql.hpp). The reference lasts as long as the store; shared_pool() gives a
    // handle that keeps the pool alive on its own.
    ConnectionPool& pool() const noexcept { return *pool_; }
    const std::shared_ptr<ConnectionPool>& shared_pool() const noexcept { return pool_; }

    // The schema of the pool, and `bare` qualified with it ("videos" or "dev.videos").
    const std::string& schema() const noexcept;
    std::string table(std::string_view bare) const;

    // ---- videos and the video cache (postgres_db_videos.cpp) ----
    //
    // The cache maps a file UUID to its VideoRecord. It is filled by get_video_by_uuid and
    // register_video, and every write of a video through this store (registration, status,
    // storage flags, processing status, deletion) updates or evicts the entry, so the cache
    // never serves a record older than this store's own writes. Changes made by other stores or
    // by statements run directly on the pool are not seen by a cached entry.

    // Inserts or updates the `videos` row of `record.file_uuid` (fs_video set, total_frames
    // written, user and job ids kept when the record has none) and caches the row as stored.
    // registration_time is written on first registration only: the record's instant (any text
    // PostgreSQL reads as a timestamptz, such as RFC 3339) or, when it has none, the database's
    // current time; a text that is no time stamp throws DatabaseError. In the same transaction
    // the UUID is announced on video_change_channel(). Returns the row's id.
    std::int64_t register_video(const VideoRecord& record) const;

    // The video of `file_uuid` from the cache, else from the table (then cached); nullopt when
    // there is no row (nothing is cached then).
    std::optional<VideoRecord> get_video_by_uuid(std::string_view file_uuid) const;

    // Sets the status (and updated_at); evicts the cached record.
    void update_video_status(std::string_view file_uuid, VideoStatus status) const;

    // Sets one storage flag, named exactly as in StorageStatus::kFieldNames; any other name
    // throws quorvane::Error "Invalid storage field: {name}" before any statement. Evicts the
    // cached record.
    void update_storage_status(std::string_view file_uuid, std::string_view field, bool value) const;

    // Unregisters the video in one transaction: marks its pending and running jobs cancelled
    // ("Video unregistered" as their last error), takes its row FOR UPDATE (so writers holding
    // it, see core/db/video_guard.hpp, finish first, and later ones write nothing), deletes its
    // trace bindings (those whose identity the video's faces of that trace are bound to, and no
    // other video's), the child rows of its chunks, and every row that names it: chunk vectors,
    // chunks, processor results, pre-chunks, frames, face detections, cuts, follow-up records and
    // the video row; it announces the UUID on video_change_channel(). Then evicts the cached
    // record. The job rows stay, as the record of what was cancelled. A UUID without rows
    // succeeds. Throws the database error, with nothing deleted.
    VideoDeletion delete_video(std::string_view file_uuid) const;

    // Drops the cached record of the video, for a caller whose own transaction on this store's
    // pool changed its row: call it after the commit, so no reader can cache the old row again.
    void evict_video(std::string_view file_uuid) const;

    // The notification channel on which registration and deletion announce, at their commit,
    // the file UUID of a video row they changed or removed (video_change_channel of the schema).
    // Processes that keep facts of a video row LISTEN on it to drop them.
    std::string video_change_channel() const;

    // Videos whose name, path or probe JSON contains `search` (case-insensitive; % and _ keep
    // their LIKE meaning), filtered on completion (true: completed; false: pending, processing,
    // failed), newest id first, with the number of all matching rows. Nothing is cached.
    VideoPage search_videos(const std::optional<std::string>& search,
                            std::optional<bool> completed, std::int32_t limit,
                            std::int64_t offset) const;
    VideoPage list_videos(std::int32_t limit, std::int64_t offset) const;

    // Light listing rows, newest created_at first; and one of them by UUID. No cache.
    std::vector<FileRecord> list_files(std::int32_t limit, std::int64_t offset) const;
    std::optional<FileRecord> get_file_by_uuid(std::string_view file_uuid) const;

    // ---- frames and chunk vectors (postgres_db_frames.cpp) ----

    // Upserts on (file_id, frame_number): the four results and frame_path take the new values
    // (none clears), timestamp and fps stay as first written.
    void store_frame(const Frame& frame) const;
    // Frames of the video with start <= timestamp <= end, ascending frame number.
    std::vector<Frame> get_frames_by_time_range(std::int64_t file_id, double start, double end) const;
    // Upserts the embedding of a sentence chunk as a JSON array (non-finite components null).
    void store_vector(std::string_view chunk_id, const std::vector<float>& embedding,
                      std::string_view file_uuid) const;
    std::int64_t get_vector_count(std::string_view file_uuid) const;
    // Sets vector_id on that video's chunk only; no match is no error.
    void update_vector_id(std::string_view chunk_id, std::string_view vector_id,
                          std::string_view file_uuid) const;

    // ---- chunks (postgres_db_chunks.cpp) ----

    // Upserts on (file_uuid, chunk_id); an existing row keeps its file_id and chunk_type.
    void store_chunk(const chunk::Chunk& chunk) const;
    // The same upsert inside the caller's transaction (on this store's pool); neither commits
    // nor rolls back. After a failure the caller must let the transaction roll back.
    void store_chunk_in_tx(const chunk::Chunk& chunk, Transaction& tx) const;
    // The upserts of store_chunk for several chunks of the video `file_uuid`, in a few
    // statements instead of one each: the rows end as the chunks stored one by one in this order
    // would leave them (of two chunks with one id, the later one's values). Outside a
    // transaction each statement stands alone. Throws VideoNotRegisteredError when the video is
    // not registered (nothing written by that statement), or the database error.
    void store_chunks(const std::string& file_uuid, const std::vector<chunk::Chunk>& chunks) const;
    void store_chunks_in_tx(const std::string& file_uuid, const std::vector<chunk::Chunk>& chunks,
                            Transaction& tx) const;
    // The video's chunks in insertion order.
    std::vector<chunk::Chunk> get_chunks_by_uuid(std::string_view file_uuid) const;
    // Chunks of `file_id` lying wholly inside [start, end] seconds, ascending start time.
    std::vector<chunk::Chunk> get_chunks_by_time_range(std::int64_t file_id, double start,
                                                       double end) const;
    std::optional<chunk::Chunk> get_chunk_by_chunk_id_and_uuid(std::string_view chunk_id,
                                                               std::string_view file_uuid) const;
    // (sentence chunks, time-based chunks) of the video.
    std::pair<std::int64_t, std::int64_t> get_chunk_count(std::string_view file_uuid) const;

    // ---- pre-chunks (postgres_db_pre_chunks.cpp) ----
    //
    // Each batch is one transaction: all of its rows or none. There is no conflict clause, so
    // storing a result twice stores its rows twice.
    void store_asr_pre_chunks_batch(std::string_view file_uuid,
                                    const std::vector<SegmentPreChunk>& items) const;
    void store_cut_pre_chunks_batch(std::string_view file_uuid,
                                    const std::vector<SegmentPreChunk>& items) const;
    void store_scene_pre_chunks_batch(std::string_view file_uuid,
                                      const std::vector<SegmentPreChunk>& items) const;
    void store_raw_pre_chunks_batch(std::string_view file_uuid, std::string_view processor_type,
                                    std::vector<FramePreChunk> items) const;
    // Replaces the video's pre-chunks of `processor_type`: deletes every earlier row of that
    // video and processor type, then inserts `items` in order, in one transaction (all or
    // nothing), so a re-run never leaves two copies of a result.
    void replace_pre_chunks_batch(std::string_view file_uuid, std::string_view processor_type,
                                  const std::vector<PreChunkRow>& items) const;
    // Upserts on (file_id, source_type, start_frame, end_frame); returns the row id both when
    // it inserts and when it updates (which also writes file_uuid, so rows stored without one
    // get it). Times are frames over fps, at 30 fps when fps is not a positive finite number.
    std::int32_t store_pre_chunk(const PreChunk& pre_chunk) const;

    // ---- scene vector search and child chunks (postgres_db_scenes.cpp) ----

    // The video's cut chunks with an embedding, most similar (cosine) to `embedding` first.
    // Throws DatabaseError when the length differs from the stored vectors'.
    std::vector<SemanticSearchResult> search_parent_chunks_semantic(
        std::string_view file_uuid, const std::vector<float>& embedding, std::int64_t limit) const;
    // For each parent id, its `limit_per_parent` earliest child rows; by parent id, start time.
    std::vector<ChildChunkResult> get_children_for_parents(const std::vector<std::int32_t>& parent_ids,
                                                           std::int64_t limit_per_parent) const;

    // The two reads above over what the pipeline itself writes (sentence vectors, child_chunk_ids):
    //
    // The video's cut chunks ranked by cosine similarity to `embedding`, highest first, then by
    // id; `offset` scenes skipped, at most `limit` returned. A scene's similarity is that of its
    // own embedding when set, else the best of its embedded sentence chunks (those its
    // child_chunk_ids name); scenes with neither are left out. A similarity that is NaN (a zero
    // vector) ranks after every other. Throws DatabaseError when a length differs from the
    // stored vectors'.
    std::vector<SemanticSearchResult> search_scenes_by_sentences(std::string_view file_uuid,
                                                                 const std::vector<float>& embedding,
                                                                 std::int64_t limit, std::int64_t offset) const;
    // For each parent (a cut chunk's id), the sentence chunks its child_chunk_ids name as child
    // rows: `id` the sentence's row id, `raw_text` its text_content ("" when NULL), unset frames,
    // fps and times as 0, `speaker_ids` empty; its `limit_per_parent` earliest by start time, by
    // parent id, start time.
    std::vector<ChildChunkResult> get_sentence_children_for_parents(const std::vector<std::int32_t>& parent_ids,
                                                                    std::int64_t limit_per_parent) const;

    // ---- identity reads (postgres_db_identities.cpp) ----
    //
    // `identity_uuid` is a UUID in text form; text that is not one throws DatabaseError.
    std::vector<IdentityFileRecord> get_identity_files(std::string_view identity_uuid,
                                                       std::int32_t limit, std::int64_t offset) const;
    std::vector<FileIdentityRecord> get_file_identities(std::string_view file_uuid,
                                                        std::int32_t limit, std::int64_t offset) const;
    std::vector<IdentityChunkRecord> get_identity_chunks(std::string_view identity_uuid,
                                                         std::int32_t limit, std::int64_t offset) const;
    std::optional<IdentityDetailRecord> get_identity_by_uuid(std::string_view identity_uuid) const;

    // ---- monitor jobs (postgres_db_jobs.cpp) ----
    //
    // The processing queue. Job lists come with their timestamps as the server's text.

    // Inserts a pending job for the video (its videos.id when it has a row) and returns it.
    // Throws DatabaseError when the insert returns no row.
    MonitorJob create_monitor_job(const std::string& uuid,
                                  const std::optional<std::string>& video_path) const;
    // The same insert inside the caller's transaction (on this store's pool); neither commits
    // nor rolls back. After a failure the caller must let the transaction roll back.
    MonitorJob create_monitor_job_in_tx(const std::string& uuid,
                                        const std::optional<std::string>& video_path,
                                        Transaction& tx) const;
    // Up to `limit` pending jobs, oldest created_at first.
    std::vector<MonitorJob> get_pending_jobs(std::int32_t limit) const;
    // Up to `limit` running jobs, oldest created_at first.
    std::vector<MonitorJob> get_all_running_jobs(std::int32_t limit) const;
    // Up to `limit` running jobs without a pending or running processor result, oldest
    // updated_at first, passing over rows locked elsewhere at that moment.
    std::vector<MonitorJob> get_running_jobs_with_all_processors_done(std::int32_t limit) const;
    // Unknown ids change nothing and are no error.
    void update_job_status(std::int32_t job_id, MonitorJobStatus status) const;
    // Replaces both name lists whole (an empty list stores an empty array).
    void update_job_processors_arrays(std::int32_t job_id,
                                      const std::vector<std::string>& completed,
                                      const std::vector<std::string>& failed) const;

    // How one follow-up task of a video stands (a row of job_follow_ups).
    struct FollowUpState {
        std::int32_t job_id = 0;
        std::string task;
        // "waiting", "running", "completed", "failed" (for good) or "retrying" (failed, to be
        // run again).
        std::string status;
        std::int32_t attempts = 0;
        std::optional<std::string> error;  // the message of its last failure
    };
    // The video's follow-up tasks, each as its newest job left it, in the order they start in.
    std::vector<FollowUpState> get_follow_ups(const std::string& file_uuid) const;

    // ---- processor results (postgres_db_results.cpp) ----

    // The row of (job, kind), created pending when missing; an existing row is left as it is.
    // Returns its id.
    std::int32_t create_processor_result(std::int32_t job_id, ProcessorType processor,
                                         const std::string& file_uuid) const;
    // Sets the status, error and result (absent ones cleared); stamps started_at on the first
    // running update and completed_at on every completed, failed or skipped one.
    void update_processor_result(std::int32_t result_id, ProcessorJobStatus status,
                                 const std::optional<std::string>& error_message,
                                 const std::optional<nlohmann::json>& result) const;
    // The same, with the counts; a completed, failed or skipped status also records
    // duration_secs since started_at (or created_at when the run never started).
    void update_processor_result_with_stats(std::int32_t result_id, ProcessorJobStatus status,
                                            const std::optional<std::string>& error_message,
                                            const std::optional<nlohmann::json>& result,
                                            std::int32_t chunks_produced,
                                            std::int32_t frames_processed) const;
    // Sets every running row of every job to `status` with `message` and a completed_at;
    // returns how many rows changed.
    std::uint64_t reset_stale_processor_results(ProcessorJobStatus status,
                                                const std::string& message) const;
    // The job's rows in creation order, times as "YYYY-MM-DD HH:MM:SS[.mmm|.uuuuuu] UTC".
    std::vector<ProcessorResult> get_processor_results_by_job(std::int32_t job_id) const;
    // For each processor text, the row of the video's newest job that has one (whatever its
    // status), sorted by processor text; the video is found through its jobs' uuid. Times are
    // the server's text.
    std::vector<ProcessorResult> get_latest_processor_results_by_file_uuid(
        const std::string& uuid) const;

    // ---- processing status document (postgres_db_processing_status.cpp) ----
    //
    // The JSON document in videos.processing_status. The two whole-document writes replace the
    // members they own (phase, active_processors, total_frames, progress and the four counts)
    // and keep every other member, such as the agents' "agents" entry. Each write evicts the
    // cached record of the video. A UUID without a row changes nothing and is no error.

    // Writes the PROCESSING document: the processors upper-cased in order, and a "pending"
    // progress entry (current 0, percentage 0) for each.
    void init_processing_status(const std::string& file_uuid,
                                const std::vector<std::string>& processors,
                                std::uint64_t total_frames) const;
    // The same document with `entries` then set as update_processors_progress sets them, in
    // the one write.
    void init_processing_status(const std::string& file_uuid,
                                const std::vector<std::string>& processors,
                                std::uint64_t total_frames,
                                const std::vector<ProcessorProgress>& entries) const;
    // The same write inside the caller's transaction; it does not touch the cache, so the
    // caller calls evict_video once the transaction has committed.
    void init_processing_status_in_tx(const std::string& file_uuid,
                                      const std::vector<std::string>& processors,
                                      std::uint64_t total_frames, Transaction& tx) const;
    // Sets progress.<PROCESSOR> to {current_frame, total_frames, percentage, status}, creating
    // the document and its "progress" member when missing; other members stay.
    void update_processor_progress(const std::string& file_uuid, const std::string& processor,
                                   std::uint64_t current_frame, std::uint64_t total_frames,
                                   const std::string& status) const;
    // Sets several entries in one write, with the outcome of update_processor_progress called
    // for each in turn (a later entry of the same processor wins). No entry writes nothing.
    void update_processors_progress(const std::string& file_uuid,
                                    const std::vector<ProcessorProgress>& entries) const;
    // Counts the video's chunks (and their frames) and pre-chunks (and their distinct
    // coordinate indexes), then writes the COMPLETED document.
    void update_processing_status_completed(const std::string& file_uuid,
                                            std::uint64_t total_frames) const;

    // What settle_job did.
    struct JobSettlement {
        bool settled = false;        // false: the job was already settled or is unknown; nothing written
        // True when no other job of the video is pending or running: the video took its final
        // status. False: the video stays 'processing' until its last open job settles.
        bool video_settled = false;
        VideoStatus video_status = VideoStatus::processing;  // what the video's row now says
    };
    // Settles a job in one transaction: the job's status (and settled_at), then the video's.
    // While another job of the video is pending or running the video is 'processing'. The job
    // that settles last gives the video the status of all the jobs that were open together
    // (jobs settled while another of the round was open, transitively): 'failed' when any of
    // them failed, else 'completed', and, when that is 'completed', the COMPLETED
    // processing-status document (total frames from the video row, 0 when it has none). Two
    // settles of one video's jobs are serialised on a lock of the video. All or nothing; evicts
    // the cached record after commit. Only a pending or running job is settled.
    [[nodiscard]] JobSettlement settle_job(std::int32_t job_id, const std::string& file_uuid,
                                           MonitorJobStatus job_status) const;

    // ---- compute resource registry (postgres_db_resources.cpp) ----

    // Inserts or replaces the resource (absent JSON values stored as NULL) with a fresh
    // heartbeat; created_at stays as first written.
    void register_resource(const std::string& resource_id, const std::string& resource_type,
                           const std::string& category,
                           const std::optional<nlohmann::json>& capabilities,
                           const std::optional<nlohmann::json>& config,
                           const std::optional<nlohmann::json>& metadata,
                           const std::string& status) const;
    // Sets the status and a fresh heartbeat; an unknown id changes nothing and is no error.
    void heartbeat_resource(const std::string& resource_id, const std::string& status) const;
    // Every resource, latest heartbeat first (never-heartbeaten rows first of all).
    std::vector<ResourceRecord> list_resources() const;

    // ---- API key rows (postgres_db_api_keys.cpp) ----
    //
    // Keys are matched by key_id, looked up by key_hash; the key itself is never stored. The
    // updates succeed without a matching row; revocation and rotation say whether one changed.

    // Inserts the key (status, counters and times from the table's defaults); returns its id.
    std::int32_t create_api_key(const CreateApiKeyConfig& config) const;
    // The row of `key_hash` (whatever its status), or nullopt.
    std::optional<ApiKeyRecord> get_api_key_by_hash(const std::string& key_hash) const;
    // The row of `key_id` (whatever its status), or nullopt.
    std::optional<ApiKeyRecord> get_api_key_by_key_id(const std::string& key_id) const;
    // Stamps last use, counts one more use, and records the client address when one is given.
    void update_api_key_usage(const std::string& key_id,
                              const std::optional<std::string>& client_ip) const;
    // Every key, newest first.
    std::vector<ApiKeyRecord> list_api_keys() const;
    // Sets the status to "revoked"; true when a row had `key_id`.
    bool revoke_api_key(const std::string& key_id) const;
    // Marks the key for rotation; its status stays. True when a row had `key_id`.
    bool require_api_key_rotation(const std::string& key_id, const std::string& reason,
                                  UtcTimestamp grace_period_end) const;
    // Five counts, one statement each; stops at the first failing one.
    ApiKeyStats get_api_key_stats() const;

    // ---- integration token rows (postgres_db_tokens.cpp) ----
    //
    // Local records of n8n keys (keyed by label) and Gitea tokens (keyed by user and token
    // name); neither key is enforced unique, so a lookup returns the first matching row and a
    // deletion removes every matching row.

    std::int32_t create_n8n_api_key(const std::string& n8n_key_id, const std::string& label,
                                    const std::string& api_key_last_eight,
                                    const std::optional<std::string>& quorvane_api_key_id,
                                    const std::optional<UtcTimestamp>& expires_at) const;
    std::optional<N8nApiKeyRecord> get_n8n_api_key_by_label(const std::string& label) const;
    void delete_n8n_api_key(const std::string& label) const;
    std::int32_t create_gitea_token(std::int64_t gitea_token_id, const std::string& gitea_user,
                                    const std::string& token_name,
                                    const std::string& token_last_eight,
                                    const nlohmann::json& scopes,
                                    const std::optional<std::string>& api_key_id) const;
    std::optional<GiteaTokenRecord> get_gitea_token_by_name(const std::string& gitea_user,
                                                            const std::string& token_name) const;
    void delete_gitea_token(const std::string& gitea_user, const std::string& token_name) const;

    // ---- further topics: add a section here and a postgres_db_<topic>.cpp ----

private:
    // Video cache access for the operations of every topic. Writers call these only after
    // their statement or transaction succeeded.
    std::optional<VideoRecord> cached_video(std::string_view file_uuid) const;
    // The cache's write generation; get_video_by_uuid caches a loaded row only when no write
    // happened since it read the generation, so a lookup racing a write cannot reinsert an
    // older record.
    std::uint64_t cache_generation() const;
    void cache_loaded_video(const VideoRecord& record, std::uint64_t generation) const;
    void cache_written_video(const VideoRecord& record) const;  // replaces any entry
    void evict_cached_video(std::string_view file_uuid) const;

    // Writes a whole processing status document (JSON text), keeping members owned by others.
    void write_processing_status_document(const std::string& file_uuid,
                                          const std::string& document) const;

    std::shared_ptr<ConnectionPool> pool_;

    mutable std::shared_mutex cache_mutex_;
    mutable std::unordered_map<std::string, VideoRecord> cache_;
    mutable std::uint64_t cache_generation_ = 0;
};

}  // namespace quorvane::core::db
