// Videos and the video cache.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/text/case.hpp"

namespace quorvane::core::db {

std::string_view as_str(VideoStatus status) noexcept {
    switch (status) {
        case VideoStatus::pending: return "pending";
        case VideoStatus::processing: return "processing";
        case VideoStatus::completed: return "completed";
        case VideoStatus::failed: return "failed";
    }
    return "pending";
}

std::optional<VideoStatus> video_status_from_db_str(std::string_view text) noexcept {
    if (text == "pending") return VideoStatus::pending;
    if (text == "processing") return VideoStatus::processing;
    if (text == "completed") return VideoStatus::completed;
    if (text == "failed") return VideoStatus::failed;
    return std::nullopt;
}

namespace {

// The columns of a full video read, shared by the lookup, the search and the registration's
// RETURNING clause. The cut summary columns come last.
constexpr const char* kVideoColumns =
    "id, file_uuid, file_path, file_name, file_type, duration, width, height, fps, probe_json, "
    "fs_video, fs_json, psql_chunk, pobject_chunk, mobject_chunk, pvector_chunk, qvector_chunk, "
    "status, processing_status, birth_registration, user_id, job_id, "
    "created_at::text AS created_at, registration_time::text AS registration_time, "
    "total_frames, parent_uuid, "
    "cut_done, cut_count, cut_max_duration, scene_done, audio_tracks";

VideoRecord video_from_row(const pqxx::row& r) {
    VideoRecord v;
    v.id = row::int32(r, "id");
    v.file_uuid = row::text(r, "file_uuid");
    v.file_path = row::text(r, "file_path");
    v.file_name = row::text(r, "file_name");
    v.file_type = row::opt_text(r, "file_type");
    v.duration = row::float64(r, "duration");
    v.width = row::opt_int32(r, "width").value_or(0);
    v.height = row::opt_int32(r, "height").value_or(0);
    v.fps = row::opt_float64(r, "fps").value_or(0.0);
    v.probe_json = row::opt_json(r, "probe_json");
    auto flag = [&](const char* column) { return row::opt_boolean(r, column).value_or(false); };
    v.storage_status.fs_video = flag("fs_video");
    v.storage_status.fs_json = flag("fs_json");
    v.storage_status.psql_chunk = flag("psql_chunk");
    v.storage_status.pobject_chunk = flag("pobject_chunk");
    v.storage_status.mobject_chunk = flag("mobject_chunk");
    v.storage_status.pvector_chunk = flag("pvector_chunk");
    v.storage_status.qvector_chunk = flag("qvector_chunk");
    v.status = video_status_from_db_str(row::text(r, "status")).value_or(VideoStatus::pending);
    v.processing_status = row::opt_json(r, "processing_status");
    v.birth_registration = row::opt_json(r, "birth_registration");
    v.user_id = row::opt_int64(r, "user_id");
    v.job_id = row::opt_int32(r, "job_id");
    v.created_at = row::text(r, "created_at");
    v.registration_time = row::opt_text(r, "registration_time");
    v.total_frames = row::opt_int64(r, "total_frames").value_or(0);
    v.parent_uuid = row::opt_text(r, "parent_uuid");
    v.cut_done = flag("cut_done");
    v.cut_count = row::opt_int32(r, "cut_count").value_or(0);
    v.cut_max_duration = row::opt_float64(r, "cut_max_duration").value_or(0.0);
    v.scene_done = flag("scene_done");
    v.audio_tracks = row::opt_json(r, "audio_tracks");
    return v;
}

FileRecord file_from_row(const pqxx::row& r) {
    FileRecord f;
    f.file_uuid = row::text(r, "file_uuid");
    f.file_path = row::text(r, "file_path");
    f.file_name = row::text(r, "file_name");
    f.status = row::opt_text(r, "status");
    f.probe_json = row::opt_json(r, "probe_json");
    f.created_at = row::opt_timestamp(r, "created_at");
    return f;
}

// PostgreSQL refuses a notification payload of 8000 bytes or more. A file UUID that long names
// no row anyone could have looked up by a video UUID, so there is nothing to announce for it.
constexpr std::size_t kMaxNoticePayload = 7999;
constexpr std::size_t kMaxChannelName = 63;
constexpr const char* kChannelPrefix = "quorvane_videos_";
constexpr const char* kNotifyVideoChanged = "SELECT pg_notify($1, $2)";

// Queues the change notice of `file_uuid` in `tx`; PostgreSQL delivers it when `tx` commits.
void announce_video_change(pqxx::transaction_base& tx, const std::string& channel, std::string_view file_uuid) {
    if (file_uuid.size() > kMaxNoticePayload) return;
    exec(tx, kNotifyVideoChanged, Params().add(channel).add(file_uuid));
}

}  // namespace

std::string video_change_channel(std::string_view schema) {
    std::string channel = std::string(kChannelPrefix) + std::string(schema);
    if (channel.size() <= kMaxChannelName) return channel;
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : schema) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return fmt::format("{}{:016x}", kChannelPrefix, hash);
}

