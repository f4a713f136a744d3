// test-labels: core
#include "core/db/processor_types.hpp"

#include <algorithm>
#include <unordered_map>

#include <gtest/gtest.h>

namespace db = quorvane::core::db;
using db::ProcessorType;

namespace {

TEST(ProcessorType, TextsRoundTrip) {
    const std::pair<ProcessorType, const char*> kinds[] = {
        {ProcessorType::asr, "asr"},     {ProcessorType::cut, "cut"},
        {ProcessorType::yolo, "yolo"},   {ProcessorType::ocr, "ocr"},
        {ProcessorType::face, "face"},   {ProcessorType::pose, "pose"},
        {ProcessorType::asrx, "asrx"},   {ProcessorType::visual_chunk, "visual_chunk"},
        {ProcessorType::scene, "scene"}, {ProcessorType::story, "story"},
    };
    for (auto [kind, text] : kinds) {
        EXPECT_EQ(db::as_str(kind), text);
        EXPECT_EQ(db::processor_type_from_db_str(text), kind) << text;
    }
}

TEST(ProcessorType, OnlyExactTextsParse) {
    for (const char* text : {"ASR", "Cut", "visual-chunk", " asr", "asr ", "", "asrx\n", "skipped"}) {
        EXPECT_FALSE(db::processor_type_from_db_str(text).has_value()) << "'" << text << "'";
    }
}

TEST(ProcessorType, DefaultOrderPutsEveryKindAfterItsPrerequisites) {
    const std::vector<ProcessorType> expected = {
        ProcessorType::cut,  ProcessorType::scene, ProcessorType::asr,  ProcessorType::asrx,
        ProcessorType::yolo, ProcessorType::ocr,   ProcessorType::face, ProcessorType::pose,
        ProcessorType::visual_chunk, ProcessorType::story};
    auto all = db::all_processor_types();
    EXPECT_EQ(all, expected);
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (ProcessorType dep : db::dependencies(all[i])) {
            auto at = std::find(all.begin(), all.end(), dep);
            EXPECT_LT(at - all.begin(), static_cast<std::ptrdiff_t>(i)) << db::as_str(all[i]);
        }
    }
}

TEST(ProcessorType, DependencyTable) {
    using P = ProcessorType;
    const std::pair<P, std::vector<P>> table[] = {
        {P::asr, {}},   {P::cut, {}},  {P::yolo, {}},         {P::ocr, {}},
        {P::face, {}},  {P::pose, {}}, {P::asrx, {P::asr}},   {P::visual_chunk, {P::yolo}},
        {P::scene, {P::cut}},
        {P::story, {P::asr, P::asrx, P::cut, P::yolo, P::face}},
    };
    for (const auto& [kind, deps] : table) EXPECT_EQ(db::dependencies(kind), deps) << db::as_str(kind);
}

TEST(ProcessorType, KeysAMapByKind) {
    std::unordered_map<ProcessorType, int> by_kind;
    for (int round = 0; round < 2; ++round) {
        for (ProcessorType p : db::all_processor_types()) by_kind[p] += 1;
    }
    EXPECT_EQ(by_kind.size(), 10u);
    EXPECT_EQ(by_kind[*db::processor_type_from_db_str("story")], 2);
    EXPECT_EQ(std::hash<ProcessorType>{}(ProcessorType::ocr),
              std::hash<ProcessorType>{}(*db::processor_type_from_db_str("ocr")));
}

TEST(JobStatus, TextsRoundTripAndStayWithinTheirOwnEnumeration) {
    using M = db::MonitorJobStatus;
    using R = db::ProcessorJobStatus;
    const std::pair<M, const char*> monitor[] = {
        {M::pending, "pending"}, {M::running, "running"}, {M::completed, "completed"},
        {M::failed, "failed"},   {M::cancelled, "cancelled"}};
    for (auto [s, text] : monitor) {
        EXPECT_EQ(db::as_str(s), text);
        EXPECT_EQ(db::monitor_job_status_from_db_str(text), s);
    }
    const std::pair<R, const char*> processor[] = {
        {R::pending, "pending"}, {R::running, "running"}, {R::completed, "completed"},
        {R::failed, "failed"},   {R::skipped, "skipped"}};
    for (auto [s, text] : processor) {
        EXPECT_EQ(db::as_str(s), text);
        EXPECT_EQ(db::processor_job_status_from_db_str(text), s);
    }
    EXPECT_FALSE(db::monitor_job_status_from_db_str("skipped"));
    EXPECT_FALSE(db::processor_job_status_from_db_str("cancelled"));
    EXPECT_FALSE(db::monitor_job_status_from_db_str("Pending"));
    EXPECT_FALSE(db::processor_job_status_from_db_str(""));
}

}  // namespace
