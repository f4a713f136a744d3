#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/processor_types.hpp"

// The records in which the store hands out processing jobs (`monitor_jobs`) and processor runs
// (`processor_results`).
namespace quorvane::core::db {

// One processing job of one video. Plain value; copied whole by each holder.
struct MonitorJob {
    std::int32_t id = 0;
    std::string uuid;  // the video's file UUID
    std::optional<std::string> video_path;
    MonitorJobStatus status = MonitorJobStatus::pending;
    std::optional<std::string> current_processor;
    std::int32_t progress_total = 0;
    std::int32_t progress_current = 0;
    std::int32_t error_count = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> started_at;  // the server's text of the timestamp
    std::optional<std::string> updated_at;
    std::string created_at;
    std::vector<std::string> processors;  // empty: the default order
    std::vector<std::string> completed_processors;
    std::vector<std::string> failed_processors;
    std::optional<std::int64_t> video_id;
};

// One processor run within a job. Plain value.
struct ProcessorResult {
    std::int32_t id = 0;
    std::int32_t job_id = 0;
    ProcessorType processor = ProcessorType::asr;        // an unknown stored text reads as asr
    ProcessorJobStatus status = ProcessorJobStatus::pending;  // unknown reads as pending
    // Times as text; the form depends on the reader (see the PostgresDb functions).
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;
    std::optional<nlohmann::json> result;  // never filled by the readers
    std::string created_at;
    std::string updated_at;  // empty when NULL
    std::optional<double> duration_secs;
    std::int32_t chunks_produced = 0;
    std::int32_t frames_processed = 0;
    std::int64_t output_size_bytes = 0;
    std::int32_t retry_count = 0;  // restarts of the processor within its job
};

}  // namespace quorvane::core::db
