#include "core/processor/executor.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/file_text.hpp"
#include "core/process/child.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/utf8.hpp"

#ifndef QUORVANE_PROJECT_ROOT
#error "QUORVANE_PROJECT_ROOT must be defined by the build"
#endif

namespace quorvane::core::processor {

namespace fs = std::filesystem;

namespace {

void rename_quietly(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
}

// A temporary file left after a failed run is kept as .partial when it is one JSON value,
// else as .err.
void keep_partial_output(const fs::path& output) {
    fs::path tmp = PythonExecutor::temporary_path(output);
    std::error_code ec;
    if (!fs::exists(tmp, ec)) return;
    auto text = core::read_file(tmp);
    if (text && nlohmann::json::accept(*text)) {
        fs::path partial = PythonExecutor::partial_path(output);
        rename_quietly(tmp, partial);
        spdlog::warn("[Executor] Partial output preserved: {}", debug_quoted(partial.string()));
    } else {
        rename_quietly(tmp, PythonExecutor::error_path(output));
    }
}

// What lies at the output path and the temporary path before a run, so that only files the
// script writes during the run are judged.
struct RunFiles {
    fs::path output;
    fs::path tmp;
    bool set_aside = false;  // the earlier result was moved from the output path to tmp
    FileStamp output_before;
    FileStamp tmp_before;
};

// After a failed run: a temporary file the script wrote is kept as .partial or .err; an earlier
// result it left alone goes back to the output path it was set aside from (unless the script
// wrote a new file there), so a failure never turns a good result into a partial one.
void settle_failed_run(const RunFiles& f) {
    FileStamp tmp_now = file_stamp(f.tmp);
    if (tmp_now.exists && tmp_now == f.tmp_before) {
        if (f.set_aside && file_stamp(f.output) == f.output_before) rename_quietly(f.tmp, f.output);
        return;
    }
    keep_partial_output(f.output);
}

}  // namespace

FileStamp file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
#if defined(__APPLE__)
    long long mtime = static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
    long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    return {true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_size), mtime};
}

std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

std::optional<std::chrono::seconds> bounded_timeout(std::optional<std::chrono::seconds> own,
                                                    std::optional<std::chrono::seconds> limit) {
    if (own && limit) return std::min(*own, *limit);
    return own ? own : limit;
}

fs::path PythonExecutor::default_project_root() { return fs::path(QUORVANE_PROJECT_ROOT); }

PythonExecutor::PythonExecutor() : PythonExecutor(default_project_root()) {}

PythonExecutor::PythonExecutor(const fs::path& project_root)
    : python_(project_root / "venv" / "bin" / "python"), scripts_(project_root / "scripts") {
    std::error_code ec;
    if (!fs::exists(python_, ec)) {
        throw Error(fmt::format("Python venv not found at {}. Run: /opt/homebrew/bin/python3.11 -m venv venv",
                                debug_quoted(python_.string())));
    }
    if (!fs::exists(scripts_, ec)) {
        throw Error(fmt::format("Scripts directory not found at {}", debug_quoted(scripts_.string())));
    }
}

fs::path PythonExecutor::script_path(std::string_view name) const { return scripts_ / name; }

fs::path PythonExecutor::temporary_path(const fs::path& output) {
    return fs::path(output).replace_extension("json.tmp");
}
fs::path PythonExecutor::partial_path(const fs::path& output) {
    return fs::path(output).replace_extension("json.partial");
}
fs::path PythonExecutor::error_path(const fs::path& output) {
    return fs::path(output).replace_extension("json.err");
}

