/*
 * Converts between UTC instants with microseconds and their text forms. Both writers go through
 * split and date_time, and differ only in how they show the fraction and the zone. The parser
 * reads the fixed 19-character date and time first, then an optional fraction, then an optional
 * offset, which it subtracts to reach UTC.
 */
#include "core/db/time_text.hpp"

#include <fmt/format.h>

namespace quorvane::core::db {
namespace {

struct Parts {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::microseconds> time;
    std::int64_t micros;  // fraction of the second
};

Parts split(UtcTimestamp t) {
    using namespace std::chrono;
    // Floors rather than truncates, so an instant before 1970 keeps a non-negative time of day: -1
    // microsecond becomes 1969-12-31 23:59:59.999999.
    auto day = floor<days>(t);
    hh_mm_ss<microseconds> hms{t - day};
    return Parts{year_month_day{day}, hms, hms.subseconds().count()};
}

std::string date_time(const Parts& p) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(p.date.year()),
                       static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()),
                       p.time.hours().count(), p.time.minutes().count(),
                       p.time.seconds().count());
}

}  // namespace

std::string timestamp_param(UtcTimestamp time) {
    Parts p = split(time);
    return fmt::format("{}.{:06}+00", date_time(p), p.micros);
}

std::string utc_text(UtcTimestamp time) {
    Parts p = split(time);
    std::string out = date_time(p);
    if (p.micros != 0) {
        // 500000 microseconds print as ".500", while 1500 need all six digits: ".001500".
        if (p.micros % 1000 == 0) {
            out += fmt::format(".{:03}", p.micros / 1000);
        } else {
            out += fmt::format(".{:06}", p.micros);
        }
    }
    out += " UTC";
    return out;
}

std::optional<UtcTimestamp> parse_timestamp_text(std::string_view t) {
    using namespace std::chrono;
    bool ok = true;
    // Failures gather in the shared ok flag, so several fields can be read before one check; a
    // result counts only while ok is still true.
    auto digits = [&](std::size_t pos, std::size_t n) -> int {
        if (pos + n > t.size()) {
            ok = false;
            return 0;
        }
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (t[i] < '0' || t[i] > '9') ok = false;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    // The length test comes first: it keeps the fixed indexes here, and the digit reads up to
    // position 18, inside the text.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') ||
        t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    year_month_day ymd{year(digits(0, 4)), month(static_cast<unsigned>(digits(5, 2))),
                       day(static_cast<unsigned>(digits(8, 2)))};
    if (!ok || !ymd.ok()) return std::nullopt;
    auto tp = sys_days(ymd) + hours(digits(11, 2)) + minutes(digits(14, 2)) + seconds(digits(17, 2));
    if (!ok) return std::nullopt;
    std::size_t pos = 19;
    microseconds fraction{0};
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        // Each digit is worth a tenth of the one before: ".5" gives 5 * 100000 = 500000
        // microseconds. After six digits the scale is 0, so further digits are consumed but
        // dropped, not rounded.
        std::int64_t scale = 100000;
        std::int64_t us = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            us += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        fraction = microseconds(us);
    }
    seconds offset{0};
    if (pos < t.size()) {
        if (t[pos] != '+' && t[pos] != '-') return std::nullopt;
        int sign = t[pos] == '-' ? -1 : 1;
        int h = digits(pos + 1, 2);
        pos += 3;
        int m = 0, s = 0;
        if (pos < t.size() && t[pos] == ':') {
            m = digits(pos + 1, 2);
            pos += 3;
        }
        if (pos < t.size() && t[pos] == ':') {
            s = digits(pos + 1, 2);
            pos += 3;
        }
        // The offset must end the text, so a trailing " BC" is refused.
        if (!ok || pos != t.size()) return std::nullopt;
        // The sign covers minutes and seconds too: "-03:30" gives -(10800 + 1800) = -12600
        // seconds.
        offset = seconds(sign * (h * 3600 + m * 60 + s));
    }
    // Local time minus offset is UTC: 12:00:00+02 becomes 10:00:00.
    return time_point_cast<microseconds>(tp) + fraction - offset;
}

}  // namespace quorvane::core::db
