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

// Narrows a container size to the 32-bit counters of ProcessorOutput; the cast does no range
// check, so it relies on counts staying below 2^31.
std::int32_t count32(std::size_t n) { return static_cast<std::int32_t>(n); }

// Runs one store of the module's result; a failure fails the run (a completed run whose rows
// are missing would hide the loss from every later step). A video no longer registered ends
// the run with that error unchanged.
template <typename Store>
void store_or_fail(const char* what, const std::string& file_uuid, Store&& store) {
    // Built before the try block so that both handlers log and throw the same text, for example
    // "Failed to store ASR chunks for" followed by the UUID.
    const std::string context = fmt::format("Failed to store {} chunks for {}", what, file_uuid);
    try {
        store();
    } catch (const Error& e) {
        // Must come before the logging and wrapping: a video unregistered during the run has to
        // reach the caller as the very same error, not as an ordinary store failure.
        if (db::is_video_not_registered(e)) throw;
        spdlog::error("{}: {}", context, e.what());
        e.rethrow_with_context(context);
    } catch (const std::exception& e) {
        spdlog::error("{}: {}", context, e.what());
        // An exception from outside the project's Error type keeps only its what() text; it
        // becomes the cause below the context, so callers of run_processor still have just one
        // error type to handle.
        throw Error(e.what()).with_context(context);
    }
}

// Runs a vector store whose failure must not fail the run. The callers build the Qdrant client
// inside the callable, so a client that cannot be created is logged here too and does not escape.
template <typename Store>
void vectors_logged(const char* what, Store&& store) {
    try {
        store();
    } catch (const std::exception& e) {
        spdlog::error("Failed to store {} embeddings to Qdrant: {}", what, e.what());
    }
}

db::QdrantDb make_qdrant(const RunContext& context) {
    // An empty factory is false in a boolean test, which selects the default client. Each call
    // makes a new client, owned by the caller for the length of one vector store.
    return context.qdrant ? context.qdrant() : db::QdrantDb();
}

// Turns every read failure into nullopt instead of an exception. That suits run_story, which only
// wants a count from the file and must not fail over it.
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
    // Reading and parsing carry separate messages, so the final error tells a file that cannot be
    // opened from one whose content is malformed. Either one fails the run before anything is
    // stored.
    const std::string text = pr::read_module_output(path.string(), fmt::format("Failed to read {} output", what));
    return pr::parse_module_output<Record>(text, fmt::format("Failed to parse {} output", what));
}

// What the run of every kind shares: the store, the job and its video, the result file, the
// adapter's options, and whether the result file is read again (RunContext::reuse_result).
struct KindRun {
    // The reference members point at the arguments and locals of run_processor, so a KindRun is
    // valid only during that call. Do not keep one, or capture it in work that outlives the run.
    const db::PostgresDb& store;
    const db::MonitorJob& job;
    const RunContext& context;
    const std::string& video_path;
    // The normalized UUID, which names the result files and keys the stored rows. Use it instead
    // of job.uuid, which is still in the form the job arrived with.
    const std::string& uuid;
    const fs::path& output_dir;
    const fs::path& output_path;
    const std::string& out;
    const std::optional<db::VideoRecord>& video;
    std::int32_t total_frames;
    std::chrono::seconds time_limit;
    const pr::AdapterOptions& options;
    // Not consulted by the cut and scene runs, which decide by the files they find on disk, nor by
    // the story run, which always starts its script.
    bool reuse;

    // Frames processed is set to the video's whole frame count, not to what the module reports: 40
    // stored segments of a 300-frame video give chunks_produced 40, frames_processed 300 and
    // total_frames 300.
    ProcessorOutput output_of(const auto& result, std::size_t count) const {
        ProcessorOutput o;
        o.result = core::json::to_value(result);
        o.chunks_produced = count32(count);
        o.frames_processed = total_frames;
        o.total_frames = total_frames;
        return o;
    }
};

// The run of each kind: its module (or the result file read again), its stores, its output.
ProcessorOutput run_asr(const KindRun& run) {
    // This pattern is shared by most kinds: take the record from the file or the module, store it,
    // then build the output. The stores run in both cases, because a reused file usually means
    // that an earlier attempt to store it failed.
    auto r = run.reuse ? read_result<pr::AsrResult>(run.output_path, "ASR")
                       : pr::process_asr(run.video_path, run.out, run.uuid, run.options);
    spdlog::info("ASR completed, storing {} segments for {}", r.segments.size(), run.uuid);
    store_or_fail("ASR", run.uuid, [&] { ProcessorPool::store_asr_chunks(run.store, run.uuid, r); });
    return run.output_of(r, r.segments.size());
}

