/*
 * Registers one video by hand and holds the small text, number and time helpers that this needs.
 * register_command is the path through the code: file name, stored or current instant, birth UUID,
 * probe, probe file, then the row. print_probe_results condenses the probe into a ProbeValues,
 * which frame_count reads in turn, so the printing has to come before the counting. Nothing is
 * shared between calls but the database and the working directory. The instant that enters the
 * UUID must also be the one stored with the row, since later runs derive the UUID from it again.
 */
#include "registration/register.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <ostream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/api_key/n8n_client.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"
#include "core/error_report.hpp"
#include "core/json/record.hpp"
#include "core/probe.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::registration {

namespace {

// ---- number texts, read as the probe's numbers are meant: an optional sign, digits (a
// fraction and an exponent for doubles, or inf, infinity and nan in any case), nothing else:
// no white space, no hexadecimal ----

std::string_view without_plus(std::string_view text) {
    // std::from_chars takes no leading plus, so one is dropped here. It stays when another sign
    // follows: "+-5" would otherwise turn into the valid "-5", whereas with its plus kept it is
    // refused by the parser. A lone "+" is left alone and refused the same way.
    if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    return text;
}

std::optional<double> parse_double(std::string_view text) {
    text = without_plus(text);
    // std::from_chars would accept the "nan(...)" form, which is not among the texts allowed here,
    // so an opening parenthesis refuses the text at once.
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::general);
    // The end is tested before the error code, so that "1e999x" is refused for its tail instead of
    // being taken as an overflow. For a text that is no number at all, end stays at the start and
    // this test refuses it too.
    if (end != text.data() + text.size()) return std::nullopt;
    // On a range error from_chars leaves `value` untouched, so it still holds 0.0 and cannot be
    // returned. strtod reads the text again and gives infinity for "1e999".
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest value (infinity or zero) instead.
        return std::strtod(std::string(text).c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // No check for a second sign is needed as in without_plus: the unsigned from_chars refuses a
    // minus, so "+-5" fails, and a lone "+" is caught as empty below.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The shortest decimal text that reads back as `value`, never in exponent form ("0", "1.5",
// "30").
std::string shortest_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[400];  // the widest fixed form of a double is about 330 characters
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

// floor(x) as an unsigned 64-bit count: negative and not-a-number give 0, too large saturates.
std::uint64_t floor_to_count(double x) {
    // Written as a negated comparison because every comparison with NaN is false; `x <= 0.0` would
    // let NaN through to the cast.
    if (!(x > 0.0)) return 0;
    const double f = std::floor(x);
    // The constant is 2^64, the first double beyond the range. The largest 64-bit count has no
    // exact double, so the test is made against this value, and it must come before the cast,
    // which is undefined for anything that does not fit.
    if (f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

// ---- the registration-time lookup, run on the store's pool ----

// Earliest registration first, so every registration of a name derives its UUID from the same
// instant whatever order the rows come back in.
constexpr const char* kEarliestRegistrationTime =
    "SELECT registration_time FROM {} WHERE file_name = $1 AND registration_time IS NOT NULL "
    "ORDER BY id LIMIT 1";

}  // namespace

std::optional<core::db::UtcTimestamp> find_registration_time(const core::db::PostgresDb& store,
                                                             std::string_view file_name) {
    // A table name cannot be a bound parameter, so it is formatted into the statement from
    // store.table. The file name travels as $1 and is never read as SQL, whatever quotes it holds.
    auto rows = core::db::exec(store.pool(),
                               fmt::format(kEarliestRegistrationTime, store.table("videos")),
                               core::db::Params().add(file_name));
    if (rows.empty()) return std::nullopt;
    return core::db::row::opt_timestamp(rows[0], "registration_time");
}

core::db::UtcTimestamp registration_instant_now() {
    // Finer digits must go before the instant is used: a first run hashing .123456789 could not be
    // repeated from a row that holds .123456, and the UUID would differ.
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string registration_time_text(core::db::UtcTimestamp instant) {
    return core::api_key::format_rfc3339_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(instant));
}

std::string file_name_of(std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    // `<=` together with `pos = slash + 1` ends the loop for a path with or without a trailing
    // slash. "/data/clip.mp4/." yields "", "data", "clip.mp4" and ".", of which "clip.mp4" is the
    // last one kept.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") last = part;
        pos = slash + 1;
    }
    if (last.empty() || last == "..") return {};
    return core::text::to_utf8_lossy(last);
}

ProbeValues print_probe_results(const core::ProbeResult& probe, std::ostream& out) {
    ProbeValues v;
    if (probe.format.duration) v.duration = parse_double(*probe.format.duration).value_or(0.0);

    out << "\nVideo probe results:\n";
    out << "  Duration: " << shortest_text(v.duration) << "s\n";
    if (probe.format.size) out << "  Size: " << *probe.format.size << '\n';

    for (const auto& stream : probe.streams) {
        if (stream.codec_type == "video") {
            v.width = stream.width.value_or(0);
            v.height = stream.height.value_or(0);
            if (stream.r_frame_rate) {
                const std::string_view rate = *stream.r_frame_rate;
                const auto slash = rate.find('/');
                if (slash != std::string_view::npos) {
                    auto num = parse_double(rate.substr(0, slash));
                    auto den = parse_double(rate.substr(slash + 1));
                    // "30000/1001" gives about 29.97. A rate such as "0/0" fails the denominator
                    // test and leaves fps as it was, which avoids a division by zero; a rate
                    // without a slash is not used either.
                    if (num && den && *den > 0.0) v.fps = *num / *den;
                }
            }
            out << "  Video: " << v.width << 'x' << v.height << '\n';
            if (stream.r_frame_rate) out << "  FPS: " << *stream.r_frame_rate << '\n';
        } else if (stream.codec_type == "audio") {
            out << "  Audio: " << stream.channels.value_or(0) << " channels\n";
            if (stream.sample_rate) out << "  Sample Rate: " << *stream.sample_rate << '\n';
        }
    }
    return v;
}

// The row's columns are signed: sizes and counts beyond their range are stored at the limit.
std::int32_t stored_size(std::uint32_t size) {
    // The limit is applied while the value is still unsigned; casting first would turn 3000000000
    // into a negative width.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(size, std::numeric_limits<std::int32_t>::max()));
}

std::int64_t stored_frame_count(std::uint64_t frames) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(frames, std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t frame_count(const core::ProbeResult& probe, const ProbeValues& values,
                          std::ostream& out) {
    for (const auto& stream : probe.streams) {
        if (stream.codec_type != "video") continue;
        if (stream.nb_frames) {
            if (auto n = parse_u64(*stream.nb_frames)) {
                out << "  Using nb_frames from ffprobe: " << *n << " frames\n";
                return *n;
            }
            out << "  Failed to parse nb_frames, using duration * fps fallback\n";
        } else {
            out << "  nb_frames not available, using duration * fps fallback\n";
        }
        // Reached for the first video stream when its own count is missing or unreadable; later
        // streams are not consulted. 12.5 seconds at 30 frames per second give 375, and an unknown
        // duration or rate, being 0, gives 0.
        return floor_to_count(values.duration * values.fps);
    }
    out << "  No video stream found\n";
    return 0;
}

void register_command(const std::string& path, std::ostream& out, const StoreOpener& open_store) {
    out << "Registering: " << path << '\n';
    auto lookup_store = open_store();

    const std::string file_name = file_name_of(path);
    // An instant already stored under this file name wins over the clock, which is what makes a
    // repeated registration arrive at the same UUID.
    const auto instant =
        find_registration_time(*lookup_store, file_name).value_or(registration_instant_now());
    const std::string registration_time = registration_time_text(instant);

    // The path is hashed as typed, although the row stores the canonical one. Hashing the
    // canonical path instead would give a new UUID to files registered earlier under another
    // spelling.
    const std::string uuid = core::storage::compute_birth_uuid(core::storage::get_mac_address(),
                                                               registration_time, path, file_name);
    out << "UUID: " << uuid << '\n';

    const core::ProbeResult probe = core::probe_video(path);
    const ProbeValues values = print_probe_results(probe, out);

    // Serialised once and used twice, for the probe file and for the row's probe_json, so the two
    // hold the same data.
    const std::string probe_text = core::json::to_pretty_string(probe);
    const auto probe_path = core::storage::FileManager(".").save_json(uuid, "probe", probe_text);
    out << "\nProbe JSON saved to: " << fmt::format("{:?}", probe_path.string()) << '\n';

    out << "\nStoring in database...\n";
    auto store = open_store();

    // Only the resolved path is stored, so no link the path went through is followed again by
    // those who open the stored path.
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) throw Error(fmt::format("Cannot resolve path: {}: {}", path, ec.message()));
    const std::uint64_t frames = frame_count(probe, values, out);

    core::db::VideoRecord record;
    record.file_uuid = uuid;
    record.file_path = core::text::to_utf8_lossy(canonical.string());
    record.file_name = file_name;
    record.duration = values.duration;
    record.width = stored_size(values.width);
    record.height = stored_size(values.height);
    record.fps = values.fps;
    record.total_frames = stored_frame_count(frames);
    record.probe_json = nlohmann::json::parse(probe_text);
    record.status = core::db::VideoStatus::pending;
    record.processing_status = nlohmann::json{{"phase", "REGISTERED"}};
    // This has to be the very text hashed into the UUID. With a fresh instant here, the next run
    // would look up a different time and derive another UUID.
    record.registration_time = registration_time;

    const std::int64_t id = store->register_video(record);
    out << "Video registered with ID: " << id << '\n';
}

int run_register(const std::string& path, std::ostream& out, std::ostream& err,
                 const StoreOpener& open_store) {
    return core::exit_status_of(err, [&] { register_command(path, out, open_store); });
}

}  // namespace quorvane::registration
