/*
 * Formats the shared pieces of command output and resolves option secrets. The border strings are
 * built during static initialisation, so initialisers of statics in other source files must not
 * rely on them.
 */
#include "workbench/admin_text.hpp"

#include <chrono>
#include <istream>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text/display.hpp"

namespace quorvane::workbench::admin {

namespace {

std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

const std::string kWideTop = "\n┌" + repeated("─", 77) + "┐\n";
const std::string kWideBottom = "└" + repeated("─", 77) + "┘\n";
const std::string kTableTop = "\n┌" + repeated("─", 76) + "┐\n";
const std::string kTableRule = "├" + repeated("─", 76) + "┤\n";
const std::string kTableBottom = "└" + repeated("─", 76) + "┘\n";
const std::string kSmallTop = "\n┌" + repeated("─", 41) + "┐\n";
const std::string kSmallRule = "├" + repeated("─", 41) + "┤\n";
const std::string kSmallBottom = "└" + repeated("─", 41) + "┘\n";

std::string minute_text(core::db::UtcTimestamp time) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps instants before 1970 right: one second before the
    // epoch gives 1969-12-31 23:59.
    const auto minute = floor<minutes>(time);
    const auto day = floor<days>(minute);
    const year_month_day date{day};
    const hh_mm_ss<minutes> clock{minute - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count());
}

std::string cut_name(std::string_view text, std::size_t cut_from, std::size_t keep) {
    // With cut_from 21 and keep 17, a 20-character text stays whole and one of 21 characters is
    // cut to 17.
    if (core::text::char_count(text) >= cut_from) return core::text::take_chars(text, keep);
    return std::string(text);
}

std::string secret_value(const std::string& value, std::string_view option, std::istream& in) {
    if (value != "-") return value;
    std::string line;
    // This fails only when nothing can be read; an empty first line succeeds and gives an empty
    // value.
    if (!std::getline(in, line)) {
        throw Error(fmt::format("No value for {} on standard input", option));
    }
    // Input with CRLF line ends leaves the carriage return behind, which would otherwise become
    // part of the secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace quorvane::workbench::admin
