#pragma once

#include <chrono>
#include <string>

// Text forms of UTC instants used by the store's statements and records.
namespace quorvane::core::db {

using UtcTimestamp = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DD HH:MM:SS.ffffff+00": an unambiguous bound value for a timestamptz parameter,
// whatever the session's time zone.
std::string timestamp_param(UtcTimestamp time);

// "YYYY-MM-DD HH:MM:SS UTC", with ".mmm" before " UTC" when the instant has whole milliseconds
// beyond the second and ".uuuuuu" when it has a finer fraction.
std::string utc_text(UtcTimestamp time);

}  // namespace quorvane::core::db