std::string PostgresDb::video_change_channel() const { return db::video_change_channel(schema()); }

// ---- register_video ----

namespace {
// {0} the videos table, {1} the full column list. The registration instant is the caller's
// when it has one, so the time that went into the file UUID is the one stored and a later
// registration of the file derives the same UUID; it is written on insert only.
constexpr const char* kRegisterVideo =
    "INSERT INTO {0} (file_uuid, file_path, file_name, file_type, duration, width, height, fps, "
    "probe_json, fs_video, status, user_id, job_id, registration_time, total_frames) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, TRUE, $10, $11, $12, "
    "COALESCE($13::timestamptz, NOW()), $14) "
    "ON CONFLICT (file_uuid) DO UPDATE SET "
    "file_path = EXCLUDED.file_path, file_name = EXCLUDED.file_name, "
    "file_type = EXCLUDED.file_type, duration = EXCLUDED.duration, width = EXCLUDED.width, "
    "height = EXCLUDED.height, fps = EXCLUDED.fps, probe_json = EXCLUDED.probe_json, "
    "total_frames = EXCLUDED.total_frames, "
    "fs_video = TRUE, status = COALESCE(EXCLUDED.status, {0}.status), "
    "user_id = COALESCE(EXCLUDED.user_id, {0}.user_id), "
    "job_id = COALESCE(EXCLUDED.job_id, {0}.job_id), updated_at = CURRENT_TIMESTAMP "
    "RETURNING id::bigint, {1}";
}  // namespace

std::int64_t PostgresDb::register_video(const VideoRecord& record) const {
    return translate_db_errors([&] {
        Params params;
        params.add(record.file_uuid)
            .add(record.file_path)
            .add(record.file_name)
            .add(record.file_type)
            .add(record.duration)
            .add(record.width)
            .add(record.height)
            .add(record.fps)
            .add_json(record.probe_json)
            .add(as_str(record.status))
            .add(record.user_id)
            .add(record.job_id)
            .add(record.registration_time)
            .add(record.total_frames);
        const auto generation = cache_generation();
        pqxx::result result;
        {
            // The upsert may move the row to another file: readers that keep its path hear of it
            // exactly when the new one becomes visible.
            Transaction tx(pool());
            result = exec(*tx, fmt::format(kRegisterVideo, table("videos"), kVideoColumns), params);
            announce_video_change(*tx, video_change_channel(), record.file_uuid);
            tx.commit();
        }
        const auto& r = result.at(0);
        const std::int64_t id = r[0].as<std::int64_t>();
        // Cache the row as stored (its id, its kept registration time and ids), never the
        // caller's copy; when another write raced this one, evict instead.
        auto stored = video_from_row(r);
        {
            std::unique_lock lock(cache_mutex_);
            if (generation == cache_generation_) {
                cache_.insert_or_assign(stored.file_uuid, std::move(stored));
            } else {
                cache_.erase(record.file_uuid);
            }
            ++cache_generation_;
        }
        return id;
    });
}

// ---- get_video_by_uuid ----

namespace {
constexpr const char* kSelectVideoByUuid = "SELECT {1} FROM {0} WHERE file_uuid = $1";
}  // namespace

std::optional<VideoRecord> PostgresDb::get_video_by_uuid(std::string_view file_uuid) const {
    if (auto cached = cached_video(file_uuid)) return cached;
    return translate_db_errors([&]() -> std::optional<VideoRecord> {
        const auto generation = cache_generation();
        auto result = exec(pool(), fmt::format(kSelectVideoByUuid, table("videos"), kVideoColumns),
                           Params().add(file_uuid));
        if (result.empty()) return std::nullopt;
        auto record = video_from_row(result[0]);
        cache_loaded_video(record, generation);
        return record;
    });
}

// ---- update_video_status ----

namespace {
constexpr const char* kUpdateVideoStatus =
    "UPDATE {} SET status = $1, updated_at = CURRENT_TIMESTAMP WHERE file_uuid = $2";
}  // namespace

void PostgresDb::update_video_status(std::string_view file_uuid, VideoStatus status) const {
    exec(pool(), fmt::format(kUpdateVideoStatus, table("videos")),
         Params().add(as_str(status)).add(file_uuid));
    // Evicted rather than patched: two status writes (or a status write and a registration)
    // racing on one video could otherwise leave the cache holding the one that lost.
    evict_cached_video(file_uuid);
}

void PostgresDb::evict_video(std::string_view file_uuid) const { evict_cached_video(file_uuid); }

