/*
 * Each struct pairs its data members with a static json_record() that returns a descriptor, a list
 * of wire names and member pointers, which serves the generic JSON code for reading and writing.
 * The member list and the descriptor are kept in step by hand: a member without an entry still
 * compiles but is not part of the JSON. Larger replies nest smaller records by value, so the inner
 * ones are declared first. The records only carry values; the code that fills them has to keep
 * related members consistent.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/probe.hpp"

// The request and reply records of the server's own routes, in their wire form: members in
// declaration order, written compactly with every member present (an absent optional and a
// non-finite double as null). Request records are read by http::read_body / read_query with
// the strict reader (undeclared members ignored, optional members absent or null, the array
// form by position). Plain values.
namespace quorvane::api::server {

// Turns the member's identifier into its key on the wire, so renaming a member changes the API. It
// relies on the names `j` and `T`, which each json_record() declares locally, and it is undefined
// at the end of the header so that it does not reach includers.
#define QV_FIELD(T, name) j::field(#name, &T::name)

// ---- requests ----

struct RegisterFileRequest {
    // Not optional, so the freedom to be absent or null that the next two members have does not
    // extend to it.
    std::string file_path;
    std::optional<std::string> pattern;
    std::optional<std::int64_t> user_id;  // accepted, not used
    // The entry order is also the order of the array form, here [file_path, pattern, user_id]. Put
    // a new member at the end of both lists, or the positions that existing clients send will
    // shift.
    static auto json_record() {
        namespace j = core::json;
        using T = RegisterFileRequest;
        return j::record<T>("RegisterFileRequest", QV_FIELD(T, file_path), QV_FIELD(T, pattern),
                            QV_FIELD(T, user_id));
    }
};

// With all three members optional, even {} can be read into this record. Nothing here demands one
// selector or rules out several at once, so that decision lies with the handler.
struct UnregisterRequest {
    std::optional<std::string> uuid;
    std::optional<std::string> file_path;
    std::optional<std::string> pattern;
    static auto json_record() {
        namespace j = core::json;
        using T = UnregisterRequest;
        return j::record<T>("UnregisterRequest", QV_FIELD(T, uuid), QV_FIELD(T, file_path),
                            QV_FIELD(T, pattern));
    }
};

struct ProcessRequest {
    // The optional around the list keeps two cases apart: an absent or null member gives nullopt,
    // while [] gives an empty vector. Test has_value() before looking at the size.
    std::optional<std::vector<std::string>> rules;
    std::optional<std::vector<std::string>> processors;
    static auto json_record() {
        namespace j = core::json;
        using T = ProcessRequest;
        return j::record<T>("ProcessRequest", QV_FIELD(T, rules), QV_FIELD(T, processors));
    }
};

struct CacheToggleRequest {
    // A plain bool, so the record cannot tell an explicit false from the untouched default.
    bool enabled = false;
    static auto json_record() {
        namespace j = core::json;
        using T = CacheToggleRequest;
        return j::record<T>("CacheToggleRequest", QV_FIELD(T, enabled));
    }
};

// Holds the password as the client sent it, so keep this record out of log lines, as with
// LoginSettings.
struct LoginRequest {
    std::string username;
    std::string password;
    static auto json_record() {
        namespace j = core::json;
        using T = LoginRequest;
        return j::record<T>("LoginRequest", QV_FIELD(T, username), QV_FIELD(T, password));
    }
};

// Read from the query string.
struct JobsQuery {
    // Unset stays distinct from 0, which leaves the choice of a default to the handler. The type
    // is unsigned, so a negative page has no representation.
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> page_size;
    std::optional<std::string> status;
    static auto json_record() {
        namespace j = core::json;
        using T = JobsQuery;
        return j::record<T>("JobsQuery", QV_FIELD(T, page), QV_FIELD(T, page_size), QV_FIELD(T, status));
    }
};

// ---- health ----

struct ServiceStatus {
    std::string status;  // "ok" or "error"
    // Null says that there is no figure, whereas 0 would read as a real measurement.
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> error;
    static auto json_record() {
        namespace j = core::json;
        using T = ServiceStatus;
        return j::record<T>("ServiceStatus", QV_FIELD(T, status), QV_FIELD(T, latency_ms), QV_FIELD(T, error));
    }
};

// The member names are the service keys, each holding a nested object, for example
// "postgres":{"status":"ok","latency_ms":3,"error":null}. A further service needs both a member
// and a QV_FIELD entry.
struct ServiceHealth {
    ServiceStatus postgres;
    ServiceStatus redis;
    ServiceStatus qdrant;
    ServiceStatus mongodb;
    static auto json_record() {
        namespace j = core::json;
        using T = ServiceHealth;
        return j::record<T>("ServiceHealth", QV_FIELD(T, postgres), QV_FIELD(T, redis), QV_FIELD(T, qdrant),
                            QV_FIELD(T, mongodb));
    }
};

// The machine's resource figures of the detailed health reply.
struct ResourceStatus {
    // Although the doubles here are not optional, a client must accept null for them, because a
    // non-finite value is written that way.
    double cpu_used_percent = 0.0;
    double cpu_idle_percent = 0.0;
    std::uint64_t memory_available_mb = 0;
    std::uint64_t memory_total_mb = 0;
    // Should the code that fills this divide by a total of 0, 0.0 / 0.0 gives NaN and the client
    // sees null, not a number.
    double memory_used_percent = 0.0;
    // The default state is false with both GPU figures null. Nothing in the record ties the flag
    // to the figures, so set them together.
    bool gpu_available = false;
    std::optional<double> gpu_utilization;
    std::optional<double> gpu_memory_used_pct;
    static auto json_record() {
        namespace j = core::json;
        using T = ResourceStatus;
        return j::record<T>("ResourceStatus", QV_FIELD(T, cpu_used_percent), QV_FIELD(T, cpu_idle_percent),
                            QV_FIELD(T, memory_available_mb), QV_FIELD(T, memory_total_mb),
                            QV_FIELD(T, memory_used_percent), QV_FIELD(T, gpu_available),
                            QV_FIELD(T, gpu_utilization), QV_FIELD(T, gpu_memory_used_pct));
    }
};

// These five members are repeated, not inherited, in DetailedHealthResponse. A change to one has
// to be made in both structs for the two replies to keep a common head.
struct HealthResponse {
    std::string status;  // "ok" or "degraded"
    std::string version;
    std::string build_git_hash;
    std::string build_timestamp;
    // Needs 64 bits: a 32-bit count of milliseconds wraps after about 49.7 days (4294967296 /
    // 86400000).
    std::uint64_t uptime_ms = 0;
    static auto json_record() {
        namespace j = core::json;
        using T = HealthResponse;
        return j::record<T>("HealthResponse", QV_FIELD(T, status), QV_FIELD(T, version),
                            QV_FIELD(T, build_git_hash), QV_FIELD(T, build_timestamp), QV_FIELD(T, uptime_ms));
    }
};

// Begins with the members of HealthResponse in the same order, so a client that reads the short
// reply by key can read this one too; the nested objects come after them.
struct DetailedHealthResponse {
    std::string status;
    std::string version;
    std::string build_git_hash;
    std::string build_timestamp;
    std::uint64_t uptime_ms = 0;
    ServiceHealth services;
    ResourceStatus resources;
    static auto json_record() {
        namespace j = core::json;
        using T = DetailedHealthResponse;
        return j::record<T>("DetailedHealthResponse", QV_FIELD(T, status), QV_FIELD(T, version),
                            QV_FIELD(T, build_git_hash), QV_FIELD(T, build_timestamp), QV_FIELD(T, uptime_ms),
                            QV_FIELD(T, services), QV_FIELD(T, resources));
    }
};

// Has the three members of ServiceStatus with the engine and model names in front. It is a
// separate type, so a change to ServiceStatus does not carry over.
struct InferenceEngineStatus {
    std::string engine;
    std::string model;
    std::string status;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> error;
    static auto json_record() {
        namespace j = core::json;
        using T = InferenceEngineStatus;
        return j::record<T>("InferenceEngineStatus", QV_FIELD(T, engine), QV_FIELD(T, model), QV_FIELD(T, status),
                            QV_FIELD(T, latency_ms), QV_FIELD(T, error));
    }
};

// Each engine is found by its key in this object and also names itself in its `engine` member, so
// an entry taken out of its parent can still be identified.
struct InferenceHealthResponse {
    InferenceEngineStatus ollama;
    InferenceEngineStatus llama_server;
    static auto json_record() {
        namespace j = core::json;
        using T = InferenceHealthResponse;
        return j::record<T>("InferenceHealthResponse", QV_FIELD(T, ollama), QV_FIELD(T, llama_server));
    }
};

// ---- login ----

struct UserInfo {
    // The user object has no member for the password or the key; the key travels only in
    // LoginResponse::api_key.
    std::string username;
    static auto json_record() {
        namespace j = core::json;
        using T = UserInfo;
        return j::record<T>("UserInfo", QV_FIELD(T, username));
    }
};

// One shape serves success and refusal. The default value is a refusal:
// {"success":false,"message":null,"api_key":null,"user":null}. Once api_key is set the record
// holds a secret, so do not log it whole.
struct LoginResponse {
    bool success = false;
    std::optional<std::string> message;
    std::optional<std::string> api_key;
    std::optional<UserInfo> user;
    static auto json_record() {
        namespace j = core::json;
        using T = LoginResponse;
        return j::record<T>("LoginResponse", QV_FIELD(T, success), QV_FIELD(T, message), QV_FIELD(T, api_key),
                            QV_FIELD(T, user));
    }
};

// ---- jobs ----

struct JobInfoResponse {
    std::int32_t id = 0;
    std::string uuid;
    // A job built without further data reads as pending with progress 0 of 0. Code that turns
    // progress into a percentage has to handle the zero total.
    std::string status = "pending";
    std::optional<std::string> current_processor;
    std::int32_t progress_current = 0;
    std::int32_t progress_total = 0;
    std::string created_at;
    // Nullable, unlike created_at, so a job without a start time can be shown as such.
    std::optional<std::string> started_at;
    static auto json_record() {
        namespace j = core::json;
        using T = JobInfoResponse;
        return j::record<T>("JobInfoResponse", QV_FIELD(T, id), QV_FIELD(T, uuid), QV_FIELD(T, status),
                            QV_FIELD(T, current_processor), QV_FIELD(T, progress_current),
                            QV_FIELD(T, progress_total), QV_FIELD(T, created_at), QV_FIELD(T, started_at));
    }
};

struct JobListResponse {
    std::vector<JobInfoResponse> jobs;
    // Stored separately from jobs.size(), and nothing here makes the two agree. It is signed while
    // the page members are unsigned, so convert before comparing them.
    std::int64_t count = 0;
    // The defaults describe page 1 with 20 entries. Both members are unsigned, so an expression
    // such as page - 1 wraps to a huge value when page is 0.
    std::uint64_t page = 1;
    std::uint64_t page_size = 20;
    static auto json_record() {
        namespace j = core::json;
        using T = JobListResponse;
        return j::record<T>("JobListResponse", QV_FIELD(T, jobs), QV_FIELD(T, count), QV_FIELD(T, page),
                            QV_FIELD(T, page_size));
    }
};

// ---- files ----

struct RegisterFileResponse {
    bool success = false;
    std::string file_uuid;
    std::string file_name;
    std::string file_path;
    std::optional<std::string> file_type;
    double duration = 0.0;
    // The media figures are not optional: one that was not filled in reaches the client as 0,
    // which it cannot tell from a measured zero.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    std::uint64_t total_frames = 0;
    std::optional<std::string> registration_time;
    // Kept apart from `success`, so a reply can say that the file was already there without
    // presenting it as a failure.
    bool already_exists = false;
    std::string message;
    static auto json_record() {
        namespace j = core::json;
        using T = RegisterFileResponse;
        return j::record<T>("RegisterFileResponse", QV_FIELD(T, success), QV_FIELD(T, file_uuid),
                            QV_FIELD(T, file_name), QV_FIELD(T, file_path), QV_FIELD(T, file_type),
                            QV_FIELD(T, duration), QV_FIELD(T, width), QV_FIELD(T, height), QV_FIELD(T, fps),
                            QV_FIELD(T, total_frames), QV_FIELD(T, registration_time),
                            QV_FIELD(T, already_exists), QV_FIELD(T, message));
    }
};

// The uuid is a plain string, so a reply without one carries "" and not null.
struct UnregisterResponse {
    bool success = false;
    std::string uuid;
    std::string message;
    static auto json_record() {
        namespace j = core::json;
        using T = UnregisterResponse;
        return j::record<T>("UnregisterResponse", QV_FIELD(T, success), QV_FIELD(T, uuid), QV_FIELD(T, message));
    }
};

struct ScannedFileInfo {
    std::string file_name;
    std::string relative_path;
    std::string file_path;
    std::uint64_t file_size = 0;
    std::string modified_time;
    // A default entry is an unregistered file: false here and null in the three optionals below.
    // The record does not enforce the link, so the code that fills it must set them together.
    bool is_registered = false;
    std::optional<std::string> file_uuid;
    std::optional<std::string> status;
    std::optional<std::string> registration_time;
    static auto json_record() {
        namespace j = core::json;
        using T = ScannedFileInfo;
        return j::record<T>("ScannedFileInfo", QV_FIELD(T, file_name), QV_FIELD(T, relative_path),
                            QV_FIELD(T, file_path), QV_FIELD(T, file_size), QV_FIELD(T, modified_time),
                            QV_FIELD(T, is_registered), QV_FIELD(T, file_uuid), QV_FIELD(T, status),
                            QV_FIELD(T, registration_time));
    }
};

struct ScanFilesResponse {
    std::vector<ScannedFileInfo> files;
    // The three counts are stored values, not computed from `files` when the reply is written.
    // Filtering or extending the list after they are set leaves them stale.
    std::uint64_t total = 0;
    std::uint64_t registered_count = 0;
    std::uint64_t unregistered_count = 0;
    static auto json_record() {
        namespace j = core::json;
        using T = ScanFilesResponse;
        return j::record<T>("ScanFilesResponse", QV_FIELD(T, files), QV_FIELD(T, total),
                            QV_FIELD(T, registered_count), QV_FIELD(T, unregistered_count));
    }
};

// The core types in `format` and `streams` decide the JSON below those two keys, so a change to
// them in the core layer shows up in this reply.
struct ProbeResponse {
    std::string file_uuid;
    std::string file_name;
    double duration = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    // Signed here but unsigned in RegisterFileResponse. A negative count copied across would
    // become huge: -1 turns into 18446744073709551615.
    std::int64_t total_frames = 0;
    bool cached = false;
    core::FormatInfo format;
    std::vector<core::StreamInfo> streams;
    static auto json_record() {
        namespace j = core::json;
        using T = ProbeResponse;
        return j::record<T>("ProbeResponse", QV_FIELD(T, file_uuid), QV_FIELD(T, file_name), QV_FIELD(T, duration),
                            QV_FIELD(T, width), QV_FIELD(T, height), QV_FIELD(T, fps), QV_FIELD(T, total_frames),
                            QV_FIELD(T, cached), QV_FIELD(T, format), QV_FIELD(T, streams));
    }
};

// The resulting state has its own member beside `success`, so switching the cache off can be
// reported as success true with cache_enabled false.
struct CacheToggleResponse {
    bool success = false;
    bool cache_enabled = false;
    std::string message;
    static auto json_record() {
        namespace j = core::json;
        using T = CacheToggleResponse;
        return j::record<T>("CacheToggleResponse", QV_FIELD(T, success), QV_FIELD(T, cache_enabled),
                            QV_FIELD(T, message));
    }
};

// ---- progress ----

struct SystemHealthInfo {
    // The keys differ from those of ResourceStatus (cpu_idle_pct against cpu_idle_percent, for
    // instance), so using one struct in place of the other would break clients.
    double cpu_idle_pct = 0.0;
    std::uint64_t memory_available_mb = 0;
    std::uint64_t memory_total_mb = 0;
    double memory_used_pct = 0.0;
    bool gpu_available = false;
    std::optional<double> gpu_utilization_pct;
    std::optional<double> gpu_memory_used_pct;
    // The three counters are unsigned. Computing free slots as limit minus running wraps when more
    // are running than the limit allows: 2 - 3 gives 4294967295.
    std::uint32_t dynamic_concurrency = 0;
    std::uint32_t config_concurrency = 0;
    std::uint32_t running_processors = 0;
    static auto json_record() {
        namespace j = core::json;
        using T = SystemHealthInfo;
        return j::record<T>("SystemHealthInfo", QV_FIELD(T, cpu_idle_pct), QV_FIELD(T, memory_available_mb),
                            QV_FIELD(T, memory_total_mb), QV_FIELD(T, memory_used_pct), QV_FIELD(T, gpu_available),
                            QV_FIELD(T, gpu_utilization_pct), QV_FIELD(T, gpu_memory_used_pct),
                            QV_FIELD(T, dynamic_concurrency), QV_FIELD(T, config_concurrency),
                            QV_FIELD(T, running_processors));
    }
};

// `progress` is stored next to `current` and `total` and not derived from them on writing, so
// update all three together. A total of 0 is the default and cannot serve as a divisor.
struct ProcessorProgressInfo {
    std::string name;
    std::string status;
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    std::uint32_t progress = 0;
    std::string message;
    std::int32_t frames_processed = 0;
    std::int32_t chunks_produced = 0;
    std::int32_t retry_count = 0;
    static auto json_record() {
        namespace j = core::json;
        using T = ProcessorProgressInfo;
        return j::record<T>("ProcessorProgressInfo", QV_FIELD(T, name), QV_FIELD(T, status), QV_FIELD(T, current),
                            QV_FIELD(T, total), QV_FIELD(T, progress), QV_FIELD(T, message),
                            QV_FIELD(T, frames_processed), QV_FIELD(T, chunks_produced), QV_FIELD(T, retry_count));
    }
};

// One follow-up task of the video (see PostgresDb::FollowUpState).
struct FollowUpProgressInfo {
    std::string task;
    std::string status;
    std::int32_t attempts = 0;
    // Null when no error text is stored, which is not the same as an empty message.
    std::optional<std::string> error;
    static auto json_record() {
        namespace j = core::json;
        using T = FollowUpProgressInfo;
        return j::record<T>("FollowUpProgressInfo", QV_FIELD(T, task), QV_FIELD(T, status), QV_FIELD(T, attempts),
                            QV_FIELD(T, error));
    }
};

struct ProgressResponse {
    std::string file_uuid;
    std::optional<std::string> user;
    std::optional<std::string> group;
    std::optional<std::string> file_name;
    // Null covers two cases that the client cannot tell apart: no value, and a value that is not
    // finite.
    std::optional<double> duration;
    std::uint32_t overall_progress = 0;
    std::optional<double> cpu_percent;
    std::optional<double> gpu_percent;
    std::optional<double> memory_percent;
    std::optional<std::uint64_t> memory_mb;  // resident size in kilobytes, as ps reports it
    // Optional as a whole, so missing system data appears as one null and not as an object full of
    // zeros that would look measured.
    std::optional<SystemHealthInfo> system;
    // A plain vector, so a video without processor entries gives an empty list and not null.
    std::vector<ProcessorProgressInfo> processors;
    // The follow-up work on the video after its job; a failure stays listed here.
    std::vector<FollowUpProgressInfo> follow_ups;
    static auto json_record() {
        namespace j = core::json;
        using T = ProgressResponse;
        return j::record<T>("ProgressResponse", QV_FIELD(T, file_uuid), QV_FIELD(T, user), QV_FIELD(T, group),
                            QV_FIELD(T, file_name), QV_FIELD(T, duration), QV_FIELD(T, overall_progress),
                            QV_FIELD(T, cpu_percent), QV_FIELD(T, gpu_percent), QV_FIELD(T, memory_percent),
                            QV_FIELD(T, memory_mb), QV_FIELD(T, system), QV_FIELD(T, processors),
                            QV_FIELD(T, follow_ups));
    }
};

// ---- statistics ----

struct IngestStatsResponse {
    // Signed 64 bits hold the result of a PostgreSQL count(), a bigint, without narrowing.
    std::int64_t total_videos = 0;
    std::int64_t total_chunks = 0;
    // Independent figures: the record does not promise that the chunk counts by kind add up to
    // total_chunks.
    std::int64_t sentence_chunks = 0;
    std::int64_t cut_chunks = 0;
    std::int64_t time_chunks = 0;
    std::int64_t searchable_chunks = 0;
    std::int64_t chunks_with_visual = 0;
    std::int64_t chunks_with_summary = 0;
    std::int64_t pending_videos = 0;
    static auto json_record() {
        namespace j = core::json;
        using T = IngestStatsResponse;
        return j::record<T>("IngestStatsResponse", QV_FIELD(T, total_videos), QV_FIELD(T, total_chunks),
                            QV_FIELD(T, sentence_chunks), QV_FIELD(T, cut_chunks), QV_FIELD(T, time_chunks),
                            QV_FIELD(T, searchable_chunks), QV_FIELD(T, chunks_with_visual),
                            QV_FIELD(T, chunks_with_summary), QV_FIELD(T, pending_videos));
    }
};

struct RegisteredVideo {
    std::string uuid;
    std::string file_name;
    std::string status;
    static auto json_record() {
        namespace j = core::json;
        using T = RegisteredVideo;
        return j::record<T>("RegisteredVideo", QV_FIELD(T, uuid), QV_FIELD(T, file_name), QV_FIELD(T, status));
    }
};

struct SftpgoStatusResponse {
    std::string username;
    std::string home_dir;
    // Set on its own and not taken from registered_videos.size(), so the two numbers may differ.
    std::int64_t files_count = 0;
    std::vector<RegisteredVideo> registered_videos;
    std::optional<std::string> last_login;
    static auto json_record() {
        namespace j = core::json;
        using T = SftpgoStatusResponse;
        return j::record<T>("SftpgoStatusResponse", QV_FIELD(T, username), QV_FIELD(T, home_dir),
                            QV_FIELD(T, files_count), QV_FIELD(T, registered_videos), QV_FIELD(T, last_login));
    }
};

#undef QV_FIELD

}  // namespace quorvane::api::server