void PythonExecutor::run(const ScriptRun& job) const {
    const fs::path script = script_path(job.script);
    std::error_code ec;
    if (!fs::exists(script, ec)) throw Error("Script not found: " + debug_quoted(script.string()));
    // Folded once here, so "ABC…" and "abc…" name the same files and keys in the script.
    const std::optional<std::string> file_uuid =
        job.file_uuid ? std::optional(storage::normalize_video_uuid(*job.file_uuid)) : std::nullopt;

    // Set an earlier result aside, then note what lies at both names, so that only files the
    // script writes during this run count as its result.
    std::optional<fs::path> output = job.output_path;
    RunFiles files;
    if (output) {
        files.output = *output;
        files.tmp = temporary_path(*output);
        if (fs::exists(*output, ec)) {
            fs::rename(*output, files.tmp, ec);
            files.set_aside = !ec;
        }
        files.output_before = file_stamp(*output);
        files.tmp_before = file_stamp(files.tmp);
    }
    const fs::path& tmp = files.tmp;

    std::vector<std::string> argv = {python_.string(), script.string()};
    argv.insert(argv.end(), job.args.begin(), job.args.end());
    if (file_uuid) {
        argv.push_back("--uuid");
        argv.push_back(*file_uuid);
    }

    spdlog::info("[{}] Starting: {}", job.label, debug_quoted(job.script));
    const std::string prefix = job.label + "_";
    const std::optional<std::chrono::seconds> timeout = bounded_timeout(job.timeout, job.time_limit);
    // The script's own word on a failure (an OSError's "No space left on device", say) goes
    // into the error; the rest of standard error is not kept.
    std::string last_stderr;
    process::Result result;
    try {
        result = process::run({
            .argv = argv,
            .env = job.env,
            .timeout = timeout ? std::optional<std::chrono::milliseconds>(*timeout) : std::nullopt,
            .on_line =
                [&](process::Stream stream, std::string_view line) {
                    if (line.substr(0, prefix.size()) == prefix) spdlog::info("[{}] {}", job.label, line);
                    if (stream != process::Stream::Stderr) return;
                    const auto first = line.find_first_not_of(" \t\r");
                    if (first == std::string_view::npos) return;
                    const auto last = line.find_last_not_of(" \t\r");
                    // Bounded, and valid text: it is stored with the run's outcome.
                    const std::string_view kept = line.substr(first, std::min<std::size_t>(last - first + 1, 1000));
                    last_stderr = text::to_utf8_lossy(kept);
                },
            .capture_stdout = false,
            .capture_stderr = false,
            .kill_switch = job.kill_switch,
            .on_start = job.on_start,
        });
    } catch (const process::SpawnError& e) {
        // The earlier result stays at the temporary name, where the next run finds it.
        if (output) settle_failed_run(files);
        e.rethrow_with_context(fmt::format("Failed to run {}", job.script));
    } catch (const Error& e) {
        spdlog::error("[{}] wait error: {}", job.label, e.what());
        if (output) settle_failed_run(files);
        e.rethrow_with_context(fmt::format("Failed to run {}", job.script));
    }

    // The helper has killed the whole group on a time-out or kill before returning, so no
    // process of the script can still write the files judged below.
    if (result.timed_out) {
        if (output) settle_failed_run(files);
        throw Error(fmt::format("{} timed out after {}s", job.script, timeout->count()));
    }
    if (result.killed) {
        // An abandoned run judges no file: an earlier result stays at the temporary name,
        // where the next run of the script finds it.
        throw Error(fmt::format("{} was killed", job.script));
    }
    if (!result.success()) {
        spdlog::error("[{}] Process failed: {}", job.label, result.status_text());
        if (output) settle_failed_run(files);
        const std::string exited = fmt::format("{} exited with: {}", job.script, result.status_text());
        if (last_stderr.empty()) throw Error(exited);
        throw Error(last_stderr).with_context(exited);
    }
    spdlog::info("[{}] Completed successfully", job.label);
    if (!output) return;

    FileStamp output_after = file_stamp(*output);
    FileStamp tmp_after = file_stamp(tmp);
    if (output_after.exists && output_after != files.output_before) {
        // The script's own result stands; an earlier one still at the temporary name goes.
        if (tmp_after.exists) fs::remove(tmp, ec);
        return;
    }
    if (tmp_after.exists && tmp_after != files.tmp_before) {
        rename_quietly(tmp, *output);
        return;
    }
    settle_failed_run(files);
    throw Error(fmt::format("{} wrote no result at {}", job.script, debug_quoted(output->string())));
}

}  // namespace quorvane::core::processor
