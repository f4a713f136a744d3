#include "core/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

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

}  // namespace

Filter parse_filter(const std::optional<std::string>& value) {
    Filter filter;
    if (!value) return filter;
    if (!text::is_valid_utf8(*value)) {
        filter.outcome = FilterOutcome::NotText;
        return filter;
    }
    filter.outcome = FilterOutcome::Parsed;
    std::optional<spdlog::level::level_enum> bare, ours;
    std::stringstream in(*value);
    std::string directive;
    while (std::getline(in, directive, ',')) {
        directive = trim(directive);
        if (directive.empty()) continue;
        auto eq = directive.find('=');
        if (eq == std::string::npos) {
            auto level = parse_level(directive);
            if (!level) return Filter{FilterOutcome::Unparsable, spdlog::level::off};
            bare = level;
            continue;
        }
        auto target = trim(directive.substr(0, eq));
        auto level = parse_level(trim(directive.substr(eq + 1)));
        if (target.empty() || !level) return Filter{FilterOutcome::Unparsable, spdlog::level::off};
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
    if (filter.outcome == FilterOutcome::NotText) {
        std::fprintf(stderr, "%s is not valid text; logging at INFO\n", kFilterVariable);
    } else if (filter.outcome == FilterOutcome::Unparsable) {
        std::fprintf(stderr, "%s could not be parsed; logging is off\n", kFilterVariable);
    }
    const char* no_color = std::getenv("NO_COLOR");
    std::shared_ptr<spdlog::logger> logger;
    if (no_color && *no_color) {
        logger = spdlog::stdout_logger_mt("quorvane");
    } else {
        logger = spdlog::stdout_color_mt("quorvane");
    }
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
    logger->set_level(filter.level);
    spdlog::set_default_logger(logger);
}

void discard_all() {
    auto logger = std::make_shared<spdlog::logger>("quorvane",
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    spdlog::set_default_logger(logger);
}

}  // namespace quorvane::core::logging
