/*
 * Finds who speaks when by running a Python script as a child process and parsing the JSON file it
 * writes. Unlike a plain adapter it calls process::run itself, so that it can follow standard
 * error line by line: each line goes into a bounded tail and then through the marker filter, which
 * decides what is logged and at which level. After the run, the outcome checks come in a fixed
 * order, and the file is read only when they have passed.
 */
#include "core/processor/asrx.hpp"

#include <spdlog/spdlog.h>

#include "core/process/child.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::core::processor {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Removes the prefix as often as it stands in front: "ASRX_PROGRESS:ASRX_PROGRESS:5" gives "5".
// The prefix must not be empty, because an empty one matches without shortening the text and the
// loop would not end.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
    while (starts_with(s, prefix)) s.remove_prefix(prefix.size());
    return s;
}

}  // namespace

StderrTail::StderrTail(std::size_t limit) : limit_(limit) {}

// With the default limit of 65536 bytes, nothing is cut until the buffer passes 131072; it then
// drops to its last 65536, and about as much again must arrive before the next cut.
void StderrTail::add(std::string_view line) {
    text_.append(line).push_back('\n');
    // Trimmed in steps, so that appending stays linear in what the child writes.
    if (text_.size() > 2 * limit_) text_.erase(0, text_.size() - limit_);
    // Kept apart from text_, so a blank line at the end of the output does not hide the message
    // before it.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) last_ = std::string(line);
}

// Between cuts the buffer may hold up to twice the limit, so the excess is dropped here too. With
// limit 10, "abcdef\nghij\n" (12 bytes) first becomes "cdef\nghij\n" and then "ghij\n".
std::string StderrTail::text() const {
    if (text_.size() <= limit_) return text_;
    std::string_view kept(text_);
    kept.remove_prefix(text_.size() - limit_);
    // Start at a whole line, so no character is cut in two.
    auto nl = kept.find('\n');
    // When the only newline is the final byte, the partial line stays, since skipping past it
    // would leave nothing.
    if (nl != std::string_view::npos && nl + 1 < kept.size()) kept.remove_prefix(nl + 1);
    return std::string(kept);
}

std::optional<AsrxLogLine> asrx_marker_line(std::string_view raw) {
    std::string_view line = text::trim(raw);
    if (starts_with(line, "ASRX_START")) return AsrxLogLine{true, "[ASRX] Loading model..."};
    if (starts_with(line, "ASRX_PROGRESS:")) {
        return AsrxLogLine{true, fmt::format("[ASRX] Processed {} segments...", strip_repeated(line, "ASRX_PROGRESS:"))};
    }
    if (starts_with(line, "ASRX_COMPLETE:")) {
        return AsrxLogLine{true,
                           fmt::format("[ASRX] Completed! Total: {} segments", strip_repeated(line, "ASRX_COMPLETE:"))};
    }
    // Reached only by lines without a marker. Those opening with "[SelfASRX" give no log line of
    // their own, though the caller has already put them in the tail.
    if (!line.empty() && !starts_with(line, "[SelfASRX")) {
        return AsrxLogLine{false, fmt::format("[ASRX/stderr] {}", line)};
    }
    return std::nullopt;
}

AsrxResult process_asrx(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    return process_asrx_with_timeout(video_path, output_path, file_uuid, std::chrono::seconds(7200), options);
}

AsrxResult process_asrx_with_timeout(const std::string& video_path, const std::string& output_path,
                                     const std::optional<std::string>& given_uuid,
                                     std::chrono::milliseconds timeout, const AdapterOptions& options) {
    // The limit can only shorten the wait: 600 s against 7200 s gives 600 s, while 9000 s leaves
    // 7200 s.
    if (options.time_limit && *options.time_limit < timeout) timeout = *options.time_limit;
    PythonExecutor executor = make_executor(options);
    auto custom = executor.script_path("asrx_processor_custom.py");
    spdlog::info("[ASRX] Starting speaker diarization (custom): {}", video_path);

    std::error_code ec;
    std::filesystem::path script = custom;
    // The error_code form returns false instead of throwing, so a path that cannot be examined
    // counts as absent.
    if (!std::filesystem::exists(custom, ec)) {
        spdlog::warn("[ASRX] Custom script not found, falling back to original");
        script = executor.script_path("asrx_processor.py");
        if (!std::filesystem::exists(script, ec)) {
            spdlog::warn("[ASRX] No script found, returning empty result");
            // Leaves before any file is looked at, so a result already at output_path is not read.
            return AsrxResult{};
        }
    }
    // Folded once here, so an upper-case form names the same files and keys in the script.
    const std::optional<std::string> file_uuid =
        given_uuid ? std::optional(storage::normalize_video_uuid(*given_uuid)) : std::nullopt;

    spdlog::info("[ASRX] Running: {} {} {} {}", executor.python_path().string(), script.string(), video_path,
                 output_path);
    std::vector<std::string> argv = {executor.python_path().string(), script.string(),
                                     process::path_argument(video_path),
                                     process::path_argument(output_path)};
    if (file_uuid) {
        argv.push_back("--uuid");
        argv.push_back(*file_uuid);
    }

    // Only a file the script writes during this run is its result.
    const FileStamp before = file_stamp(output_path);
    // Standard error is not collected whole: a long run could fill memory and the log. Markers
    // are logged as they come; the tail goes to the log and the last line to the error text.
    StderrTail tail;
    process::Result run;
    try {
        run = process::run({.argv = argv,
                            .env = options.env,
                            .timeout = timeout,
                            .on_line =
                                [&](process::Stream stream, std::string_view line) {
                                    // Standard output is neither logged nor kept.
                                    if (stream != process::Stream::Stderr) return;
                                    tail.add(line);
                                    if (auto log = asrx_marker_line(line)) {
                                        if (log->info) {
                                            // The text is passed as an argument, not as the
                                            // format, so braces printed by the script are
                                            // harmless.
                                            spdlog::info("{}", log->text);
                                        } else {
                                            spdlog::debug("{}", log->text);
                                        }
                                    }
                                },
                            .capture_stdout = false,
                            .capture_stderr = false,
                            .kill_switch = options.kill_switch,
                            .on_start = options.on_start});
    } catch (const Error& e) {
        e.rethrow_with_context("Failed to run ASRX processor");
    }
    // Tested before `killed`, so a run with both flags set is reported as a time-out. The message
    // shows the bound after any shortening; 1500 ms reads as 1.5s.
    if (run.timed_out) {
        auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count();
        throw Error(fmt::format("ASRX processing timed out after {}s", secs));
    }
    // A run begun in a scope that is already cancelled ends here too: nothing was started, yet
    // `killed` is true.
    if (run.killed) throw Error("ASRX processing was killed");

    // Logged ahead of the exit check, so a failed run leaves its tail in the log as well.
    spdlog::info("[ASRX] stderr output:\n{}", tail.text());

    if (!run.success()) throw Error("ASRX failed: " + tail.last_line());

    const FileStamp after = file_stamp(output_path);
    // An unchanged stamp means the file dates from before the run. A file that does not exist
    // passes this test and fails in read_module_output under the same context.
    if (after.exists && after == before) {
        throw Error(fmt::format("the script wrote no new result at {}", debug_quoted(output_path)))
            .with_context("Failed to read ASRX output");
    }
    auto text = read_module_output(output_path, "Failed to read ASRX output");
    auto result = parse_module_output<AsrxResult>(text, "Failed to parse ASRX output");
    spdlog::info("[ASRX] Result: {} segments", result.segments.size());
    return result;
}

}  // namespace quorvane::core::processor
