/*
 * Runs the analysis modules over one registered video and writes a JSON result file per module.
 * process_command resolves the target to a UUID and a video row, sets up progress state, screen,
 * listener and stop watch, then walks kModules in order and lets decide_processing choose what
 * happens to each. run_module calls the adapter, merges its typed result with what the script left
 * in the file, and saves it. While a screen is up, standard output and warnings are held back;
 * RunScope releases them and stops the helpers on every way out.
 */
#include "workbench/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/db/postgres_db.hpp"
#include "core/json/record.hpp"
#include "core/process/child.hpp"
#include "core/storage/completeness.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/uuid.hpp"
#include "registration/register.hpp"
#include "ui/progress/screen.hpp"

namespace quorvane::workbench {

namespace fs = std::filesystem;
using core::processor::AdapterOptions;
using ui::progress::ProcessorType;

// The order matters three times: modules run in it, the summary lists them in it, and a kind's
// numeric value must equal its position because kInvokes is indexed by that value. List names have
// to be lower case, since parse_module_name compares them with lowered input.
const ModuleSpec kModules[9] = {
    {ProcessorType::ASR, "asr", "ASR", "asr.json"},
    {ProcessorType::CUT, "cut", "CUT", "cut.json"},
    {ProcessorType::ASRX, "asrx", "ASRX", "asrx.json"},
    {ProcessorType::YOLO, "yolo", "YOLO", "yolo.json"},
    {ProcessorType::OCR, "ocr", "OCR", "ocr.json"},
    {ProcessorType::Face, "face", "Face", "face.json"},
    {ProcessorType::Pose, "pose", "Pose", "pose.json"},
    {ProcessorType::Story, "story", "Story", "story.json"},
    {ProcessorType::Caption, "caption", "Caption", "caption.json"},
};

namespace {

// ---- one adapter call per module: the typed result and the counts it reports ----

struct AdapterArgs {
    // These are references, so whatever is bound here must outlive the adapter call; run_module
    // keeps named locals for that reason.
    const std::string& video_path;
    const std::string& result_path;
    const std::optional<std::string>& uuid;
    const AdapterOptions& options;
};

// What the shared runner steps need of one module's typed result.
struct ModuleOutput {
    std::string typed_text;               // the result as pretty JSON text
    std::vector<std::string> typed_keys;  // the members that text holds
    std::string line;                     // printed on standard output
    std::string completion;               // the row's message
};

// Reads the keys from the record description of R, not from a result, and takes only fields marked
// as written. merge_result_text uses them to tell which script members the typed text already
// covers.
template <typename R>
std::vector<std::string> written_keys() {
    std::vector<std::string> keys;
    const auto desc = R::json_record();
    auto add = [&](const auto& f) {
        if (f.written) keys.emplace_back(f.key);
    };
    // The fold over the comma operator visits the fields in declaration order, so the keys come
    // out in that order too.
    std::apply([&](const auto&... f) { (add(f), ...); }, desc.fields);
    return keys;
}

// Serialises the result and pairs it with the keys of its own type, so text and key list cannot
// belong to different records.
template <typename R>
ModuleOutput output_of(const R& result, std::string line, std::string completion) {
    return ModuleOutput{core::json::to_pretty_string(result), written_keys<R>(), std::move(line),
                        std::move(completion)};
}

using Invoke = ModuleOutput (*)(const ModuleAdapters&, const AdapterArgs&);

// Indexed by ProcessorType, which keeps the order of kModules.
const Invoke kInvokes[9] = {
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        // Each entry follows this pattern: call one adapter, take a count from its typed result,
        // and build the console line and the shorter progress message from it. No entry captures
        // anything, which is what lets it convert to a plain function pointer.
        auto r = a.asr(c.video_path, c.result_path, c.uuid, c.options);
        const auto n = r.segments.size();
        return output_of(r, fmt::format("  ✓ ASR saved: {} segments", n),
                         fmt::format("{} segments", n));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.cut(c.video_path, c.result_path, c.uuid, c.options);
        const auto n = r.scenes.size();
        return output_of(r, fmt::format("  ✓ CUT saved: {} scenes", n),
                         fmt::format("{} scenes", n));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.asrx(c.video_path, c.result_path, c.uuid, c.options);
        const auto n = r.segments.size();
        return output_of(r, fmt::format("  ✓ ASRX saved: {} segments", n),
                         fmt::format("{} segments", n));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.yolo(c.video_path, c.result_path, c.uuid, c.options);
        // Taken from the result's own counter and not from the size of a list, as the caption
        // entry does with its total.
        const auto n = r.frame_count;
        return output_of(r, fmt::format("  ✓ YOLO saved: {} frames", n),
                         fmt::format("{} frames", n));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.ocr(c.video_path, c.result_path, c.uuid, c.options);
        const auto n = r.frames.size();
        return output_of(r, fmt::format("  ✓ OCR saved: {} frames with text", n),
                         fmt::format("{} frames", n));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.face(c.video_path, c.result_path, c.uuid, c.options);
        const auto n = r.frames.size();
        return output_of(r, fmt::format("  ✓ Face saved: {} frames", n),
                         fmt::format("{} frames", n));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.pose(c.video_path, c.result_path, c.uuid, c.options);
        const auto n = r.frames.size();
        return output_of(r, fmt::format("  ✓ Pose saved: {} frames", n),
                         fmt::format("{} frames", n));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.story(c.video_path, c.result_path, c.uuid, c.options);
        const auto parents = r.stats.total_parent_chunks;
        const auto children = r.stats.total_child_chunks;
        return output_of(
            r, fmt::format("  ✓ Story saved: {} parent chunks, {} child chunks", parents, children),
            fmt::format("{} parents, {} children", parents, children));
    },
    [](const ModuleAdapters& a, const AdapterArgs& c) {
        auto r = a.caption(c.video_path, c.result_path, c.uuid, c.options);
        const auto n = r.total_frames;
        return output_of(r, fmt::format("  ✓ Caption saved: {} frames", n),
                         fmt::format("{} frames", n));
    },
};

// Shifts a value printed at column zero one level deeper, to sit inside the outer object. Its
// first line is left alone because it follows the key: "{\n  \"a\": 1\n}" becomes "{\n    \"a\":
// 1\n  }". Line breaks inside JSON strings are escaped, so only layout breaks are touched.
std::string reindented(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

// A missing, irregular or unreadable file all give empty text, which merge_result_text takes as
// nothing to add. The module's typed result is therefore still saved.
std::string script_file_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    try {
        return core::json::read_file_text(path);
    } catch (...) {
        return {};
    }
}

// ---- holding the lines bound for the screen's terminal ----

bool same_terminal(int a, int b) {
    // Both descriptors must be terminals before the device numbers are compared. If standard error
    // is redirected, or is another terminal, printed lines cannot disturb the screen and no hold
    // is needed.
    if (::isatty(a) != 1 || ::isatty(b) != 1) return false;
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_rdev == sb.st_rdev;
}

// While it holds, standard output (descriptor 1) goes to an unlinked temporary file, so log
// lines and printed lines cannot tear the screen; on release the descriptor is put back and
// the held bytes are written out. Holds only when standard output is the terminal of standard
// error; otherwise it does nothing.
class StdoutHold {
public:
    // Every early return leaves file_ at -1, the mark of an inactive hold, so the run goes on with
    // unheld output when the temporary file or a descriptor cannot be had.
    explicit StdoutHold(std::ostream& out) : out_(out) {
        if (!same_terminal(STDOUT_FILENO, STDERR_FILENO)) return;
        std::string dir = fs::temp_directory_path().string();
        // mkostemp replaces the X characters in place, hence a mutable string and data().
        std::string name = dir + "/quorvane-process-XXXXXX";
        int file = ::mkostemp(name.data(), O_CLOEXEC);
        if (file < 0) return;
        ::unlink(name.c_str());
        // Text still buffered from before the switch belongs on the terminal. Without both flushes
        // it would land in the file and appear only at the end of the run.
        out_.flush();
        std::fflush(stdout);
        // The copy of the terminal gets a number from 3 up, clear of the standard streams, and
        // closes on exec so child programs do not inherit it. Descriptor 1 itself stays open in
        // children after dup2, so a script that inherits standard output writes into the hold too.
        saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || ::dup2(file, STDOUT_FILENO) < 0) {
            if (saved_ >= 0) ::close(saved_);
            saved_ = -1;
            ::close(file);
            return;
        }
        // Set last, once the switch has fully succeeded, because release() takes it as the sign
        // that there is something to undo.
        file_ = file;
    }
    ~StdoutHold() { release(); }
    StdoutHold(const StdoutHold&) = delete;
    StdoutHold& operator=(const StdoutHold&) = delete;

