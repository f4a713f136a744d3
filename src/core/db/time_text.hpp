#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Text forms of UTC instants used by the store's statements and records.
namespace quorvane::core::db {

using UtcTimestamp = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DD HH:MM:SS.ffffff+00": an unambiguous bound value for a timestamptz parameter,
// whatever the session's time zone.
std::string timestamp_param(UtcTimestamp time);

// "YYYY-MM-DD HH:MM:SS UTC", with ".mmm" before " UTC" when the instant has whole milliseconds
// beyond the second and ".uuuuuu" when it has a finer fraction.
std::string utc_text(UtcTimestamp time);

// The instant of "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]]" ('T' also allowed between date
// and time), as PostgreSQL writes a timestamp with DateStyle ISO; a text without an offset
// counts as UTC. Nullopt for any other form or a day that does not exist.
std::optional<UtcTimestamp> parse_timestamp_text(std::string_view text);

}  // namespace quorvane::core::db
