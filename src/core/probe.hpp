#pragma once

// The media probe: ffprobe's report of a file's streams and container, copied without
// interpretation (frame rates, durations and counts stay the texts ffprobe printed).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace quorvane::core {

// One stream as ffprobe lists it. A plain record.
struct StreamInfo {
    std::uint32_t index = 0;
    std::optional<std::string> codec_name;
    std::optional<std::string> codec_type;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> r_frame_rate;
    std::optional<std::string> nb_frames;
    std::optional<std::string> duration;
    std::optional<std::string> sample_rate;
    std::optional<std::uint32_t> channels;
    std::optional<nlohmann::json> tags;  // the "tags" member whatever its type (null included)

    bool operator==(const StreamInfo&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<StreamInfo>(
            "StreamInfo", j::field("index", &StreamInfo::index),
            j::field("codec_name", &StreamInfo::codec_name), j::field("codec_type", &StreamInfo::codec_type),
            j::field("width", &StreamInfo::width), j::field("height", &StreamInfo::height),
            j::field("r_frame_rate", &StreamInfo::r_frame_rate), j::field("nb_frames", &StreamInfo::nb_frames),
            j::field("duration", &StreamInfo::duration), j::field("sample_rate", &StreamInfo::sample_rate),
            j::field("channels", &StreamInfo::channels), j::field("tags", &StreamInfo::tags));
    }
};

// The container. A plain record; every field optional.
struct FormatInfo {
    std::optional<std::string> filename;
    std::optional<std::string> format_name;
    std::optional<std::string> duration;
    std::optional<std::string> size;
    std::optional<std::string> bit_rate;

    bool operator==(const FormatInfo&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<FormatInfo>(
            "FormatInfo", j::field("filename", &FormatInfo::filename),
            j::field("format_name", &FormatInfo::format_name), j::field("duration", &FormatInfo::duration),
            j::field("size", &FormatInfo::size), j::field("bit_rate", &FormatInfo::bit_rate));
    }
};

// Streams in ffprobe's order and the container. A plain record owned by the caller. Its JSON
// forms (every key written, absent values as null) come from core::json: to_value,
// to_string, to_pretty_string, and from_string / from_file to read a stored probe back.
struct ProbeResult {
    std::vector<StreamInfo> streams;
    FormatInfo format;

    bool operator==(const ProbeResult&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<ProbeResult>("ProbeResult", j::field("streams", &ProbeResult::streams),
                                      j::field("format", &ProbeResult::format));
    }
};

struct ProbeOptions {
    std::string program = "ffprobe";                 // a bare name is looked up on the PATH
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Runs ffprobe on `path` and returns what it reports. The path is passed so that ffprobe can
// take it neither for an option nor for a URL. Blocks until ffprobe ends. Throws
// quorvane::Error: "Failed to run ffprobe" (the system's error as cause) when it cannot be
// started, "ffprobe timed out after 60s" when it does not end in time (it is killed),
// "ffprobe failed: {standard error}" on a failure status, "Failed to parse ffprobe output" (the
// parser's error as cause) when its output is not JSON.
ProbeResult probe_video(std::string_view path, const ProbeOptions& options = {});

// probe_video of the open regular file `fd` (above 2; ffprobe inherits it and reads
// "/dev/fd/{fd}"), so what is probed is that very file whatever lies at its path by then; the
// result's format filename, which names the descriptor, is given as `path`. The descriptor stays
// the caller's. Throws as probe_video.
ProbeResult probe_open_file(int fd, std::string_view path, const ProbeOptions& options = {});

// Maps ffprobe's JSON document as probe_video does: members of another type than expected
// give absent values, a missing index 0, missing "streams" an empty list. Throws quorvane::Error
// ("Failed to parse ffprobe output") when `output` is not one JSON value.
ProbeResult parse_ffprobe_output(std::string_view output);

// Reads a stored probe (the JSON that to_string / to_pretty_string wrote). Throws
// core::json::ReadError when it is not a ProbeResult.
ProbeResult probe_from_json(std::string_view text);

}  // namespace quorvane::core
