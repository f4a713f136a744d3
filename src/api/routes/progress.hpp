#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/records.hpp"

// The progress endpoint, GET /api/v1/progress/:uuid: how far the analysis of one video has
// got, read from the status hashes the job worker side keeps in Redis, the video's row, the
// worker's health hash and a sample of this server process's own load. It writes nothing.
// Thread-safe: every request opens its own store and Redis connection and shares nothing.
namespace quorvane::api::routes::progress {

// The processors the reply lists, in this order, whatever the job runs.
inline const std::vector<std::string> kProgressProcessors = {"asr", "cut", "asrx", "yolo",
                                                             "ocr", "face", "pose"};

// `current` / `total` in whole percent: with `total` above 0, current / total * 100 in double
// precision truncated toward zero and saturated to the u32 range (no clamp at 100; NaN gives
// 0); with `total` 0, 100 when `status` is "completed" and 0 otherwise.
std::uint32_t processor_progress(std::uint32_t current, std::uint32_t total, std::string_view status) noexcept;

// The share of the seven listed processors that are completed, in whole percent (truncated):
// 0, 14, 28, 42, 57, 71, 85 or 100.
std::uint32_t overall_progress(std::size_t completed) noexcept;

// One processor's record from the fields of its status hash, each nullopt when missing:
// status "pending" by default; current and total as u32, frames_processed, chunks_produced
// and retry_count as i32, 0 when missing or not such a number; message empty when missing.
struct ProcessorFields {
    std::optional<std::string> status, current, total, message, frames_processed, chunks_produced,
        retry_count;
};
server::ProcessorProgressInfo processor_info(const std::string& name, const ProcessorFields& fields);

// The worker's health from the ten fields of the health hash, in SystemHealthInfo's member
// order (nullopt: missing). nullopt when `cpu_idle_pct` is missing or any required member is
// missing or not a number of its type; gpu_available is true only for "true"; a GPU figure
// that is missing or not a number (the worker writes "" when it has none) is null by itself.
using HealthFields = std::vector<std::optional<std::string>>;
std::optional<server::SystemHealthInfo> system_health(const HealthFields& fields);
// The field names of the health hash, in that order.
extern const std::vector<std::string> kHealthFields;

// The sample of this process and the GPU; an unknown value is absent.
struct SystemStats {
    std::optional<double> cpu_percent;
    std::optional<double> gpu_percent;
    std::optional<double> memory_percent;
    std::optional<std::uint64_t> rss_kb;  // resident size as ps prints it (units of 1024 bytes)
};

// How get_system_stats reads each command's standard output (white space trimmed or split):
// `ps -o %cpu=` output as a double; `ps -o %mem=,rss=` output as a double and then a u64 word
// (each absent when missing or not a number); `nvidia-smi` output as one double (several
// lines, one per GPU, do not read). Pure.
std::optional<double> parse_cpu_output(std::string_view out) noexcept;
void parse_memory_output(std::string_view out, SystemStats& stats) noexcept;
std::optional<double> parse_gpu_output(std::string_view out) noexcept;

// Runs one command to its end and returns its standard output (decoded as UTF-8, invalid
// bytes replaced), or nullopt when it cannot be started. The exit status is not looked at.
using CommandRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

// The time each sampling command may take before it is killed.
inline constexpr std::chrono::seconds kStatsCommandTimeout{10};

// Samples this process with `ps -p <pid> -o %cpu=`, then `ps -p <pid> -o %mem=,rss=`, then
// the GPU with `nvidia-smi --query-gpu=utilization.gpu --format=csv,noheader,nounits`, one
// after another, each through the child helper with kStatsCommandTimeout (a command that
// times out counts as output it printed so far). Blocks the calling thread; never throws.
// `run` replaces the child helper (tests).
SystemStats get_system_stats(const CommandRunner& run = {});

// The reply for `uuid` (folded to lower case for every key and lookup; the reply echoes it as
// given):
//   1 a Redis client (state.open_request_redis), 2 a store of its own (request_store),
//   3 one Redis connection: any of the three failing throws http::InternalError (500, empty);
//   4 the seven processor hashes "{prefix}worker:job:{uuid}:processor:{name}" (status,
//     current, total, message, frames_processed, chunks_produced, retry_count);
//   5 overall_progress; 6 `user` and `group` of "{prefix}worker:job:{uuid}", each kept when
//     present and not empty; 7 file_name and duration of the video (null when there is none
//     or the lookup fails); 8 get_system_stats; 9 the health hash "{prefix}health"; 10 the
//     video's follow-up tasks (PostgresDb::get_follow_ups; none when the lookup fails).
// Every HGET reads its value as text; a missing key or field or a failed command is "no
// value". Logs nothing.
server::ProgressResponse get_progress(const server::AppState& state, const std::string& uuid,
                              const CommandRunner& run = {});

// GET /api/v1/progress/:uuid.
http::Response get_progress_route(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::progress