// Unlike the kinds that follow run.reuse, an existing cut.json is enough to skip the module, even
// on a first run. To force a new cut detection the file has to be removed first.
ProcessorOutput run_cut(const KindRun& run) {
    pr::CutResult r;
    const fs::path cut_json = run.output_dir / fmt::format("{}.cut.json", run.uuid);
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as absent, and
    // the module is run.
    if (fs::exists(cut_json, ec)) {
        std::string text;
        try {
            text = pr::read_module_output(cut_json.string(), "read");
        } catch (const Error& e) {
            // Only the underlying cause is carried over, so the short "read" label passed above is
            // replaced by a message that names the file.
            throw Error(e.cause()).with_context("Failed to read cut.json");
        }
        try {
            r = core::json::from_string<pr::CutResult>(text);
        } catch (const std::exception& e) {
            throw Error(e.what()).with_context("Failed to parse cut.json");
        }
    } else {
        r = pr::process_cut(run.video_path, run.out, run.uuid, run.options);
    }
    spdlog::info("CUT completed, storing {} scenes for {}", r.scenes.size(), run.uuid);
    store_or_fail("CUT", run.uuid, [&] { ProcessorPool::store_cut_chunks(run.store, run.uuid, r); });
    return run.output_of(r, r.scenes.size());
}

ProcessorOutput run_yolo(const KindRun& run) {
    // The result file holds the script's own record layout, so a reused file needs the conversion
    // to YoloResult; process_yolo already returns the converted form.
    auto r = run.reuse ? read_result<pr::YoloPythonResult>(run.output_path, "YOLO").to_yolo_result()
                       : pr::process_yolo(run.video_path, run.out, run.uuid, run.options);
    spdlog::info("YOLO completed, storing {} frames for {}", r.frames.size(), run.uuid);
    store_or_fail("YOLO", run.uuid, [&] { ProcessorPool::store_yolo_chunks(run.store, run.uuid, r); });
    return run.output_of(r, r.frames.size());
}

ProcessorOutput run_ocr(const KindRun& run) {
    auto r = run.reuse ? read_result<pr::OcrResult>(run.output_path, "OCR")
                       : pr::process_ocr(run.video_path, run.out, run.uuid, run.options);
    spdlog::info("OCR completed, storing {} frames for {}", r.frames.size(), run.uuid);
    store_or_fail("OCR", run.uuid, [&] { ProcessorPool::store_ocr_chunks(run.store, run.uuid, r); });
    return run.output_of(r, r.frames.size());
}

ProcessorOutput run_face(const KindRun& run) {
    auto r = run.reuse ? read_result<pr::FaceResult>(run.output_path, "FACE")
                       : pr::process_face(run.video_path, run.out, run.uuid, run.options);
    spdlog::info("FACE completed, storing {} frames for {}", r.frames.size(), run.uuid);
    store_or_fail("FACE", run.uuid, [&] { ProcessorPool::store_face_chunks(run.store, run.uuid, r); });
    // Reached only once the chunk rows are stored, since store_or_fail throws otherwise. A Qdrant
    // outage leaves the rows in place, and the run still returns its output.
    vectors_logged("face", [&] {
        ProcessorPool::store_face_embeddings_to_qdrant(make_qdrant(run.context), run.uuid, r);
    });
    return run.output_of(r, r.frames.size());
}

ProcessorOutput run_pose(const KindRun& run) {
    auto r = run.reuse ? read_result<pr::PoseResult>(run.output_path, "POSE")
                       : pr::process_pose(run.video_path, run.out, run.uuid, run.options);
    spdlog::info("POSE completed, storing {} frames for {}", r.frames.size(), run.uuid);
    store_or_fail("POSE", run.uuid, [&] { ProcessorPool::store_pose_chunks(run.store, run.uuid, r); });
    return run.output_of(r, r.frames.size());
}

ProcessorOutput run_asrx(const KindRun& run) {
    auto r = run.reuse ? read_result<pr::AsrxResult>(run.output_path, "ASRX")
                       : pr::process_asrx(run.video_path, run.out, run.uuid, run.options);
    spdlog::info("ASRX completed, storing {} segments for {}", r.segments.size(), run.uuid);
    store_or_fail("ASRX", run.uuid, [&] { ProcessorPool::store_asrx_chunks(run.store, run.uuid, r); });
    // Voice vectors come from the same record as the rows just stored and, like the face vectors,
    // are best effort: the returned counts do not show whether they were written.
    vectors_logged("voice", [&] {
        ProcessorPool::store_voice_embeddings_to_qdrant(make_qdrant(run.context), run.uuid, r);
    });
    return run.output_of(r, r.segments.size());
}

