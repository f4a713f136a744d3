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
        if (p.micros % 1000 == 0) {
            out += fmt::format(".{:03}", p.micros / 1000);
        } else {
            out += fmt::format(".{:06}", p.micros);
        }
    }
    out += " UTC";
    return out;
}

}  // namespace quorvane::core::db