// ---- update_storage_status ----

namespace {
// {0} the videos table, {1} the column, always one of StorageStatus::kFieldNames.
constexpr const char* kUpdateStorageFlag =
    "UPDATE {0} SET {1} = $1, updated_at = CURRENT_TIMESTAMP WHERE file_uuid = $2";
}  // namespace

void PostgresDb::update_storage_status(std::string_view file_uuid, std::string_view field,
                                       bool value) const {
    const auto& names = StorageStatus::kFieldNames;
    auto it = std::find(names.begin(), names.end(), field);
    if (it == names.end()) throw Error(fmt::format("Invalid storage field: {}", field));
    exec(pool(), fmt::format(kUpdateStorageFlag, table("videos"), *it),
         Params().add(value).add(file_uuid));
    evict_cached_video(file_uuid);
}

// ---- delete_video ----

namespace {
// The row is taken before anything is deleted: a writer holding it (core/db/video_guard.hpp)
// finishes first, and one that comes later waits for the commit and then finds no row. The jobs
// are cancelled before that, in the order the completion check takes a job and then its video,
// so the two never wait for each other.
constexpr const char* kLockVideo = "SELECT id FROM {} WHERE file_uuid = $1 FOR UPDATE";
// {0} monitor_jobs, {1} videos. The worker folds a job's UUID to lower case, so the jobs of
// either form go, unless the lower-case form still names a video of its own.
constexpr const char* kCancelJobs =
    "UPDATE {0} SET status = 'cancelled', last_error = 'Video unregistered', "
    "updated_at = CURRENT_TIMESTAMP "
    "WHERE status IN ('pending', 'running') AND (uuid = $1 OR lower(uuid) = lower($1)) "
    "AND NOT EXISTS (SELECT 1 FROM {1} WHERE file_uuid = lower($1) AND file_uuid <> $1)";
// {0} identity_bindings. A trace binding names its video; removed after the video's faces, so
// one that a bind of those faces committed meanwhile goes too.
constexpr const char* kDeleteTraceBindings =
    "DELETE FROM {0} WHERE identity_type = 'trace' AND file_uuid = $1";
// {0} identity_bindings, {1} face_detections. A trace binding written before bindings named their
// video is the video's when the video's faces of that trace are bound to its identity, and no
// other video's faces are; read from the faces, so removed before them.
constexpr const char* kDeleteUnnamedTraceBindings =
    "DELETE FROM {0} ib WHERE ib.identity_type = 'trace' AND ib.file_uuid IS NULL "
    "AND EXISTS (SELECT 1 FROM {1} fd WHERE fd.file_uuid = $1 AND fd.identity_id = ib.identity_id "
    "AND fd.trace_id::text = ib.identity_value) "
    "AND NOT EXISTS (SELECT 1 FROM {1} fd WHERE fd.file_uuid <> $1 AND fd.identity_id = ib.identity_id "
    "AND fd.trace_id::text = ib.identity_value)";
// {0} child_chunks, {1} chunk.
constexpr const char* kDeleteChildChunks =
    "DELETE FROM {0} WHERE parent_id IN (SELECT id FROM {1} WHERE file_uuid = $1)";
constexpr const char* kDeleteChunkVectors = "DELETE FROM {} WHERE uuid = $1";
constexpr const char* kDeleteByFileUuid = "DELETE FROM {} WHERE file_uuid = $1";
// Workbench pre-chunks and frames name the video by its row id.
constexpr const char* kDeleteByFileId = "DELETE FROM {} WHERE file_id = ANY($1::int4[])";
constexpr const char* kTablesKeyedByFileUuid[] = {"chunk", "processor_results", "pre_chunks", "face_detections",
                                                  "cut", "job_follow_ups", "videos"};
constexpr const char* kStillRegistered = "SELECT 1 FROM {} WHERE file_uuid = $1 OR file_uuid = lower($1)";
}  // namespace