ProcessorOutput run_visual_chunk(const KindRun& run) {
    auto r = run.reuse ? read_result<pr::VisualChunkResult>(run.output_path, "VisualChunk")
                       : pr::process_visual_chunk_advanced(run.video_path, run.out, run.uuid, run.options);
    spdlog::info("VisualChunk completed, storing {} chunks for {}", r.chunk_count, run.uuid);
    // The row id looked up during this run takes precedence over the one the job carries, which
    // may be missing; 0 is the last resort when neither is known.
    const std::int32_t file_id =
        static_cast<std::int32_t>(run.video ? run.video->id : run.job.video_id.value_or(0));
    store_or_fail("VisualChunk", run.uuid, [&] {
        ProcessorPool::store_visual_chunk_chunks(run.store, run.uuid, file_id, r);
    });
    return run.output_of(r, r.chunk_count);
}

// Files left beside the result steer this run, and their order matters: the .err marker is tested
// first and wins even when a scene.json exists, then the finished JSON, then the .tmp file, and
// only with none of them is the module started.
ProcessorOutput run_scene(const KindRun& run) {
    const fs::path scene_json = run.output_dir / fmt::format("{}.scene.json", run.uuid);
    const fs::path scene_err = run.output_dir / fmt::format("{}.scene.err", run.uuid);
    const fs::path scene_tmp = run.output_dir / fmt::format("{}.scene.tmp", run.uuid);
    std::error_code ec;
    pr::SceneClassificationResult r;
    if (fs::exists(scene_err, ec)) {
        spdlog::warn("Scene previously failed for {}, skipping", run.uuid);
        // A skipped run returns before any store call, so scene rows from an earlier run stay as
        // they are. The output has a null result and zero for chunks and processed frames; only
        // total_frames is filled in.
        ProcessorOutput o;
        o.result = nullptr;
        o.total_frames = run.total_frames;
        return o;
    }
    if (fs::exists(scene_json, ec)) {
        spdlog::info("Scene JSON exists for {}, loading from file", run.uuid);
        r = pr::load_scene_from_file(scene_json);
    } else if (fs::exists(scene_tmp, ec)) {
        spdlog::warn("Scene tmp exists for {}, waiting for completion", run.uuid);
        r = pr::SceneClassificationResult::default_result();
    } else {
        r = pr::process_scene_classification(run.video_path, run.out, run.uuid, run.options);
    }
    spdlog::info("Scene classification completed, storing {} scenes for {}", r.scenes.size(), run.uuid);
    store_or_fail("Scene", run.uuid, [&] { ProcessorPool::store_scene_chunks(run.store, run.uuid, r); });
    return run.output_of(r, r.scenes.size());
}

// Runs the narrative script and then counts what is in the narratives file. Nothing is stored from
// here, and no script or parse failure leaves this function as an exception derived from
// std::exception.
ProcessorOutput run_story(const KindRun& run) {
    pr::PythonExecutor executor = pr::make_executor(run.options);
    try {
        // The script's own limit is 300 seconds and time_limit is the bound over it, so the
        // shorter one holds: the default bound is at least 1800 seconds and changes nothing, while
        // a configured 120 would cut the script off at 120.
        executor.run({.script = "parent_chunk_5w1h.py",
                      .args = {"--file-uuid", run.uuid, "--max-scenes", "300"},
                      .file_uuid = run.uuid,
                      .label = "STORY",
                      .timeout = std::chrono::seconds(300),
                      .time_limit = run.time_limit,
                      .kill_switch = run.context.kill_switch,
                      .env = run.context.env,
                      .on_start = run.context.on_start});
    } catch (const std::exception& e) {
        // The narratives file decides; a failed script is only logged.
        spdlog::warn("[STORY] Narrative script failed for {}: {}", run.uuid, e.what());
    }
    std::size_t count = 0;
    const fs::path narratives = run.output_dir / fmt::format("{}.narratives.json", run.uuid);
    std::error_code ec;
    if (fs::exists(narratives, ec)) {
        const std::string text = read_whole(narratives).value_or("");
        try {
            // The file is expected to be a JSON array of strings, of which only the length is
            // used: an array of three narratives gives chunks_produced 3.
            count = core::json::from_string<std::vector<std::string>>(text).size();
        } catch (const std::exception&) {
            // Unreadable or malformed content counts as no narratives, so the run still ends with
            // an output.
            count = 0;
        }
        spdlog::info("Story generated {} narratives for {}", count, run.uuid);
    }
    ProcessorOutput o;
    o.result = nullptr;
    o.chunks_produced = count32(count);
    o.frames_processed = run.total_frames;
    o.total_frames = run.total_frames;
    return o;
}

}  // namespace

