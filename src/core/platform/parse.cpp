/*
 * Turns the text of system commands and kernel files into numbers, addresses and small structs.
 * Each source has its own parser, built on shared helpers: lines and tokens cut the text into
 * views, the strip functions remove punctuation around a figure, and to_double or to_u64 accept
 * the remainder only if all of it is a number. A piece that does not parse becomes nullopt or
 * zero, so no parser reports an error any other way. The views point into the caller's text, which
 * must outlive them; addresses are copied into strings before they are returned.
 */
#include "core/platform/parse.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text/ascii.hpp"

namespace quorvane::core::platform::parse {

namespace {

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which bytes above 127 can be.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr cuts the count to what is there, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test has to come first: for a shorter text the subtraction would wrap and substr
    // would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view strip_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

std::string_view strip_both(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    return strip_trailing(text, c);
}

// The text between the first `sep` and the next one (or the end); nullopt without `sep`.
std::optional<std::string_view> between_first(std::string_view line, char sep) {
    size_t first = line.find(sep);
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(first + 1);
    size_t next = rest.find(sep);
    // For "free: 40%: x" and ':' this gives " 40%"; spaces are left for the caller to trim.
    return next == std::string_view::npos ? rest : rest.substr(0, next);
}

}  // namespace

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Text ending in a line feed yields no extra empty line: "a\n" gives one line, "a\n\n" gives
    // "a" and an empty one, and empty text gives none.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line =
            nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // After trailing white space the word loop does not move, and this test keeps an empty
        // token out.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string_view trim(std::string_view text) { return core::text::trim(text); }

std::optional<double> to_double(std::string_view text) {
    // from_chars does not take a leading plus, so one is removed here. The minus test then refuses
    // "+-5", which would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end with the end of the text refuses trailing characters: "12.5%" stops at the
    // percent sign and gives nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> to_u64(std::string_view text) {
    // No test for "+-5" is needed here, since from_chars takes no minus sign for an unsigned type.
    // A number above 64 bits sets ec and gives nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t truncate_to_u64(double value) noexcept {
    // A plain conversion of a negative, too large or NaN value is undefined behaviour.
    if (!(value > 0.0)) return 0;
    // Two to the power 64, which a double holds exactly. The largest uint64_t is not representable
    // and would round up to this value, hence the comparison with >= against the constant.
    constexpr double kTwo64 = 18446744073709551616.0;
    if (value >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// ---- macOS ----

std::optional<std::string> ifconfig_mac(std::string_view output) {
    // The address is a view into output; it is copied only for the winner, on return.
    struct Candidate {
        int priority;
        std::string_view address;
    };
    std::vector<Candidate> candidates;
    std::string_view interface;
    for (std::string_view raw : lines(output)) {
        std::string_view line = trim(raw);
        // A header such as "en0: flags=8863" names the interface that the following indented lines
        // belong to, so the name is kept until the next header.
        if (contains(line, ": flags=")) {
            interface = line.substr(0, line.find(':'));
            continue;
        }
        std::string_view rest;
        if (starts_with(line, "ether ")) {
            rest = line.substr(6);
        } else if (starts_with(line, "lladdr ")) {
            rest = line.substr(7);
        } else {
            continue;
        }
        rest = trim(rest);
        // Six pairs of digits and five colons make 17 characters. Only this shape is tested, not
        // that the digits are hexadecimal.
        if (rest.size() != 17 || std::count(rest.begin(), rest.end(), ':') != 5) continue;
        if (rest == "00:00:00:00:00:00" || rest == "ff:ff:ff:ff:ff:ff") continue;
        // Lower wins. Other interfaces, and an address seen before any header, keep 100 and are
        // chosen only when no en* interface has a candidate.
        int priority = 100;
        if (interface == "en0") {
            priority = 0;
        } else if (interface == "en1") {
            priority = 1;
        } else if (interface == "en2") {
            priority = 2;
        } else if (starts_with(interface, "en")) {
            priority = 3;
        }
        candidates.push_back({priority, rest});
    }
    // Has to be stable: en5 and en4 share priority 3, and the one listed first must stay first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.priority < b.priority; });
    if (candidates.empty()) return std::nullopt;
    return std::string(candidates.front().address);
}

std::optional<double> top_cpu_idle(std::string_view output) {
    for (std::string_view line : lines(output)) {
        // The first line with "idle" decides the result; if its figure cannot be read, later lines
        // are not tried.
        if (!contains(line, "idle")) continue;
        auto toks = tokens(line);
        for (std::string_view tok : toks) {
            if (ends_with(tok, "%idle")) {
                // Five is the length of "%idle": "12.5%idle" leaves "12.5", and a bare "%idle"
                // leaves nothing and gives nullopt.
                return to_double(trim(tok.substr(0, tok.size() - 5)));
            }
        }
        // The form real top prints: "... 76.92% idle".
        for (size_t i = 0; i + 1 < toks.size(); ++i) {
            if (ends_with(toks[i], "%") && strip_trailing(toks[i + 1], ',') == "idle") {
                return to_double(toks[i].substr(0, toks[i].size() - 1));
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> sysctl_memsize(std::string_view output) {
    auto toks = tokens(output);
    if (toks.size() < 2) return std::nullopt;
    // For "hw.memsize: 17179869184" the first token is the name with its colon and the second the
    // byte count.
    return to_u64(toks[1]);
}

std::optional<double> memory_pressure_free_pct(std::string_view output) {
    for (std::string_view line : lines(output)) {
        if (!contains(line, "free percentage") || !contains(line, ":")) continue;
        // The colon test above guarantees a value here. "free percentage: 40%" gives " 40%", then
        // "40%", then 40.
        auto value = between_first(line, ':');
        return to_double(strip_trailing(trim(*value), '%'));
    }
    return std::nullopt;
}

std::uint64_t vm_stat_available_mb(std::string_view output) {
    std::uint64_t free = 0, inactive = 0, speculative = 0;
    auto count_of = [](std::string_view line) -> std::uint64_t {
        auto toks = tokens(line);
        if (toks.empty()) return 0;
        // The count is the last token and ends in a full stop, as in "Pages free: 12000."; one
        // that cannot be read counts as 0.
        return to_u64(strip_trailing(toks.back(), '.')).value_or(0);
    };
    for (std::string_view line : lines(output)) {
        if (contains(line, "Pages free:")) {
            free = count_of(line);
        } else if (contains(line, "Pages inactive:")) {
            inactive = count_of(line);
        } else if (contains(line, "Pages speculative:")) {
            speculative = count_of(line);
        }
    }
    // Counts of 10000, 20000 and 2000 make 32000 pages, or 500 MiB. Multiplying before dividing
    // avoids losing part of a MiB on each count.
    return (free + inactive + speculative) * 16384 / 1024 / 1024;
}

std::optional<GpuReading> ioreg_gpu(std::string_view output) {
    if (!contains(output, "PerformanceStatistics")) return std::nullopt;
    GpuReading reading;
    // Set as soon as the statistics block is seen, so a reading can be available with both
    // percentages empty.
    reading.available = true;
    auto value_of = [](std::string_view line) -> std::optional<double> {
        auto value = between_first(line, '=');
        if (!value) return std::nullopt;
        return to_double(strip_trailing(strip_both(trim(*value), '"'), '}'));
    };
    for (std::string_view line : lines(output)) {
        // The first value that parses is kept; a line that does not parse leaves the field empty
        // and a later one may fill it. "GPU Memory Utilization" does not contain "GPU
        // Utilization", so the two tests do not mix.
        if (!reading.utilization_pct && contains(line, "GPU Utilization")) {
            reading.utilization_pct = value_of(line);
        }
        if (!reading.memory_used_pct && contains(line, "GPU Memory Utilization")) {
            reading.memory_used_pct = value_of(line);
        }
    }
    return reading;
}

std::optional<GpuReading> nvidia_smi_gpu(std::string_view output) {
    std::string_view text = trim(output);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    GpuReading reading;
    reading.available = true;
    reading.utilization_pct = to_double(trim(pieces[0]));
    auto used = to_double(trim(pieces[1]));
    auto total = to_double(trim(pieces[2]));
    // "45, 2048, 8192" gives 45 percent load and 2048 / 8192, or 25 percent, of memory. A missing
    // figure or a total of zero leaves the share empty while the reading stays available.
    if (used && total && *total > 0.0) reading.memory_used_pct = *used / *total * 100.0;
    return reading;
}

// ---- Linux ----

std::optional<CpuTimes> proc_stat_cpu(std::string_view text) {
    for (std::string_view line : lines(text)) {
        auto toks = tokens(line);
        // The whole token must match: the per-core lines start with cpu0, cpu1 and so on, and
        // would give one core's share.
        if (toks.empty() || toks[0] != "cpu") continue;
        // user nice system idle iowait irq softirq steal [guest guest_nice]
        if (toks.size() < 5) return std::nullopt;
        std::uint64_t fields[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // Stopping at the eighth count leaves out guest time, which would otherwise enter the
        // total twice.
        for (size_t i = 1; i < toks.size() && i <= 8; ++i) {
            auto v = to_u64(toks[i]);
            if (!v) return std::nullopt;
            fields[i - 1] = *v;
        }
        CpuTimes times;
        // "cpu 100 0 50 800 50 0 0 0" gives idle 850 and total 1000.
        times.idle = fields[3] + fields[4];
        for (auto f : fields) times.total += f;
        return times;
    }
    return std::nullopt;
}

std::optional<double> cpu_idle_between(const CpuTimes& first, const CpuTimes& second) {
    // Also refuses counters that went backwards, where the unsigned subtractions below would wrap
    // to huge values. The kernel's iowait count can decrease.
    if (second.total <= first.total || second.idle < first.idle) return std::nullopt;
    double total = static_cast<double>(second.total - first.total);
    double idle = static_cast<double>(second.idle - first.idle);
    // From 850 of 1000 to 1025 of 1250, idle grew by 175 and total by 250, giving 70 percent. The
    // cap matters when another count fell, letting idle grow by more than the total.
    return std::min(100.0, idle / total * 100.0);
}

std::optional<MemInfo> proc_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available, free, buffers, cached;
    for (std::string_view line : lines(text)) {
        auto toks = tokens(line);
        if (toks.size() < 2) continue;
        auto value = to_u64(toks[1]);
        if (!value) continue;
        // Names are compared whole, colon included, so "SwapCached:" is not taken for "Cached:".
        if (toks[0] == "MemTotal:") total = value;
        else if (toks[0] == "MemAvailable:") available = value;
        else if (toks[0] == "MemFree:") free = value;
        else if (toks[0] == "Buffers:") buffers = value;
        else if (toks[0] == "Cached:") cached = value;
    }
    if (!total) return std::nullopt;
    MemInfo info;
    info.total_mb = *total / 1024;
    // Presence decides, not size: a MemAvailable of 0 is used as it stands.
    std::uint64_t avail_kb = available ? *available
                                       : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    info.available_mb = avail_kb / 1024;
    return info;
}

std::optional<std::string> sys_net_address(std::string_view text) {
    std::string_view raw = trim(text);
    // Longer hardware addresses, such as the 20-byte ones of InfiniBand, fail the length test.
    if (raw.size() != 17 || std::count(raw.begin(), raw.end(), ':') != 5) return std::nullopt;
    std::string mac = core::text::ascii_lower(raw);
    // Compared after lowering, so a broadcast address in capitals is refused as well.
    if (mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff") return std::nullopt;
    return mac;
}

}  // namespace quorvane::core::platform::parse
