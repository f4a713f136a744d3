/*
 * Runs ffprobe on a media file and maps its JSON report to a ProbeResult. A path and an already
 * open descriptor take the same route through run_ffprobe, which starts the program, turns a
 * time-out or failed exit into an Error and passes the output to parse_ffprobe_output. Malformed
 * JSON is an error, but members that are absent or of an unexpected type are left empty.
 */
#include "core/probe.hpp"

#include <fmt/format.h>

#include "core/process/child.hpp"

namespace quorvane::core {

namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // The type is tested first because get would throw on a number or null; such a member counts
    // as absent.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-negative whole number written without fraction or exponent, kept in 32 bits.
std::optional<std::uint32_t> count_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // The parser marks 25 as unsigned, but -1 as signed and 25.0 as floating point, so the last
    // two give nullopt.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

StreamInfo map_stream(const nlohmann::json& element) {
    StreamInfo s;
    // An element that is no object still yields a default entry, so positions in streams match
    // those in the array.
    if (!element.is_object()) return s;
    s.index = count_member(element, "index").value_or(0);
    s.codec_name = text_member(element, "codec_name");
    s.codec_type = text_member(element, "codec_type");
    s.width = count_member(element, "width");
    s.height = count_member(element, "height");
    s.r_frame_rate = text_member(element, "r_frame_rate");
    s.nb_frames = text_member(element, "nb_frames");
    s.duration = text_member(element, "duration");
    s.sample_rate = text_member(element, "sample_rate");
    s.channels = count_member(element, "channels");
    // Copied as JSON whatever its type, unlike the members above.
    if (auto it = element.find("tags"); it != element.end()) s.tags = *it;
    return s;
}

}  // namespace

ProbeResult parse_ffprobe_output(std::string_view output) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(output.begin(), output.end());
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what()).with_context("Failed to parse ffprobe output");
    }
    ProbeResult result;
    // Valid JSON such as a bare list or number gives an empty result, not an error.
    if (!doc.is_object()) return result;
    if (auto it = doc.find("streams"); it != doc.end() && it->is_array()) {
        for (const auto& element : *it) result.streams.push_back(map_stream(element));
    }
    if (auto it = doc.find("format"); it != doc.end() && it->is_object()) {
        result.format.filename = text_member(*it, "filename");
        result.format.format_name = text_member(*it, "format_name");
        result.format.duration = text_member(*it, "duration");
        result.format.size = text_member(*it, "size");
        result.format.bit_rate = text_member(*it, "bit_rate");
    }
    return result;
}

namespace {

// ffprobe on `input` (a path argument), with `inherit_fds` passed on.
ProbeResult run_ffprobe(std::string input, std::vector<int> inherit_fds, const ProbeOptions& options) {
    process::Result run;
    try {
        run = process::run({.argv = {options.program, "-v", "quiet", "-print_format", "json",
                                     "-show_format", "-show_streams", std::move(input)},
                            .timeout = options.timeout,
                            .inherit_fds = std::move(inherit_fds)});
    } catch (const Error& e) {
        // This call must not return, or the code below would judge a run that never took place.
        e.rethrow_with_context("Failed to run ffprobe");
    }
    if (run.timed_out) {
        // Converted to floating-point seconds so that fractions survive: 1500 ms reads as 1.5s.
        auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(options.timeout).count();
        throw Error(fmt::format("ffprobe timed out after {}s", secs));
    }
    if (!run.success()) throw Error("ffprobe failed: " + run.err);
    return parse_ffprobe_output(run.out);
}

}  // namespace

ProbeResult probe_video(std::string_view path, const ProbeOptions& options) {
    return run_ffprobe(process::path_argument(path), {}, options);
}

ProbeResult probe_open_file(int fd, std::string_view path, const ProbeOptions& options) {
    // The child inherits the descriptor under the same number and opens it through this path, so
    // fd must stay open during the call.
    const std::string child_path = "/dev/fd/" + std::to_string(fd);
    ProbeResult result = run_ffprobe(child_path, {fd}, options);
    // ffprobe reports the name it was given. Only that exact name is replaced by the caller's
    // path; a missing or different one is left alone.
    if (result.format.filename == child_path) result.format.filename = std::string(path);
    return result;
}

// Does not pass through map_stream: how unusual members are treated is up to json::from_string.
ProbeResult probe_from_json(std::string_view text) { return json::from_string<ProbeResult>(text); }

}  // namespace quorvane::core
