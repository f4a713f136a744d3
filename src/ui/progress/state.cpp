/*
 * Keeps each module's status, counts and elapsed time for one run and derives ratios, remaining
 * time and totals from them. Events arrive by module name, are matched to a row and change its
 * status. Elapsed time is not ticking in the stored rows: it is worked out from running_since when
 * a row stops running or when a frame is copied, and eta relies on that refreshed value. Nothing
 * here locks, so shared use has to go through SharedState::with.
 */
#include "ui/progress/state.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/text/case.hpp"

namespace quorvane::ui::progress {

std::string_view as_str(ProcessorType type) noexcept {
    switch (type) {
        case ProcessorType::ASR: return "ASR";
        case ProcessorType::CUT: return "CUT";
        case ProcessorType::ASRX: return "ASRX";
        case ProcessorType::YOLO: return "YOLO";
        case ProcessorType::OCR: return "OCR";
        case ProcessorType::Face: return "Face";
        case ProcessorType::Pose: return "Pose";
        case ProcessorType::Story: return "Story";
        case ProcessorType::Caption: return "Caption";
    }
    return "";
}

std::optional<ProcessorType> processor_type_from_name(std::string_view name) {
    // The full mapping: "ß" -> "SS", "ſ" -> "S".
    const std::string upper = core::text::unicode_upper(name);
    // These are upper-case forms for matching, not the display names: "Face" from as_str is found
    // here as "FACE". A new kind needs an entry in both functions and in kAllProcessorTypes.
    static constexpr std::pair<std::string_view, ProcessorType> kNames[] = {
        {"ASR", ProcessorType::ASR},     {"CUT", ProcessorType::CUT},
        {"ASRX", ProcessorType::ASRX},   {"YOLO", ProcessorType::YOLO},
        {"OCR", ProcessorType::OCR},     {"FACE", ProcessorType::Face},
        {"POSE", ProcessorType::Pose},   {"STORY", ProcessorType::Story},
        {"CAPTION", ProcessorType::Caption}};
    for (const auto& [text_form, type] : kNames) {
        if (upper == text_form) return type;
    }
    return std::nullopt;
}

ProcessorProgress ProcessorProgress::create(ProcessorType type) {
    return ProcessorProgress{.processor_type = type};
}

// Restarts the clock and counts even if the row is already Running, unlike a "START" event in
// update_from_redis, which leaves a running row's clock alone.
void ProcessorProgress::start(std::uint32_t units, Instant now) {
    status = ProcessorStatus::Running;
    current = 0;
    total = units;
    elapsed_secs = 0;
    running_since = now;
}

void ProcessorProgress::complete(std::string text, Instant now) {
    // Has to come before the status changes. A row that is not Running keeps its recorded time, so
    // completing it twice does not lengthen it.
    if (status == ProcessorStatus::Running) advance_elapsed(now);
    status = ProcessorStatus::Completed;
    current = total;
    message = std::move(text);
}

double ProcessorProgress::progress_ratio() const noexcept {
    if (total == 0) return 0.0;
    return static_cast<double>(current) / static_cast<double>(total);
}

std::optional<std::chrono::nanoseconds> ProcessorProgress::eta() const noexcept {
    if (status == ProcessorStatus::Completed || total == 0 || current == 0) return std::nullopt;
    double ratio = progress_ratio();
    if (!(ratio > 0.0)) return std::nullopt;
    double elapsed_ns = static_cast<double>(elapsed_secs) * 1e9;
    // For example, 30 s spent on 25 of 100 units gives 30 / 0.25 - 30 = 90 s remaining.
    double remaining_ns = elapsed_ns / ratio - elapsed_ns;
    // Reached when current is at or above total, and also when elapsed_secs is still 0, so a row
    // in its first second reports zero rather than no estimate.
    if (!(remaining_ns > 0.0)) return std::chrono::nanoseconds{0};
    // A tiny ratio over a long time would overflow the duration: saturate instead.
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    // As a double, the largest int64 rounds up to 2^63, which the cast below could not hold, so
    // equality has to saturate too.
    if (remaining_ns >= kMax) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds{static_cast<std::int64_t>(remaining_ns)};
}

void ProcessorProgress::advance_elapsed(Instant now) noexcept {
    if (!running_since) return;
    auto since = now - *running_since;
    // Whole seconds are cut, so 2.9 s counts as 2. A negative span is caught first because it
    // would wrap to a huge unsigned number.
    elapsed_secs = since.count() > 0
                       ? static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(since).count())
                       : 0;
}