std::chrono::seconds script_time_limit(double video_duration_secs) {
    // The static is initialized once, safely across threads, so a later change of the variable has
    // no effect until the process restarts. The fallback 0 doubles as "not set" and leads to the
    // duration-based limit below.
    static const std::uint64_t fixed =
        core::config::parse::seconds(core::config::read_env("QUORVANE_SCRIPT_TIMEOUT_SECS"), 0);
    // The clamp to INT32_MAX keeps a huge configured value within the range of the seconds type.
    if (fixed > 0) return std::chrono::seconds(std::min<std::uint64_t>(fixed, INT32_MAX));
    // NaN, infinity, zero and negative durations all become 0, which leaves the plain 30 minutes.
    const double scaled = std::isfinite(video_duration_secs) && video_duration_secs > 0 ? video_duration_secs : 0.0;
    // The duration is cut to whole seconds before it is multiplied: 90.7 seconds gives 90 * 10 +
    // 1800 = 2700. Capping it at 1.0e8 first keeps the conversion to an integer defined and the
    // result near 1.0e9 at most.
    return std::chrono::seconds(1800) +
           std::chrono::seconds(static_cast<std::int64_t>(std::min(scaled, 1.0e8)) * 10);
}

ProcessorOutput ProcessorPool::run_processor(const db::PostgresDb& store, const db::MonitorJob& job,
                                             ProcessorType processor, const RunContext& context) {
    // Checked before the directory is created or the database is queried, so a job without a path
    // leaves no trace.
    if (!job.video_path) throw Error("No video path in job");
    const std::string& video_path = *job.video_path;
    // The UUID names files and reaches the scripts' command lines.
    const std::string uuid = core::storage::normalize_video_uuid(job.uuid);
    const std::string name(db::as_str(processor));
    const fs::path output_dir = context.output_dir.value_or(fs::path(core::config::output_dir()));
    const fs::path output_path = output_dir / fmt::format("{}.{}.json", uuid, name);
    if (output_path.has_parent_path()) {
        std::error_code ec;
        // A directory that already exists is not an error here. Creating it now lets a bad output
        // location fail the run before a long script is started.
        fs::create_directories(output_path.parent_path(), ec);
        if (ec) throw Error(ec.message());
    }

    // A missing row does not stop the run at this point: the frame count falls back to 0 and the
    // time limit to that of a zero-length video. The stores are what refuse an unregistered video.
    const auto video = store.get_video_by_uuid(uuid);
    // The low 32 bits of the count, read as signed.
    const std::int32_t total_frames =
        video ? static_cast<std::int32_t>(static_cast<std::uint32_t>(video->total_frames)) : 0;

    const std::chrono::seconds time_limit =
        context.script_timeout.value_or(script_time_limit(video ? video->duration : 0.0));
    // The same kill switch, environment and start callback go to whichever module runs, so a run
    // can be stopped and its script's pid recorded without the caller knowing the kind.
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

    const KindRun run{store, job, context, video_path, uuid, output_dir, output_path,
                      out, video, total_frames, time_limit, options, reuse};
    // There is no default label, so compilers that check enum switches can warn when a new
    // ProcessorType has no case here.
    switch (processor) {
        case ProcessorType::asr: return run_asr(run);
        case ProcessorType::cut: return run_cut(run);
        case ProcessorType::yolo: return run_yolo(run);
        case ProcessorType::ocr: return run_ocr(run);
        case ProcessorType::face: return run_face(run);
        case ProcessorType::pose: return run_pose(run);
        case ProcessorType::asrx: return run_asrx(run);
        case ProcessorType::visual_chunk: return run_visual_chunk(run);
        case ProcessorType::scene: return run_scene(run);
        case ProcessorType::story: return run_story(run);
    }
    // Reached only by a value outside the listed kinds, such as one cast from a bad integer.
    throw Error("unknown processor type");
}

}  // namespace quorvane::worker
