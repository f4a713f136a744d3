/*
 * Limits how many ffmpeg runs go on at once, how long each may take and how long a span may be
 * asked for. FfmpegGate::run counts each admitted call in running_ and each queued one in
 * waiting_, both guarded by mutex_, and runs the child with the lock released. A finished run
 * gives its slot back and wakes one waiter. bounded_span uses the settings but not the counts.
 */
#include "api/routes/media/ffmpeg_gate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "api/http/errors.hpp"
#include "core/config.hpp"
#include "core/process/scope.hpp"

namespace quorvane::api::routes::media {

namespace {

std::uint64_t number_setting(const char* name, std::uint64_t fallback) {
    const std::uint64_t v = core::config::parse::seconds(core::config::read_env(name), fallback);
    return v == 0 ? fallback : v;
}

std::chrono::milliseconds seconds_setting(const char* name, std::uint64_t fallback) {
    // The cap is applied before the conversion to milliseconds, so a huge setting cannot overflow
    // it.
    return std::chrono::seconds(std::min<std::uint64_t>(number_setting(name, fallback), 86'400));
}

// How often a waiting request looks whether its client has left.
constexpr std::chrono::milliseconds kCancelCheck{50};

}  // namespace

FfmpegGateSettings FfmpegGateSettings::from_env() {
    FfmpegGateSettings s;
    // hardware_concurrency may return 0 when the count is not known, and the fallback must not be
    // 0.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    s.max_runs = static_cast<std::size_t>(std::min<std::uint64_t>(number_setting("QUORVANE_FFMPEG_MAX_RUNS", cores), 4096));
    s.queue_wait = seconds_setting("QUORVANE_FFMPEG_QUEUE_WAIT", 2);
    s.run_timeout = seconds_setting("QUORVANE_FFMPEG_TIMEOUT", 120);
    s.max_span_seconds = static_cast<double>(std::min<std::uint64_t>(number_setting("QUORVANE_MEDIA_MAX_SPAN", 300), 86'400));
    return s;
}

FfmpegGate::FfmpegGate(FfmpegGateSettings settings) : settings_(settings) {
    // With 0, both limit checks in run would hold at once and every call would be refused.
    if (settings_.max_runs == 0) settings_.max_runs = 1;
}

std::size_t FfmpegGate::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

core::process::Result FfmpegGate::run(core::process::Command command) {
    const auto scope = core::process::current_scope();
    {
        std::unique_lock lock(mutex_);
        if (running_ >= settings_.max_runs) {
            // With max_runs 4, four running and four waiting, a ninth call is refused without
            // waiting.
            if (waiting_ >= settings_.max_runs) throw http::ServiceBusy(kRetryAfterSeconds);
            ++waiting_;
            const auto until = std::chrono::steady_clock::now() + settings_.queue_wait;
            bool cancelled = false;
            // Checked again after every wake-up, since a wake-up may be spurious or a new caller
            // may have taken the slot first.
            while (running_ >= settings_.max_runs) {
                if (scope && scope->cancelled()) {
                    cancelled = true;
                    break;
                }
                const auto now = std::chrono::steady_clock::now();
                if (now >= until) break;
                // Only a freed slot notifies freed_, so the wait is cut into short slices to
                // notice a cancelled scope.
                freed_.wait_until(lock, std::min(until, now + kCancelCheck));
            }
            --waiting_;
            if (cancelled) {
                core::process::Result r;
                r.started = false;
                r.killed = true;
                return r;
            }
            if (running_ >= settings_.max_runs) throw http::ServiceBusy(kRetryAfterSeconds);
        }
        // Still under the lock, so two callers cannot both take the last slot.
        ++running_;
    }
    // Gives the slot back on every way out, also when the run throws. It notifies after unlocking,
    // so the woken waiter does not block on the mutex.
    struct Release {
        FfmpegGate& gate;
        ~Release() {
            {
                std::lock_guard lock(gate.mutex_);
                --gate.running_;
            }
            gate.freed_.notify_one();
        }
    } release{*this};
    if (!command.timeout || *command.timeout > settings_.run_timeout) command.timeout = settings_.run_timeout;
    return core::process::run(command);
}

FfmpegGate& shared_ffmpeg_gate() {
    static FfmpegGate gate(FfmpegGateSettings::from_env());
    return gate;
}

double bounded_span(double start, double span, double video_length, const FfmpegGateSettings& settings) {
    // The cut comes before the limit check: in a 60 s video, start 50 and span 30 give 10, while
    // start 70 leaves -10 and is refused. A negative start counts as 0.
    if (std::isfinite(video_length) && video_length > 0) span = std::min(span, video_length - std::max(start, 0.0));
    if (!std::isfinite(span) || span <= 0 || span > settings.max_span_seconds) throw http::BadRequest();
    return span;
}

double bounded_span(double start, double span, double video_length) {
    return bounded_span(start, span, video_length, shared_ffmpeg_gate().settings());
}

}  // namespace quorvane::api::routes::media
