#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The in-memory progress of the nine analysis modules that the process command runs for one
// video: written by the Redis progress listener and the module runners, drawn by the progress
// screen (screen.hpp). Nothing here is stored.
namespace quorvane::ui::progress {

// The clock of the elapsed times. Every operation that can start or end a row takes the
// instant as an argument (defaulting to now), so tests can drive the time.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The kind of one row; a different type from the store's ProcessorType, with its own order.
enum class ProcessorType { ASR, CUT, ASRX, YOLO, OCR, Face, Pose, Story, Caption };

// Every kind in display order.
inline constexpr ProcessorType kAllProcessorTypes[] = {
    ProcessorType::ASR,  ProcessorType::CUT,  ProcessorType::ASRX,
    ProcessorType::YOLO, ProcessorType::OCR,  ProcessorType::Face,
    ProcessorType::Pose, ProcessorType::Story, ProcessorType::Caption};

// "ASR", "CUT", "ASRX", "YOLO", "OCR", "Face", "Pose", "Story", "Caption".
std::string_view as_str(ProcessorType type) noexcept;

// Upper-cases `name` with the full Unicode case mapping and maps "ASR", "CUT", "ASRX", "YOLO",
// "OCR", "FACE", "POSE", "STORY", "CAPTION" to their kinds; any other name gives nullopt.
std::optional<ProcessorType> processor_type_from_name(std::string_view name);

enum class ProcessorStatus { Pending, Running, Completed, Failed };

// One row. A plain value: copying copies every field.
struct ProcessorProgress {
    ProcessorType processor_type;
    ProcessorStatus status = ProcessorStatus::Pending;
    std::uint32_t current = 0;
    std::uint32_t total = 0;  // 0: unknown
    // Whole seconds the module has been running: advanced for each frame while the row is
    // Running (see ProgressState::frame_copy) and kept once it completes or fails.
    std::uint64_t elapsed_secs = 0;
    std::string message{};
    // The instant the row last became Running; nullopt before that.
    std::optional<Instant> running_since{};

    // A Pending row with nothing done and nothing known.
    static ProcessorProgress create(ProcessorType type);

    // Running from `now`, nothing done yet, `total` units to do; the message stays.
    void start(std::uint32_t total, Instant now = Clock::now());
    // Completed with current = total and `message` as its message.
    void complete(std::string message, Instant now = Clock::now());

    // current / total, 0.0 when the total is unknown; not clamped (above 1.0 when current
    // exceeds total).
    double progress_ratio() const noexcept;

    // The estimated remaining time from elapsed_secs and the ratio: none for a Completed row,
    // for an unknown total or while nothing is done; never below zero.
    std::optional<std::chrono::nanoseconds> eta() const noexcept;

    // Sets elapsed_secs to the whole seconds from running_since to `now` (0 when `now` is
    // earlier). Does nothing when the row never ran.
    void advance_elapsed(Instant now) noexcept;
};

// The whole picture of one run: always nine rows, one per kind, in kind order. A plain value.
struct ProgressState {
    std::vector<ProcessorProgress> processors;
    std::string video_name;
    bool running = false;  // between start and stop; the screen's footer depends on it

    // Nine Pending rows, not running.
    static ProgressState create(std::string video_name);

    void start() noexcept { running = true; }
    void stop() noexcept { running = false; }

    // The row of that kind; always present.
    ProcessorProgress& get_processor(ProcessorType type);
    const ProcessorProgress& get_processor(ProcessorType type) const;

    // Applies one progress event of the Redis progress channel. The processor name is matched
    // case-insensitively (processor_type_from_name); an unknown name changes nothing. The
    // event type is compared exactly:
    //   "START", "INFO"  Running;
    //   "PROGRESS"       Running, current then total taken from the event when it carries them;
    //   "COMPLETE"       Completed, current = total;
    //   "ERROR"          Failed;
    //   anything else    nothing changes.
    // A message the event carries replaces the row's message. No transition is refused. A row
    // that becomes Running starts its elapsed time at `now`; one that completes or fails keeps
    // its elapsed time from `now`.
    void update_from_redis(std::string_view event_type, std::string_view processor_name,
                           std::optional<std::uint32_t> current,
                           std::optional<std::uint32_t> total,
                           std::optional<std::string> message, Instant now = Clock::now());

    // Rows that are Completed (Failed rows do not count).
    std::size_t completed_count() const noexcept;
    std::size_t total_count() const noexcept { return processors.size(); }
    // The mean progress_ratio over all rows.
    double overall_progress() const noexcept;

    // A copy for one frame of the screen: every Running row's elapsed_secs is the whole
    // seconds since it became Running, as of `now`; other rows keep theirs.
    ProgressState frame_copy(Instant now) const;
};

// The state of one run behind its lock, shared by reference count (std::shared_ptr) between
// the command, the listener, the module runners and the screen. Safe to share between
// threads: every access goes through `with`, which holds the lock for the whole call. Never
// ask the screen to redraw from inside `with` (render takes this lock itself).
class SharedState {
public:
    explicit SharedState(ProgressState state) : state_(std::move(state)) {}
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // Runs `body` with the state under the lock and returns what it returns.
    template <typename Body>
    auto with(Body&& body) {
        std::lock_guard lock(mutex_);
        return std::forward<Body>(body)(state_);
    }

private:
    std::mutex mutex_;
    ProgressState state_;
};

}  // namespace quorvane::ui::progress