ProgressState ProgressState::create(std::string video_name) {
    ProgressState state;
    state.video_name = std::move(video_name);
    // Gives every kind one row, which is what get_processor depends on to find its match.
    for (ProcessorType type : kAllProcessorTypes) {
        state.processors.push_back(ProcessorProgress::create(type));
    }
    return state;
}

ProcessorProgress& ProgressState::get_processor(ProcessorType type) {
    for (auto& row : processors) {
        if (row.processor_type == type) return row;
    }
    throw std::logic_error("progress state without a row for " + std::string(as_str(type)));
}

const ProcessorProgress& ProgressState::get_processor(ProcessorType type) const {
    // The cast relies on the other overload only searching; it must not start changing the state.
    return const_cast<ProgressState&>(*this).get_processor(type);
}

void ProgressState::update_from_redis(std::string_view event_type,
                                      std::string_view processor_name,
                                      std::optional<std::uint32_t> current,
                                      std::optional<std::uint32_t> total,
                                      std::optional<std::string> message, Instant now) {
    std::optional<ProcessorType> type = processor_type_from_name(processor_name);
    if (!type) return;
    ProcessorProgress& row = get_processor(*type);

    // Saved before either lambda changes the status, since both need to know what the row was
    // doing when the event arrived.
    const bool was_running = row.status == ProcessorStatus::Running;
    auto become_running = [&] {
        // Repeated events on a Running row keep its clock. A Completed or Failed row that gets
        // "PROGRESS" starts again from zero seconds, but keeps its old counts unless the event
        // carries new ones.
        if (!was_running) {
            row.running_since = now;
            row.elapsed_secs = 0;
        }
        row.status = ProcessorStatus::Running;
    };
    auto stop_running = [&](ProcessorStatus status) {
        // A second "COMPLETE" or "ERROR" finds the row already stopped and leaves its elapsed time
        // as it was.
        if (was_running) row.advance_elapsed(now);
        row.status = status;
    };

    if (event_type == "START" || event_type == "INFO") {
        become_running();
    } else if (event_type == "PROGRESS") {
        become_running();
        if (current) row.current = *current;
        if (total) row.total = *total;
    } else if (event_type == "COMPLETE") {
        stop_running(ProcessorStatus::Completed);
        row.current = row.total;
    } else if (event_type == "ERROR") {
        // The counts stay where the failure left them, so the row still adds its partial ratio to
        // the overall progress.
        stop_running(ProcessorStatus::Failed);
    } else {
        // Returning here also skips the message below, so an unknown event type leaves the row
        // untouched.
        return;
    }
    if (message) row.message = std::move(*message);
}

std::size_t ProgressState::completed_count() const noexcept {
    std::size_t count = 0;
    for (const auto& row : processors) {
        if (row.status == ProcessorStatus::Completed) ++count;
    }
    return count;
}

double ProgressState::overall_progress() const noexcept {
    if (processors.empty()) return 0.0;
    double sum = 0.0;
    // Each row weighs the same whatever its number of units: with nine rows, three at 1.0, one at
    // 0.5 and the rest at 0, the result is 3.5 / 9, about 0.389.
    for (const auto& row : processors) sum += row.progress_ratio();
    return sum / static_cast<double>(processors.size());
}

ProgressState ProgressState::frame_copy(Instant now) const {
    ProgressState copy = *this;
    for (auto& row : copy.processors) {
        // Only the copy is brought up to date. Completed and Failed rows are passed over, as
        // advancing them would keep their clocks running after the end.
        if (row.status == ProcessorStatus::Running) row.advance_elapsed(now);
    }
    return copy;
}

}  // namespace quorvane::ui::progress
