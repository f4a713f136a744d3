#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/process/child.hpp"

// The bound on the media routes' ffmpeg work. Clips, thumbnails and overlay renders are public
// and each holds a worker thread and CPU for as long as ffmpeg runs, so the runs are gated:
// at most `max_runs` at once, each with a time-out, and spans no longer than `max_span_seconds`.
// A run inside a request is also killed when the request's scope is cancelled (the client
// left, or the server stops; core/process/scope.hpp).
namespace quorvane::api::routes::media {

struct FfmpegGateSettings {
    std::size_t max_runs = 4;                     // QUORVANE_FFMPEG_MAX_RUNS, default: the cores
    std::chrono::milliseconds queue_wait{2'000};  // QUORVANE_FFMPEG_QUEUE_WAIT, seconds, 2
    std::chrono::milliseconds run_timeout{120'000};  // QUORVANE_FFMPEG_TIMEOUT, seconds, 120
    double max_span_seconds = 300;                // QUORVANE_MEDIA_MAX_SPAN, seconds, 300

    // The settings from the environment (0 or unreadable: the default).
    static FfmpegGateSettings from_env();
};

// The seconds a 503 asks the client to wait before it tries again.
inline constexpr unsigned kRetryAfterSeconds = 2;

// Admits ffmpeg runs. Safe to share between threads.
class FfmpegGate {
public:
    explicit FfmpegGate(FfmpegGateSettings settings);
    FfmpegGate(const FfmpegGate&) = delete;
    FfmpegGate& operator=(const FfmpegGate&) = delete;

    // Runs `command` (ffmpeg) once a slot is free, with the gate's time-out unless the command
    // has a shorter one. A request waits at most queue_wait for a slot, and only while fewer than
    // max_runs others wait; otherwise it throws http::ServiceBusy (503, Retry-After). A request
    // whose scope is cancelled while it waits gets a run that never started (killed). Otherwise
    // as core::process::run (a time-out is a result, timed_out set).
    core::process::Result run(core::process::Command command);

    const FfmpegGateSettings& settings() const noexcept { return settings_; }
    std::size_t running() const;

private:
    FfmpegGateSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
};

// The process's gate, made from FfmpegGateSettings::from_env() on first use.
FfmpegGate& shared_ffmpeg_gate();

// The span of a clip that starts `start` seconds into a video `video_length` seconds long (0 or
// less: not known) and asks for `span` seconds: cut at the video's end, and refused (throws
// http::BadRequest, 400) when nothing is left or it is longer than the settings' maximum.
double bounded_span(double start, double span, double video_length, const FfmpegGateSettings& settings);

// bounded_span with the settings of the process's gate (shared_ffmpeg_gate()).
double bounded_span(double start, double span, double video_length);

}  // namespace quorvane::api::routes::media
