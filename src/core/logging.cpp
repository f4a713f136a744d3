/*
 * Builds the process-wide spdlog default logger and decides its level. install_formatter reads the
 * environment, lets parse_filter turn the value into a level, reports a bad value on standard
 * error, and then installs a logger that formats through EscapingFormatter. That formatter
 * rewrites a message only when needs_escaping finds a control character, so needs_escaping and
 * escape_control_characters must agree on what counts as one; both rely on is_c0_or_del and
 * is_c1_at. discard_all instead makes a silent logger the default.
 */
#include "core/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::logging {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string text) {
    text = core::text::ascii_lower(text);
    if (text == "trace") return spdlog::level::trace;
    if (text == "debug") return spdlog::level::debug;
    if (text == "info") return spdlog::level::info;
    if (text == "warn") return spdlog::level::warn;
    if (text == "error") return spdlog::level::err;
    if (text == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string trim(const std::string& s) { return std::string(text::trim(s, " \t")); }

// The markers %^ and %$ make the level the coloured range. The literal Z is true only because
// EscapingFormatter asks for UTC time.
constexpr const char* kLinePattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A C1 control in UTF-8: 0xC2 followed by 0x80 to 0x9F.
bool is_c1_at(std::string_view text, std::size_t i) {
    // The bound check comes before the second byte is read, so a lone 0xC2 at the end is not a
    // match. The pair c2 a0, a no-break space, is above the range and stays.
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool needs_escaping(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_c0_or_del(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
    }
    return false;
}

// The pattern formatter over the message with its control characters written out.
class EscapingFormatter final : public spdlog::formatter {
public:
    EscapingFormatter()
        : inner_(std::make_unique<spdlog::pattern_formatter>(kLinePattern, spdlog::pattern_time_type::utc)) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        if (!needs_escaping({msg.payload.data(), msg.payload.size()})) {
            inner_->format(msg, dest);
            return;
        }
        const std::string escaped = escape_control_characters({msg.payload.data(), msg.payload.size()});
        // The copy shares everything with msg but the payload, which is a view into `escaped`;
        // that string must live until inner_ has written to dest.
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        inner_->format(copy, dest);
        // The colour sinks read the range from the message they passed in.
        msg.color_range_start = copy.color_range_start;
        msg.color_range_end = copy.color_range_end;
    }

    // spdlog clones a formatter for each further sink. Building a new object gives every clone its
    // own pattern_formatter, which holds cached time state, and loses nothing because the pattern
    // is constant.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<EscapingFormatter>(); }

private:
    std::unique_ptr<spdlog::pattern_formatter> inner_;
};

}  // namespace

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The three named escapes come before the general C0 test, which would otherwise write a
        // line feed as \x0a.
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_c0_or_del(c)) {
            out += fmt::format("\\x{:02x}", c);
        } else if (is_c1_at(text, i)) {
            out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<EscapingFormatter>(); }

Filter parse_filter(const std::optional<std::string>& value) {
    Filter filter;
    if (!value) return filter;
    if (!text::is_valid_utf8(*value)) {
        filter.outcome = FilterOutcome::NotText;
        return filter;
    }
    filter.outcome = FilterOutcome::Parsed;
    // Within each slot the last directive wins, and `ours` beats `bare` whatever their order:
    // "quorvane=debug,warn" gives debug, "debug,info" gives info.
    std::optional<spdlog::level::level_enum> bare, ours;
    std::stringstream in(*value);
    std::string directive;
    while (std::getline(in, directive, ',')) {
        directive = trim(directive);
        if (directive.empty()) continue;
        auto eq = directive.find('=');
        if (eq == std::string::npos) {
            auto level = parse_level(directive);
            // One bad directive discards those already read: "debug,loud" turns logging off.
            if (!level) return Filter{FilterOutcome::Unparsable, spdlog::level::off};
            bare = level;
            continue;
        }
        auto target = trim(directive.substr(0, eq));
        // The level is checked before the target is looked at, so an unknown level for another
        // target also makes the whole value unparsable.
        auto level = parse_level(trim(directive.substr(eq + 1)));
        if (target.empty() || !level) return Filter{FilterOutcome::Unparsable, spdlog::level::off};
        // This is a prefix test: "quorvane::core=trace" counts too and sets the level of the whole
        // logger.
        if (target.rfind("quorvane", 0) == 0) ours = level;
    }
    if (ours) filter.level = *ours;
    else if (bare) filter.level = *bare;
    else filter.level = spdlog::level::info;
    return filter;
}

void install_formatter() {
    std::optional<std::string> raw;
    if (const char* v = std::getenv(kFilterVariable)) raw = v;
    Filter filter = parse_filter(raw);
    // These notices bypass spdlog because the logger is not built yet, and an unparsable filter
    // would silence them.
    if (filter.outcome == FilterOutcome::NotText) {
        std::fprintf(stderr, "%s is not valid text; logging at INFO\n", kFilterVariable);
    } else if (filter.outcome == FilterOutcome::Unparsable) {
        std::fprintf(stderr, "%s could not be parsed; logging is off\n", kFilterVariable);
    }
    const char* no_color = std::getenv("NO_COLOR");
    std::shared_ptr<spdlog::logger> logger;
    // Both factories register the name "quorvane", and spdlog throws on a second registration, so
    // this function cannot run twice.
    if (no_color && *no_color) {
        logger = spdlog::stdout_logger_mt("quorvane");
    } else {
        logger = spdlog::stdout_color_mt("quorvane");
    }
    logger->set_formatter(line_formatter());
    logger->set_level(filter.level);
    spdlog::set_default_logger(logger);
}

void discard_all() {
    // Constructed directly, not through a registering factory, so an existing logger of the same
    // name does not make it throw.
    auto logger = std::make_shared<spdlog::logger>("quorvane",
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    spdlog::set_default_logger(logger);
}

}  // namespace quorvane::core::logging
