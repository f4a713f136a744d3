/*
 * Maps the processor kinds and the two job-status enums to and from their database text, and gives
 * the kinds' default order and prerequisites. Each enum has one table of pairs that text_of scans
 * by value and value_of by text, so the two directions cannot drift apart. Nothing here changes at
 * run time; a new enumerator needs its row in a table, and a new kind also its place in the order
 * and its prerequisites.
 */
#include "core/db/processor_types.hpp"

#include <array>
#include <utility>

namespace quorvane::core::db {
namespace {

using P = ProcessorType;

// The size is spelled out, so it must grow together with the rows: a place left unfilled would
// hold asr with an empty text, and the empty text would then parse as asr.
constexpr std::array<std::pair<P, std::string_view>, 10> kProcessorTexts{{
    {P::asr, "asr"},
    {P::cut, "cut"},
    {P::yolo, "yolo"},
    {P::ocr, "ocr"},
    {P::face, "face"},
    {P::pose, "pose"},
    {P::asrx, "asrx"},
    {P::visual_chunk, "visual_chunk"},
    {P::scene, "scene"},
    {P::story, "story"},
}};

constexpr std::array<std::pair<MonitorJobStatus, std::string_view>, 5> kMonitorTexts{{
    {MonitorJobStatus::pending, "pending"},
    {MonitorJobStatus::running, "running"},
    {MonitorJobStatus::completed, "completed"},
    {MonitorJobStatus::failed, "failed"},
    {MonitorJobStatus::cancelled, "cancelled"},
}};

constexpr std::array<std::pair<ProcessorJobStatus, std::string_view>, 5> kProcessorJobTexts{{
    {ProcessorJobStatus::pending, "pending"},
    {ProcessorJobStatus::running, "running"},
    {ProcessorJobStatus::completed, "completed"},
    {ProcessorJobStatus::failed, "failed"},
    {ProcessorJobStatus::skipped, "skipped"},
}};

template <typename E, std::size_t N>
std::string_view text_of(const std::array<std::pair<E, std::string_view>, N>& table, E v) noexcept {
    for (const auto& [value, text] : table) {
        if (value == v) return text;
    }
    // Reached only by a value without a row, such as an integer cast to the enum; the caller gets
    // an empty view.
    return {};
}

template <typename E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table,
                          std::string_view text) noexcept {
    for (const auto& [value, t] : table) {
        if (t == text) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string_view as_str(ProcessorType type) noexcept { return text_of(kProcessorTexts, type); }

std::optional<ProcessorType> processor_type_from_db_str(std::string_view text) noexcept {
    return value_of(kProcessorTexts, text);
}

std::vector<ProcessorType> all_processor_types() {
    return {P::cut, P::scene, P::asr, P::asrx, P::yolo, P::ocr, P::face, P::pose, P::visual_chunk, P::story};
}

std::vector<ProcessorType> dependencies(ProcessorType type) {
    switch (type) {
        case P::asrx: return {P::asr};
        case P::visual_chunk: return {P::yolo};
        case P::scene: return {P::cut};
        // Names asr beside asrx although asrx already needs asr, so the caller has the full set
        // without following the chain.
        case P::story: return {P::asr, P::asrx, P::cut, P::yolo, P::face};
        case P::asr:
        case P::cut:
        case P::yolo:
        case P::ocr:
        case P::face:
        case P::pose:
            return {};
    }
    return {};
}

std::string_view as_str(MonitorJobStatus status) noexcept { return text_of(kMonitorTexts, status); }

std::optional<MonitorJobStatus> monitor_job_status_from_db_str(std::string_view text) noexcept {
    return value_of(kMonitorTexts, text);
}

std::string_view as_str(ProcessorJobStatus status) noexcept {
    return text_of(kProcessorJobTexts, status);
}

std::optional<ProcessorJobStatus> processor_job_status_from_db_str(std::string_view text) noexcept {
    return value_of(kProcessorJobTexts, text);
}

}  // namespace quorvane::core::db
