// test-labels: core
#include "core/db/time_text.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace db = quorvane::core::db;
using namespace std::chrono;

namespace {

// Fields are taken as UTC, and us is added as whole microseconds, so half a second is 500000.
db::UtcTimestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t us = 0) {
    return time_point_cast<microseconds>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) +
                                         seconds(s)) +
           microseconds(us);
}

TEST(TimestampText, ReadsTheIsoFormsPostgresWrites) {
    struct Case {
        std::string text;
        std::optional<db::UtcTimestamp> instant;
    };
    // An offset is subtracted to reach UTC: 12:00 at +02 is 10:00, 12:00 at -03:30 is 15:30, and
    // midnight at +00:19:32 falls on the previous day, here in the previous year. Text without an
    // offset is read as UTC. nullopt rows must be refused whole, even when only the tail is
    // malformed.
    const Case kCases[] = {
        {"2024-05-01 12:00:00", at(2024, 5, 1, 12, 0, 0)},
        {"2024-05-01T12:00:00", at(2024, 5, 1, 12, 0, 0)},
        {"2024-05-01 12:00:00.5+02", at(2024, 5, 1, 10, 0, 0, 500000)},
        {"2024-05-01 12:00:00.123456-03:30", at(2024, 5, 1, 15, 30, 0, 123456)},
        {"1900-01-01 00:00:00+00:19:32", at(1899, 12, 31, 23, 40, 28)},
        {"2024-02-29 23:59:59.000001+00", at(2024, 2, 29, 23, 59, 59, 1)},
        {"2023-02-29 00:00:00", std::nullopt},  // no such day
        {"2024-05-01 12:00", std::nullopt},
        {"2024-05-01 12:00:0x", std::nullopt},
        {"2024/05/01 12:00:00", std::nullopt},
        {"2024-05-01 12:00:00 UTC", std::nullopt},
        {"2024-05-01 12:00:00+2", std::nullopt},
        {"2024-05-01 12:00:00+02:3", std::nullopt},
        {"2024-05-01 12:00:00+02x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : kCases) {
        // All rows share one assertion, so the trace tells which text failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(db::parse_timestamp_text(c.text), c.instant);
    }
}

TEST(TimestampText, ReadsBackWhatTheParameterFormWrites) {
    // The 60 microseconds need their leading zeros: .000060 read back as .60 would be 600000.
    for (auto t : {at(2024, 5, 1, 12, 0, 0), at(1999, 12, 31, 23, 59, 59, 999999), at(2030, 1, 2, 3, 4, 5, 60)}) {
        EXPECT_EQ(db::parse_timestamp_text(db::timestamp_param(t)), t) << db::timestamp_param(t);
    }
}

}  // namespace
