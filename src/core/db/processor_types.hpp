#pragma once

#include <optional>
#include <string_view>
#include <vector>

// The kinds of analysis module runs and the job statuses the store keeps as text. All plain
// copyable values; every function is pure and safe from any thread.
namespace quorvane::core::db {

// Declared in this order; the position is the kind's identity (std::hash<ProcessorType> hashes
// it, so the kind can key an unordered map).
enum class ProcessorType { asr, cut, yolo, ocr, face, pose, asrx, visual_chunk, scene, story };

// "asr", "cut", "yolo", "ocr", "face", "pose", "asrx", "visual_chunk", "scene", "story": the
// module name used in result file names, Redis keys and the processor columns.
std::string_view as_str(ProcessorType type) noexcept;
// The kind whose text equals `text` byte for byte; nullopt for anything else (other case,
// blanks, "visual-chunk", the empty text).
std::optional<ProcessorType> processor_type_from_db_str(std::string_view text) noexcept;
// The ten kinds in the default processing order: cut, scene, asr, asrx, yolo, ocr, face, pose,
// visual_chunk, story. Every kind stands after its prerequisites.
std::vector<ProcessorType> all_processor_types();
// The kinds that must complete before `type` may run, in order: asrx: asr; visual_chunk: yolo;
// scene: cut; story: asr, asrx, cut, yolo, face; none for the others.
std::vector<ProcessorType> dependencies(ProcessorType type);

// State of one processing job of one video (`monitor_jobs.status`).
enum class MonitorJobStatus { pending, running, completed, failed, cancelled };
std::string_view as_str(MonitorJobStatus status) noexcept;
// Exactly one of the five texts; nullopt otherwise ("skipped" included).
std::optional<MonitorJobStatus> monitor_job_status_from_db_str(std::string_view text) noexcept;

// State of one processor run within a job (`processor_results.status`).
enum class ProcessorJobStatus { pending, running, completed, failed, skipped };
std::string_view as_str(ProcessorJobStatus status) noexcept;
// Exactly one of the five texts; nullopt otherwise ("cancelled" included).
std::optional<ProcessorJobStatus> processor_job_status_from_db_str(std::string_view text) noexcept;

}  // namespace quorvane::core::db
