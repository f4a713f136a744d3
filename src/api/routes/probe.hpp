#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "core/probe.hpp"

// The probe endpoint, GET /api/v1/file/:file_uuid/probe (probe_by_uuid, protected): a
// registered video's streams and container as ffprobe reports them, with the figures derived
// from them, which are also written into the video's row. The ffprobe result is kept as
// `{output}/{uuid}.probe.json` (compact JSON) and reused while it can be read. Safe to call
// from any number of threads at once; two requests that both find no probe file both run
// ffprobe and the last write stays (each write replaces the file whole).
namespace quorvane::api::routes::probe {

// The frame rate of an `r_frame_rate` text: with a '/', split at every '/'; exactly two parts
// give numerator (0.0 when it does not read) over denominator (1.0 when it does not read), 0.0
// when the denominator is not above 0; any other number of parts gives 0.0. Without a '/' the
// whole text read as a number, 0.0 when it does not read.
double frame_rate_of(std::string_view rate);

// The figures a probe answers with.
struct ProbeFigures {
    double duration = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    std::int64_t total_frames = 0;
};

// duration: the format's duration read as a number, 0.0 when absent or unreadable. width,
// height and fps: from the video streams in order, each overwriting the last (a video stream
// without r_frame_rate keeps the fps so far). total_frames: the first video stream's
// nb_frames read as a signed 64-bit integer, else duration × fps rounded down (0 for a
// result that is not a number, saturated at the 64-bit range).
ProbeFigures probe_figures(const core::ProbeResult& probe);

// The request for `file_uuid` with the probe file in `output_dir`: 200 with the ProbeResponse,
// `cached` true when the probe file was used, false when ffprobe ran (and its result was saved
// compact, missing directories created). Answers with an empty body:
//   404 at once, with nothing looked up or built, when `file_uuid` is not 32 hexadecimal
//       characters; 404 after a warning naming the UUID when no row has it;
//   500 after one error line with the cause, when the row cannot be read, ffprobe fails, or
//       its result cannot be serialised or saved.
// A probe file that cannot be read (missing, not permitted, not UTF-8) or does not hold a
// probe result (empty, cut short, not JSON: logged at warn) is no failure: ffprobe runs on
// the row's file_path, opened first as core::storage::StoredFile opens it (no symbolic link
// followed anywhere on the path) and handed over as a descriptor, and its result replaces the
// file whole; a path where that reaches no regular file answers 404, one that cannot be opened
// 500, each after a warning with the cause. Logs at info whether the probe file was used or
// ffprobe ran. Every answered request then writes the figures into the row; that update is
// best effort (a failure is neither logged nor reported).
http::Response probe_video_file(const server::AppState& state, const std::string& file_uuid,
                                const std::filesystem::path& output_dir,
                                const core::ProbeOptions& options = {});

// GET /api/v1/file/:file_uuid/probe: probe_video_file with the OUTPUT_DIR setting
// (core::config::output_dir()).
http::Response probe_by_uuid(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::probe
