#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/db/time_text.hpp"

// What the administrative commands (`api-key`, `gitea`, `n8n`) print alike: their box lines,
// the minute form of an instant, cut names, and secrets taken from standard input.
namespace quorvane::workbench::admin {

// "\n┌" + 77 "─" + "┐\n" and "└" + 77 "─" + "┘\n".
extern const std::string kWideTop;
extern const std::string kWideBottom;
// The same with 76 "─", and the rule "├" + 76 "─" + "┤\n".
extern const std::string kTableTop;
extern const std::string kTableRule;
extern const std::string kTableBottom;
// The same with 41 "─".
extern const std::string kSmallTop;
extern const std::string kSmallRule;
extern const std::string kSmallBottom;

// "YYYY-MM-DD HH:MM" of the instant in UTC (seconds and fraction dropped).
std::string minute_text(core::db::UtcTimestamp time);

// The text itself, or its first `keep` characters when it has `cut_from` characters or more
// (no ellipsis; characters, not bytes).
std::string cut_name(std::string_view text, std::size_t cut_from, std::size_t keep);

// The value of a secret option: `value` itself, or when it is "-" the first line of `in`
// without its line feed (and a carriage return before it), so the secret stays out of the
// process list and the shell's history. Throws quorvane::Error naming the option when `in`
// holds nothing at all.
std::string secret_value(const std::string& value, std::string_view option, std::istream& in);

}  // namespace quorvane::workbench::admin