    // Callable more than once: the first call resets file_, later ones return at once. The
    // destructor relies on this after an explicit release.
    void release() noexcept {
        if (file_ < 0) return;
        try {
            // Buffered text has to reach the file before descriptor 1 is put back, or it would be
            // printed ahead of older held lines. An exception from the stream must not leave a
            // noexcept function.
            out_.flush();
        } catch (...) {
        }
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        // Descriptor 1 and file_ shared one file offset, which now stands behind the last byte
        // written, so reading has to start over from zero.
        if (::lseek(file_, 0, SEEK_SET) == 0) {
            char buf[8192];
            for (;;) {
                ssize_t n = ::read(file_, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // write may take fewer bytes than asked; the loop continues behind those already
                // accepted. An interrupted call is repeated and does not count as a failure.
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = ::write(STDOUT_FILENO, buf + done, static_cast<size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) break;
                    done += w;
                }
            }
        }
        ::close(file_);
        file_ = -1;
        saved_ = -1;
    }

private:
    std::ostream& out_;
    int saved_ = -1;
    int file_ = -1;
};

// The parts of one run that must be undone on every way out, in this order: the stop watch,
// the listener, the screen, then the held lines.
class RunScope {
public:
    RunScope(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    // Covers the exits by exception. After a normal run finish() has already been called, and the
    // second call finds nothing left to join or print.
    ~RunScope() { finish(); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    // Where the run's warnings go: held while the screen is up.
    std::ostream& warnings() { return holding_ ? held_err_ : err_; }

    // The slot is kept even without a screen, so finish() treats both cases alike. Only a present
    // screen starts the holds.
    void show_screen(std::shared_ptr<ui::progress::ScreenSlot> slot, bool present) {
        slot_ = std::move(slot);
        if (!present) return;
        // Both holds begin before the first redraw, so no printed line or warning can fall between
        // them and the drawing.
        holding_ = true;
        stdout_hold_.emplace(out_);
        slot_->redraw();
    }

    void start_listener(std::unique_ptr<ProgressListener> listener) {
        listener_ = std::move(listener);
    }

    // Fires `kill` once a stop is requested; `stopped` tells the run afterwards.
    void watch_for_stop(const std::function<bool(std::chrono::milliseconds)>& wait_for_stop,
                        std::shared_ptr<core::process::KillSwitch> kill) {
        // Without a callback no thread is started and stopped() stays false for the whole run.
        if (!wait_for_stop) return;
        // The thread uses this object's members, so it must be joined before the object goes away;
        // finish() does that. The callback and the kill switch are held by the thread itself.
        watcher_ = std::thread([this, wait_for_stop, kill = std::move(kill)] {
            while (!done_.load()) {
                // Waiting in slices of 100 ms brings the loop back to done_ regularly. The join in
                // finish() then takes about one slice, as long as the callback keeps to the time
                // it is given.
                if (wait_for_stop(std::chrono::milliseconds(100))) {
                    // Set before the kill. The killed script makes the adapter fail on the main
                    // thread, which then asks stopped() and must already see true to report an
                    // interruption and not a script error.
                    stopped_.store(true);
                    kill->kill();
                    return;
                }
            }
        });
    }

    bool stopped() const noexcept { return stopped_.load(); }

    void finish() noexcept {
        // Has to precede the join, since the watcher leaves its loop only on this flag or on a
        // stop.
        done_.store(true);
        if (watcher_.joinable()) watcher_.join();
        // The listener was given the same screen slot, so it is stopped before the slot is
        // released.
        if (listener_) listener_->stop();
        if (slot_) slot_->release();
        // Written out only after the screen is gone, otherwise the held lines would be drawn into
        // it.
        if (stdout_hold_) stdout_hold_->release();
        if (holding_) {
            // Cleared before writing, so a repeated finish() does not print the warnings twice and
            // later ones go straight to the error stream.
            holding_ = false;
            try {
                err_ << held_err_.str();
                err_.flush();
            } catch (...) {
            }
        }
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    std::ostringstream held_err_;
    bool holding_ = false;
    std::optional<StdoutHold> stdout_hold_;
    std::shared_ptr<ui::progress::ScreenSlot> slot_;
    std::unique_ptr<ProgressListener> listener_;
    std::thread watcher_;
    // Atomic because two threads use them: the main thread sets done_ and the watcher reads it,
    // while stopped_ goes the other way.
    std::atomic<bool> done_{false};
    std::atomic<bool> stopped_{false};
};

std::string joined_labels(const std::vector<ProcessorType>& kinds) {
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) text += ", ";
        text += ui::progress::as_str(kinds[i]);
    }
    return text;
}

bool contains(const std::vector<ProcessorType>& kinds, ProcessorType kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Unknown names are warned about and left out. Repeated names stay in the list but do no harm: the
// run walks kModules and asks only whether a kind is contained, so no module runs twice.
std::vector<ProcessorType> parse_list(const std::vector<std::string>& items,
                                      std::string_view warning, std::ostream& err) {
    std::vector<ProcessorType> kinds;
    for (const auto& item : items) {
        if (auto kind = parse_module_name(item, warning, err)) kinds.push_back(*kind);
    }
    return kinds;
}

// The UUID of a video file path, derived as the register command derives it.
std::string uuid_of_path(const std::string& target, const StoreOpener& open_store) {
    // Opens a store of its own, apart from the one the run uses later. A registration time found
    // for the file name reproduces the registered UUID, provided the path is spelled as it was
    // then, because the path text is hashed too. Without one the current time is used.
    auto store = open_store();
    const std::string file_name = registration::file_name_of(target);
    const auto instant =
        registration::find_registration_time(*store, file_name).value_or(registration::registration_instant_now());
    return core::storage::compute_birth_uuid(core::storage::get_mac_address(),
                                             registration::registration_time_text(instant), target, file_name);
}

// Looks at all modules, selected or not, and stops at the first file found. A file system error
// counts as no file.
bool any_result_file(const core::storage::OutputDir& dir, const std::string& uuid) {
    for (const auto& m : kModules) {
        std::error_code ec;
        if (fs::is_regular_file(dir.get_output_path(uuid, m.file_type), ec)) return true;
    }
    return false;
}

// Flushed at once, because a script that runs for a long time may follow. For ASR with the skip
// tail the line reads "ASR: ✓ Already complete, skipping", after a blank one.
void print_message(std::ostream& out, std::string_view label, std::string_view tail) {
    out << '\n' << label << tail << '\n';
    out.flush();
}

constexpr std::string_view kProcessingTail = ": ⚙️ Processing...";
constexpr std::string_view kCloudTail = ": ☁️ Running via cloud...";
constexpr std::string_view kSkipTail = ": ✓ Already complete, skipping";
constexpr std::string_view kResumeTail = ": ↻ Resuming from checkpoint...";
constexpr std::string_view kForceTail = ": ⟳ Force reprocessing from scratch...";
constexpr std::string_view kCloudNote = "  [Cloud processing not implemented yet - run locally]\n";

}  // namespace

// Lowers with ICU's root locale, so the outcome does not depend on the user's language settings.
// "Yolo" becomes "yolo" and matches; " yolo" does not, as nothing is trimmed. The warning repeats
// the item as it was typed.
std::optional<ProcessorType> parse_module_name(std::string_view item, std::string_view warning,
                                               std::ostream& err) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(icu::StringPiece(item.data(), static_cast<int32_t>(item.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    for (const auto& m : kModules) {
        if (lowered == m.list_name) return m.kind;
    }
    err << warning << ": " << item << '\n';
    err.flush();
    return std::nullopt;
}

// Adds the script's members that the typed record lacks, as text, so the typed part keeps its
// formatting and number spelling. On a shared key the typed value wins. Typed {"a": 1} with script
// {"a": 2, "b": 3} gives "a": 1 followed by "b": 3.
std::string merge_result_text(std::string typed, const std::vector<std::string>& typed_keys,
                              std::string_view script_text) {
    if (script_text.empty()) return typed;
    // Parsed without exceptions: broken JSON yields a discarded value, which fails the object test
    // below and leaves the typed text as it is. The ordered type keeps the extras in the script's
    // own order.
    auto script = nlohmann::ordered_json::parse(core::json::valid_utf8(script_text), nullptr,
                                                /*allow_exceptions=*/false);
    if (!script.is_object()) return typed;

    std::string extras;
    for (const auto& [key, value] : script.items()) {
        // Only top-level keys are compared, so a typed member replaces the script's whole value,
        // including nested parts the typed form does not have.
        if (std::find(typed_keys.begin(), typed_keys.end(), key) != typed_keys.end()) continue;
        if (!extras.empty()) extras += ',';
        extras += "\n  ";
        extras += nlohmann::ordered_json(key).dump();
        extras += ": ";
        extras += reindented(
            value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    if (extras.empty()) return typed;

    // The last brace closes the outer object. It is cut off, with the line break before it, so
    // that members can be appended, and a new one is added at the end.
    const auto close = typed.rfind('}');
    if (close == std::string::npos) return typed;
    typed.erase(close);
    while (!typed.empty() && (typed.back() == '\n' || typed.back() == ' ')) typed.pop_back();
    // The first extra follows "{" or the last typed member's comma.
    if (typed != "{") typed += ',';
    typed += extras;
    typed += "\n}";
    return typed;
}

// An exception from the adapter or from the write passes to the caller, and the module then stays
// started but not complete in the progress state. Only the backup is allowed to fail.
void run_module(const ModuleAdapters& adapters, const RunnerCall& call,
                const std::function<core::storage::OutputDir()>& make_output_dir,
                std::ostream& out) {
    const ModuleSpec& m = call.module;
    call.state->with([&](ui::progress::ProgressState& s) { s.get_processor(m.kind).start(1); });

    // Named locals, because AdapterArgs stores references and the adapters want a string and an
    // optional where the call holds a path and a plain string.
    const std::string result_text = call.result_path.string();
    const std::optional<std::string> uuid = call.uuid;
    ModuleOutput output = kInvokes[static_cast<std::size_t>(m.kind)](
        adapters, AdapterArgs{call.video_path, result_text, uuid, call.options});

    // The file the script wrote keeps what the typed result does not carry.
    const std::string text = merge_result_text(std::move(output.typed_text), output.typed_keys,
                                               script_file_text(call.result_path));
    // Replaces the very file whose text was merged just above, so that text has to be read before
    // this point.
    core::storage::write_file_atomically(call.result_path, text);

    try {
        const core::storage::OutputDir dir =
            make_output_dir ? make_output_dir() : core::storage::OutputDir::create();
        dir.backup_file(call.uuid, m.file_type);
    } catch (...) {
        // A backup is a convenience; the result itself is written.
    }

    // Printed after the write, so the "saved" line appears only once the result is in place.
    out << output.line << '\n';
    out.flush();

    call.state->with(
        [&](ui::progress::ProgressState& s) { s.get_processor(m.kind).complete(output.completion); });
    // Draws the completed state now, without waiting for another progress message to trigger it.
    if (call.screen) call.screen->redraw();
}

// Returns normally only when the loop over the modules has ended. A missing video, a failing
// module and a stop all leave by exception, and modules finished before that keep their files.
void process_command(const ProcessRequest& request, std::ostream& out, std::ostream& err,
                     const ProcessEnvironment& env) {
    // 1. The request as understood.
    out << "Processing: " << request.target << '\n';
    out << "  force: " << (request.force ? "true" : "false")
        << ", resume: " << (request.resume ? "true" : "false") << '\n';
    out.flush();
    std::optional<std::vector<ProcessorType>> modules;
    // An absent list means all modules, but a list whose names are all unknown stays present and
    // empty, and then no module is selected.
    if (request.modules) modules = parse_list(*request.modules, "Unknown module", err);
    std::vector<ProcessorType> cloud;
    if (request.cloud) cloud = parse_list(*request.cloud, "Unknown cloud module", err);
    out << "  Modules: " << (modules ? joined_labels(*modules) : std::string("ALL")) << '\n';
    if (!cloud.empty()) out << "  Cloud: " << joined_labels(cloud) << '\n';
    out << "  Mode: " << core::storage::processing_mode_name(request.force, request.resume)
        << '\n';
    out.flush();

    // 2. The UUID.
    const std::string& target = request.target;
    // Exactly 32 bytes without a slash count as a UUID; the characters are not checked. A file
    // whose bare name is that long can be given as "./name" to be taken as a path.
    const std::string uuid = target.size() == 32 && target.find('/') == std::string::npos
                                 ? target
                                 : uuid_of_path(target, env.open_store);

    // 3, 4. The store of the run and the video.
    auto store = env.open_store();
    const std::optional<core::db::VideoRecord> video = store->get_video_by_uuid(uuid);
    if (!video) throw Error("Video not found: " + uuid);

    // 5. The output directory.
    auto make_output_dir = env.make_output_dir
                               ? env.make_output_dir
                               : std::function<core::storage::OutputDir()>(
                                     [] { return core::storage::OutputDir::create(); });
    // The factory is used here and again by run_module for each backup, so it must be callable
    // repeatedly.
    const core::storage::OutputDir dir = make_output_dir();
    dir.ensure_dir();
    out << "Output directory: " << fmt::format("{:?}", dir.get_base_path().string()) << '\n';
    out.flush();

    // 6. The progress state.
    auto state = std::make_shared<ui::progress::SharedState>(
        ui::progress::ProgressState::create(video->file_name));
    state->with([](ui::progress::ProgressState& s) { s.start(); });

    // Created before the screen, the listener and the watcher, so that any exception after they
    // start still takes them down in the right order.
    RunScope scope(out, err);

    // 7. The screen, when the terminal allows one.
    std::unique_ptr<ui::progress::ProgressUi> screen;
    try {
        // Failing to create a screen does not fail the run; it goes on with plain output.
        screen = env.make_screen ? env.make_screen(state) : ui::progress::ProgressUi::create(state);
    } catch (...) {
        screen.reset();
    }
    // Asked before the pointer is moved into the slot, after which it would be null in either
    // case.
    const bool has_screen = screen != nullptr;
    auto slot = std::make_shared<ui::progress::ScreenSlot>(std::move(screen));
    scope.show_screen(slot, has_screen);

    // 8. The listener, and the stop watch that ends a running script on Ctrl+C or SIGTERM.
    scope.start_listener(std::make_unique<ProgressListener>(uuid, state, slot, env.listener));
    // One switch serves all modules: it reaches each adapter through its options and the watcher
    // fires it.
    auto kill = std::make_shared<core::process::KillSwitch>();
    scope.watch_for_stop(env.wait_for_stop, kill);

    // 9. The modules in order.
    bool fs_json_set = false;
    for (const ModuleSpec& m : kModules) {
        // Catches a stop that arrived between modules, when there was no script to kill, so no
        // further one is started.
        if (scope.stopped()) throw Interrupted("Interrupted");
        const bool selected = !modules || contains(*modules, m.kind);
        if (selected) {
            const fs::path path = dir.get_output_path(uuid, m.file_type);
            // Warnings go through the scope because the screen may be up; written directly, they
            // would tear it.
            const auto decision = core::storage::decide_processing(path, request.force,
                                                                   request.resume,
                                                                   scope.warnings());
            const bool in_cloud = contains(cloud, m.kind);
            bool run = false;
            using core::storage::ProcessingDecision;
            switch (decision) {
                case ProcessingDecision::Run:
                    print_message(out, m.label, in_cloud ? kCloudTail : kProcessingTail);
                    run = !in_cloud;
                    break;
                case ProcessingDecision::Skip:
                    print_message(out, m.label, kSkipTail);
                    break;
                case ProcessingDecision::Resume:
                    print_message(out, m.label, kResumeTail);
                    // Unlike the forced case, the existing file is left in place, so the script
                    // can find what an earlier run wrote.
                    run = !in_cloud;
                    break;
                case ProcessingDecision::Force: {
                    print_message(out, m.label, kForceTail);
                    std::error_code ec;
                    fs::remove(path, ec);  // a failure is ignored: the run writes over it
                    run = !in_cloud;
                    break;
                }
            }
            if (in_cloud && decision != ProcessingDecision::Skip) {
                out << kCloudNote;
                out.flush();
            }
            if (run) {
                RunnerCall call{m,     path, video->file_path, uuid, state, slot,
                                AdapterOptions{.kill_switch = kill}};
                try {
                    run_module(env.adapters, call, make_output_dir, out);
                } catch (...) {
                    // After a stop whatever the adapter threw is taken as a result of the kill and
                    // replaced; without one the original exception goes on unchanged.
                    if (scope.stopped()) throw Interrupted("Interrupted");
                    throw;
                }
            }
        }
        // 9.4 The flag says the video has result files: set once one exists.
        if (!fs_json_set && any_result_file(dir, uuid)) {
            // Tested after every module, also skipped and unselected ones, so files from an
            // earlier run set the flag too. The local variable keeps it to one update per run.
            store->update_storage_status(uuid, "fs_json", true);
            fs_json_set = true;
        }
    }

    // 10. The run is over: no longer running, the listener and the screen gone.
    state->with([](ui::progress::ProgressState& s) { s.stop(); });
    // Called before the summary, so the held lines come out first and the summary goes straight to
    // the terminal.
    scope.finish();

    // 11. The summary.
    out << "\n✓ Process stage completed!\n";
    // Lists by selection and not by what is on disk: a path is printed for each selected module
    // whether or not it ran this time.
    for (const ModuleSpec& m : kModules) {
        if (modules && !contains(*modules, m.kind)) continue;
        out << "  - " << m.label << " JSON: " << dir.get_output_path(uuid, m.file_type).string()
            << '\n';
    }
    out.flush();
}

}  // namespace quorvane::workbench
