// One processor run: the module of its kind, the stores of its result, the output record.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/video_guard.hpp"
#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/face.hpp"
#include "core/processor/ocr.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/scene_classification.hpp"
#include "core/processor/visual_chunk.hpp"
#include "core/processor/yolo.hpp"
#include "core/storage/uuid.hpp"
#include "verification/verifier.hpp"
#include "worker/processor.hpp"

namespace quorvane::worker {

namespace db = core::db;
namespace fs = std::filesystem;
namespace pr = core::processor;
using db::ProcessorType;

namespace {

std::int32_t count32(std::size_t n) { return static_cast<std::int32_t>(n); }

// Runs one store of the module's result; a failure fails the run (a completed run whose rows
// are missing would hide the loss from every later step). A video no longer registered ends
// the run with that error unchanged.
template <typename Store>
void store_or_fail(const char* what, const std::string& file_uuid, Store&& store) {
    const std::string context = fmt::format("Failed to store {} chunks for {}", what, file_uuid);
    try {
        store();
    } catch (const Error& e) {
        if (db::is_video_not_registered(e)) throw;
        spdlog::error("{}: {}", context, e.what());
        e.rethrow_with_context(context);
    } catch (const std::exception& e) {
        spdlog::error("{}: {}", context, e.what());
        throw Error(e.what()).with_context(context);
    }
}

template <typename Store>
void vectors_logged(const char* what, Store&& store) {
    try {
        store();
    } catch (const std::exception& e) {
        spdlog::error("Failed to store {} embeddings to Qdrant: {}", what, e.what());
    }
}

db::QdrantDb make_qdrant(const RunContext& context) {
    return context.qdrant ? context.qdrant() : db::QdrantDb();
}

std::optional<std::string> read_whole(const fs::path& path) {
    try {
        return pr::read_module_output(path.string(), "read");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The module record of a result file the verifier passed (a retry reuses it), read by the
// adapter's rules.
template <typename Record>
Record read_result(const fs::path& path, const char* what) {
    const std::string text = pr::read_module_output(path.string(), fmt::format("Failed to read {} output", what));
    return pr::parse_module_output<Record>(text, fmt::format("Failed to parse {} output", what));
}

}  // namespace

std::chrono::seconds script_time_limit(double video_duration_secs) {
    static const std::uint64_t fixed =
        core::config::parse::seconds(core::config::read_env("QUORVANE_SCRIPT_TIMEOUT_SECS"), 0);
    if (fixed > 0) return std::chrono::seconds(std::min<std::uint64_t>(fixed, INT32_MAX));
    const double scaled = std::isfinite(video_duration_secs) && video_duration_secs > 0 ? video_duration_secs : 0.0;
    return std::chrono::seconds(1800) +
           std::chrono::seconds(static_cast<std::int64_t>(std::min(scaled, 1.0e8)) * 10);
}

ProcessorOutput ProcessorPool::run_processor(const db::PostgresDb& store, const db::MonitorJob& job,
                                             ProcessorType processor, const RunContext& context) {
    if (!job.video_path) throw Error("No video path in job");
    const std::string& video_path = *job.video_path;
    // The UUID names files and reaches the scripts' command lines.
    const std::string uuid = core::storage::normalize_video_uuid(job.uuid);
    const std::string name(db::as_str(processor));
    const fs::path output_dir = context.output_dir.value_or(fs::path(core::config::output_dir()));
    const fs::path output_path = output_dir / fmt::format("{}.{}.json", uuid, name);
    if (output_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output_path.parent_path(), ec);
        if (ec) throw Error(ec.message());
    }

    const auto video = store.get_video_by_uuid(uuid);
    // The low 32 bits of the count, read as signed.
    const std::int32_t total_frames =
        video ? static_cast<std::int32_t>(static_cast<std::uint32_t>(video->total_frames)) : 0;

    const std::chrono::seconds time_limit =
        context.script_timeout.value_or(script_time_limit(video ? video->duration : 0.0));
    pr::AdapterOptions options{.project_root = context.project_root,
                               .kill_switch = context.kill_switch,
                               .env = context.env,
                               .on_start = context.on_start,
                               .time_limit = time_limit};
    const std::string out = output_path.string();
    // A retry after failed stores reads the result file again rather than rerunning the
    // module, as long as the file still passes verification.
    const bool reuse = context.reuse_result && verification::verify_output(processor, uuid, output_dir).passed;
    if (reuse) spdlog::info("Processor {} for {}: reusing the verified result file {}", name, uuid, out);

    auto output_of = [&](auto&& result, std::size_t count) {
        ProcessorOutput o;
        o.result = core::json::to_value(result);
        o.chunks_produced = count32(count);
        o.frames_processed = total_frames;
        o.total_frames = total_frames;
        return o;
    };

    switch (processor) {
        case ProcessorType::asr: {
            auto r = reuse ? read_result<pr::AsrResult>(output_path, "ASR") : pr::process_asr(video_path, out, uuid, options);
            spdlog::info("ASR completed, storing {} segments for {}", r.segments.size(), uuid);
            store_or_fail("ASR", uuid, [&] { store_asr_chunks(store, uuid, r); });
            return output_of(r, r.segments.size());
        }
        case ProcessorType::cut: {
            pr::CutResult r;
            const fs::path cut_json = output_dir / fmt::format("{}.cut.json", uuid);
            std::error_code ec;
            if (fs::exists(cut_json, ec)) {
                std::string text;
                try {
                    text = pr::read_module_output(cut_json.string(), "read");
                } catch (const Error& e) {
                    throw Error(e.cause()).with_context("Failed to read cut.json");
                }
                try {
                    r = core::json::from_string<pr::CutResult>(text);
                } catch (const std::exception& e) {
                    throw Error(e.what()).with_context("Failed to parse cut.json");
                }
            } else {
                r = pr::process_cut(video_path, out, uuid, options);
            }
            spdlog::info("CUT completed, storing {} scenes for {}", r.scenes.size(), uuid);
            store_or_fail("CUT", uuid, [&] { store_cut_chunks(store, uuid, r); });
            return output_of(r, r.scenes.size());
        }
        case ProcessorType::yolo: {
            auto r = reuse ? read_result<pr::YoloPythonResult>(output_path, "YOLO").to_yolo_result()
                           : pr::process_yolo(video_path, out, uuid, options);
            spdlog::info("YOLO completed, storing {} frames for {}", r.frames.size(), uuid);
            store_or_fail("YOLO", uuid, [&] { store_yolo_chunks(store, uuid, r); });
            return output_of(r, r.frames.size());
        }
        case ProcessorType::ocr: {
            auto r = reuse ? read_result<pr::OcrResult>(output_path, "OCR") : pr::process_ocr(video_path, out, uuid, options);
            spdlog::info("OCR completed, storing {} frames for {}", r.frames.size(), uuid);
            store_or_fail("OCR", uuid, [&] { store_ocr_chunks(store, uuid, r); });
            return output_of(r, r.frames.size());
        }
        case ProcessorType::face: {
            auto r = reuse ? read_result<pr::FaceResult>(output_path, "FACE") : pr::process_face(video_path, out, uuid, options);
            spdlog::info("FACE completed, storing {} frames for {}", r.frames.size(), uuid);
            store_or_fail("FACE", uuid, [&] { store_face_chunks(store, uuid, r); });
            vectors_logged("face", [&] { store_face_embeddings_to_qdrant(make_qdrant(context), uuid, r); });
            return output_of(r, r.frames.size());
        }
        case ProcessorType::pose: {
            auto r = reuse ? read_result<pr::PoseResult>(output_path, "POSE") : pr::process_pose(video_path, out, uuid, options);
            spdlog::info("POSE completed, storing {} frames for {}", r.frames.size(), uuid);
            store_or_fail("POSE", uuid, [&] { store_pose_chunks(store, uuid, r); });
            return output_of(r, r.frames.size());
        }
        case ProcessorType::asrx: {
            auto r = reuse ? read_result<pr::AsrxResult>(output_path, "ASRX") : pr::process_asrx(video_path, out, uuid, options);
            spdlog::info("ASRX completed, storing {} segments for {}", r.segments.size(), uuid);
            store_or_fail("ASRX", uuid, [&] { store_asrx_chunks(store, uuid, r); });
            vectors_logged("voice", [&] { store_voice_embeddings_to_qdrant(make_qdrant(context), uuid, r); });
            return output_of(r, r.segments.size());
        }
        case ProcessorType::visual_chunk: {
            auto r = reuse ? read_result<pr::VisualChunkResult>(output_path, "VisualChunk")
                           : pr::process_visual_chunk_advanced(video_path, out, uuid, options);
            spdlog::info("VisualChunk completed, storing {} chunks for {}", r.chunk_count, uuid);
            const std::int32_t file_id =
                static_cast<std::int32_t>(video ? video->id : job.video_id.value_or(0));
            store_or_fail("VisualChunk", uuid, [&] { store_visual_chunk_chunks(store, uuid, file_id, r); });
            return output_of(r, r.chunk_count);
        }
        case ProcessorType::scene: {
            const fs::path scene_json = output_dir / fmt::format("{}.scene.json", uuid);
            const fs::path scene_err = output_dir / fmt::format("{}.scene.err", uuid);
            const fs::path scene_tmp = output_dir / fmt::format("{}.scene.tmp", uuid);
            std::error_code ec;
            pr::SceneClassificationResult r;
            if (fs::exists(scene_err, ec)) {
                spdlog::warn("Scene previously failed for {}, skipping", uuid);
                ProcessorOutput o;
                o.result = nullptr;
                o.total_frames = total_frames;
                return o;
            }
            if (fs::exists(scene_json, ec)) {
                spdlog::info("Scene JSON exists for {}, loading from file", uuid);
                r = pr::load_scene_from_file(scene_json);
            } else if (fs::exists(scene_tmp, ec)) {
                spdlog::warn("Scene tmp exists for {}, waiting for completion", uuid);
                r = pr::SceneClassificationResult::default_result();
            } else {
                r = pr::process_scene_classification(video_path, out, uuid, options);
            }
            spdlog::info("Scene classification completed, storing {} scenes for {}", r.scenes.size(), uuid);
            store_or_fail("Scene", uuid, [&] { store_scene_chunks(store, uuid, r); });
            return output_of(r, r.scenes.size());
        }
        case ProcessorType::story: {
            pr::PythonExecutor executor = pr::make_executor(options);
            try {
                executor.run({.script = "parent_chunk_5w1h.py",
                              .args = {"--file-uuid", uuid, "--max-scenes", "300"},
                              .file_uuid = uuid,
                              .label = "STORY",
                              .timeout = std::chrono::seconds(300),
                              .time_limit = time_limit,
                              .kill_switch = context.kill_switch,
                              .env = context.env,
                              .on_start = context.on_start});
            } catch (const std::exception& e) {
                // The narratives file decides; a failed script is only logged.
                spdlog::warn("[STORY] Narrative script failed for {}: {}", uuid, e.what());
            }
            std::size_t count = 0;
            const fs::path narratives = output_dir / fmt::format("{}.narratives.json", uuid);
            std::error_code ec;
            if (fs::exists(narratives, ec)) {
                const std::string text = read_whole(narratives).value_or("");
                try {
                    count = core::json::from_string<std::vector<std::string>>(text).size();
                } catch (const std::exception&) {
                    count = 0;
                }
                spdlog::info("Story generated {} narratives for {}", count, uuid);
            }
            ProcessorOutput o;
            o.result = nullptr;
            o.chunks_produced = count32(count);
            o.frames_processed = total_frames;
            o.total_frames = total_frames;
            return o;
        }
    }
    throw Error("unknown processor type");
}

}  // namespace quorvane::worker