VideoDeletion PostgresDb::delete_video(std::string_view file_uuid) const {
    spdlog::info("[PostgresDb] Deleting video: {}", file_uuid);
    VideoDeletion done;
    {
        const std::string videos = table("videos");
        const Params uuid = Params().add(file_uuid);
        Transaction tx(pool());
        done.jobs_cancelled = static_cast<std::int64_t>(
            exec(*tx, fmt::format(kCancelJobs, table("monitor_jobs"), videos), uuid).affected_rows());
        std::vector<std::int32_t> ids;
        for (const auto& r : exec(*tx, fmt::format(kLockVideo, videos), uuid)) ids.push_back(row::int32(r, "id"));
        done.row_deleted = !ids.empty();
        exec(*tx, fmt::format(kDeleteUnnamedTraceBindings, table("identity_bindings"), table("face_detections")),
             uuid);
        exec(*tx, fmt::format(kDeleteChildChunks, table("child_chunks"), table("chunk")), uuid);
        exec(*tx, fmt::format(kDeleteChunkVectors, table("chunk_vectors")), uuid);
        if (!ids.empty()) {
            for (const char* bare : {"pre_chunks", "frames"}) {
                exec(*tx, fmt::format(kDeleteByFileId, table(bare)), Params().add_array(ids));
            }
        }
        for (const char* bare : kTablesKeyedByFileUuid) {
            exec(*tx, fmt::format(kDeleteByFileUuid, table(bare)), uuid);
        }
        exec(*tx, fmt::format(kDeleteTraceBindings, table("identity_bindings")), uuid);
        done.unregistered = exec(*tx, fmt::format(kStillRegistered, videos), uuid).empty();
        announce_video_change(*tx, video_change_channel(), file_uuid);
        tx.commit();
    }
    evict_cached_video(file_uuid);
    spdlog::info("[PostgresDb] Video deleted: {}", file_uuid);
    return done;
}

// ---- search_videos / list_videos ----

namespace {
constexpr const char* kStatusCompleted = "AND status = 'completed'";
constexpr const char* kStatusNotCompleted = "AND status IN ('pending', 'processing', 'failed')";
constexpr const char* kTextMatch =
    "AND (LOWER(file_name) LIKE $1 OR LOWER(file_path) LIKE $1 OR LOWER(probe_json::text) LIKE $1)";
constexpr const char* kFilter = "WHERE 1=1 {} {}";
constexpr const char* kCountVideos = "SELECT COUNT(*) FROM {} {}";
// {0} columns, {1} table, {2} filter.
constexpr const char* kPageVideos = "SELECT {0} FROM {1} {2} ORDER BY id DESC LIMIT $1 OFFSET $2";
constexpr const char* kPageVideosMatching =
    "SELECT {0} FROM {1} {2} ORDER BY id DESC LIMIT $2 OFFSET $3";
}  // namespace

VideoPage PostgresDb::search_videos(const std::optional<std::string>& search,
                                    std::optional<bool> completed, std::int32_t limit,
                                    std::int64_t offset) const {
    return translate_db_errors([&] {
        const char* status_fragment = !completed ? "" : (*completed ? kStatusCompleted : kStatusNotCompleted);
        const std::string filter =
            fmt::format(kFilter, status_fragment, search ? kTextMatch : "");
        const std::string videos = table("videos");

        Params count_params;
        Params page_params;
        if (search) {
            // Unicode lower case, as the pattern is matched against LOWER(...) columns.
            const std::string pattern = "%" + core::text::unicode_lower(*search) + "%";
            count_params.add(pattern);
            page_params.add(pattern);
        }
        page_params.add(limit).add(offset);

        VideoPage page;
        page.total = exec(pool(), fmt::format(kCountVideos, videos, filter), count_params)
                         .at(0)[0]
                         .as<std::int64_t>();
        auto rows = exec(pool(),
                         search ? fmt::format(kPageVideosMatching, kVideoColumns, videos, filter)
                                : fmt::format(kPageVideos, kVideoColumns, videos, filter),
                         page_params);
        page.videos.reserve(rows.size());
        for (const auto& r : rows) page.videos.push_back(video_from_row(r));
        return page;
    });
}

VideoPage PostgresDb::list_videos(std::int32_t limit, std::int64_t offset) const {
    return search_videos(std::nullopt, std::nullopt, limit, offset);
}

// ---- file listing ----

namespace {
// Named bare: found through the connection's search path.
constexpr const char* kListFiles =
    "SELECT file_uuid, file_path, file_name, status, probe_json, created_at FROM videos "
    "ORDER BY created_at DESC LIMIT $1 OFFSET $2";
constexpr const char* kSelectFileByUuid =
    "SELECT file_uuid, file_path, file_name, status, probe_json, created_at FROM videos "
    "WHERE file_uuid = $1";
}  // namespace

std::vector<FileRecord> PostgresDb::list_files(std::int32_t limit, std::int64_t offset) const {
    return translate_db_errors([&] {
        auto rows = exec(pool(), kListFiles, Params().add(limit).add(offset));
        std::vector<FileRecord> out;
        out.reserve(rows.size());
        for (const auto& r : rows) out.push_back(file_from_row(r));
        return out;
    });
}

std::optional<FileRecord> PostgresDb::get_file_by_uuid(std::string_view file_uuid) const {
    return translate_db_errors([&]() -> std::optional<FileRecord> {
        auto rows = exec(pool(), kSelectFileByUuid, Params().add(file_uuid));
        if (rows.empty()) return std::nullopt;
        return file_from_row(rows[0]);
    });
}

}  // namespace quorvane::core::db
