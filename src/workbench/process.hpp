#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/caption.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/face.hpp"
#include "core/processor/ocr.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/story.hpp"
#include "core/processor/yolo.hpp"
#include "core/storage/output_dir.hpp"
#include "workbench/common.hpp"
#include "workbench/progress_listener.hpp"
#include "ui/progress/state.hpp"

namespace quorvane::ui::progress {
class ProgressUi;
}  // namespace quorvane::ui::progress

// The workbench's `process` command: runs the nine analysis modules of one registered video by
// hand, without the job worker, in the fixed order ASR, CUT, ASRX, YOLO, OCR, Face, Pose,
// Story, Caption. Each selected module is first judged by decide_processing (run, skip,
// resume, force) and then, when it runs, goes through the one module runner: the module's
// adapter, its typed result written back over the result file, a backup copy, one summary
// line. While it runs, a full-screen dashboard on standard error (when that is a terminal)
// shows the progress state that the runners and the progress listener keep.
namespace quorvane::workbench {

// The command's arguments, as typed.
struct ProcessRequest {
    std::string target;                                // a video UUID or a video file's path
    std::optional<std::vector<std::string>> modules{};  // absent: all nine
    std::optional<std::vector<std::string>> cloud{};    // absent or empty: none
    bool force = false;
    bool resume = false;
};

// One row of the module table.
struct ModuleSpec {
    ui::progress::ProcessorType kind;
    std::string_view list_name;  // as accepted in --modules and --cloud
    std::string_view label;      // in the messages
    std::string_view file_type;  // of the result file "{uuid}.{file_type}"
};

// The nine modules in the order of the run.
extern const ModuleSpec kModules[9];

// The kind named by one list item, lower-cased with full Unicode lower-casing and compared
// with the list names; any other item writes one line of `warning` and the item as typed on
// `err` and gives nullopt. `warning` says whether the item was a module or a cloud module.
std::optional<ui::progress::ProcessorType> parse_module_name(std::string_view item,
                                                             std::string_view warning,
                                                             std::ostream& err);

// The module adapters the runner calls, one per module, each as (video path, result path,
// UUID, options) -> typed result; the landed adapters by default. Tests hand in their own.
struct ModuleAdapters {
    template <typename Result>
    using Adapter = std::function<Result(const std::string& video_path,
                                         const std::string& result_path,
                                         const std::optional<std::string>& uuid,
                                         const core::processor::AdapterOptions& options)>;

    Adapter<core::processor::AsrResult> asr = core::processor::process_asr;
    Adapter<core::processor::CutResult> cut = core::processor::process_cut;
    Adapter<core::processor::AsrxResult> asrx = core::processor::process_asrx;
    Adapter<core::processor::YoloResult> yolo = core::processor::process_yolo;
    Adapter<core::processor::OcrResult> ocr = core::processor::process_ocr;
    Adapter<core::processor::FaceResult> face = core::processor::process_face;
    Adapter<core::processor::PoseResult> pose = core::processor::process_pose;
    Adapter<core::processor::StoryResult> story = core::processor::process_story;
    Adapter<core::processor::CaptionResult> caption = core::processor::process_caption;
};

// Everything the command takes from its surroundings; the defaults are the real ones.
struct ProcessEnvironment {
    // Opens a store (twice for a path target: once for the registration-time lookup).
    StoreOpener open_store = core::db::store_from_env();
    ModuleAdapters adapters{};
    // The output directory; called once for the run and once more for each backup, so
    // settings are read afresh (default: OutputDir::create()).
    std::function<core::storage::OutputDir()> make_output_dir{};
    // Sets the screen up over the run's state; a throw means no screen (default:
    // ui::progress::ProgressUi::create, which needs standard error to be a terminal).
    std::function<std::unique_ptr<ui::progress::ProgressUi>(
        std::shared_ptr<ui::progress::SharedState>)>
        make_screen{};
    ProgressListener::Options listener{};
    // Waits up to the given time for a stop request (Ctrl+C, SIGTERM) and says whether one has
    // come; absent: nothing ever stops the run.
    std::function<bool(std::chrono::milliseconds)> wait_for_stop{};
};

// The run ended on a stop request: the running module's script was stopped (its process
// group killed) and the screen released; later modules did not run and no summary was printed.
class Interrupted : public TypedError<Interrupted> {
public:
    using TypedError::TypedError;
};

// Runs the command, writing its lines to `out` and its warnings to `err`, in this order: the
// target and its force and resume flags, the unknown-name warnings (on `err`), the modules
// (all, or the listed labels), the cloud modules when any, the mode, the output directory,
// then per selected module its message (and the cloud note) and, when it runs, the runner's
// line; at the end a completion line and the result file's path of each selected module.
//
// The UUID is the target itself when it is 32 bytes without "/"; otherwise the register
// command's: compute_birth_uuid(MAC address, the earliest stored registration time of a file
// of that name or now, the target as typed, its file name), on a store opened for this alone.
//
// The video's `fs_json` flag is set once a result file of the video exists: looked for after
// ASR's turn and, while none is found, after each later turn.
//
// While a screen is up, lines bound for its terminal (this command's `err` lines, and standard
// output when it is the same terminal) are held and written after the screen is released. The
// listener is stopped and the screen released before the summary, and before any error
// leaves this function, so the terminal is never left in full-screen mode.
//
// Throws, ending the run at once (later modules are not run, no summary): the store's errors;
// quorvane::Error naming the UUID when no video has it; the output directory's error; a
// runner's error (the adapter's unchanged, or the result file's write error); the store's error
// when the flag cannot be written; Interrupted after a stop request.
void process_command(const ProcessRequest& request, std::ostream& out, std::ostream& err,
                     const ProcessEnvironment& env = {});

// ---- the module runner, for the command and its tests ----

// What one runner call needs.
struct RunnerCall {
    const ModuleSpec& module;
    std::filesystem::path result_path;
    std::string video_path;
    std::string uuid;
    std::shared_ptr<ui::progress::SharedState> state;
    std::shared_ptr<ui::progress::ScreenSlot> screen;
    core::processor::AdapterOptions options{};
};

// Runs one module: starts its row (total 1), calls its adapter, writes the typed result over
// the result file (two-space JSON, members in declaration order, invalid UTF-8 replaced by
// U+FFFD, followed by the members of the file the script wrote that the typed result lacks,
// unchanged and in their order), backs the file up through a fresh output directory (a
// failure is ignored), prints its line (the label and the result's count of items) on `out`,
// completes its row with the count as its short message and redraws the screen. Throws the
// adapter's error unchanged (the row stays Running, nothing is written or printed), or the
// write error.
void run_module(const ModuleAdapters& adapters, const RunnerCall& call,
                const std::function<core::storage::OutputDir()>& make_output_dir,
                std::ostream& out);

// The text written back: `typed` (an object's pretty text as core::json writes it) with the
// members of `script_text` whose keys are not in `typed_keys` appended, in their order and
// unchanged. A `script_text` that is not a JSON object adds nothing.
std::string merge_result_text(std::string typed, const std::vector<std::string>& typed_keys,
                              std::string_view script_text);

}  // namespace quorvane::workbench
