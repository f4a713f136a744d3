/*
 * Runs a command line through one CLI11 root command and turns the way the parse ends into either
 * nullopt or a ParseExit with text and status. The root is set up first, the caller adds its
 * sub-commands, and only then does the parse run. CLI11 reports help, version and errors by
 * throwing, so the parse catches these and builds the output from them.
 */
#include "cli/command_line.hpp"

#include <memory>
#include <utility>

namespace quorvane::cli {

CommandLine::CommandLine(const std::string& name, const std::string& about, const std::string& version)
    : app_(about, name) {
    // Before the sub-commands, so each of them takes the help flag over.
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", name + " " + version, "Print version");
    app_.require_subcommand(1);
    // Sub-commands take over the root's formatter when they are added, so the label set on it here
    // shows in their help too.
    app_.formatter(std::make_shared<CLI::Formatter>());
    app_.get_formatter()->label("REQUIRED", "(required)");
}

void CommandLine::add_help_command() {
    help_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // CLI11 writes the words straight into help_names_, which stays empty when `help` is typed
    // alone.
    help_->add_option("COMMAND", help_names_, "Print help for the subcommand(s)")->type_name("");
}

std::optional<ParseExit> CommandLine::parse(const std::vector<std::string>& args) {
    // This also covers an empty vector, for which rend() - 1 below would step outside the range.
    if (args.size() <= 1) return ParseExit{2, {}, app_.help()};
    // CLI11 takes a vector of arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // The help and version exceptions derive from ParseError in CLI11, so they must be caught
        // before it or they would end with status 2. help() passes on to the sub-command that was
        // parsed, if there is one.
        return ParseExit{0, app_.help(), {}};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, app_.help("", CLI::AppFormatMode::All), {}};
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (help_ && help_->parsed()) return help_for(help_names_);
    for (const auto* sub : app_.get_subcommands({})) {
        if (sub->parsed()) return std::nullopt;
    }
    return usage_error("a subcommand is required");
}

ParseExit CommandLine::help_for(const std::vector<std::string>& names) const {
    const CLI::App* target = &app_;
    std::string prefix;
    for (const auto& name : names) {
        const CLI::App* next = nullptr;
        for (const auto* sub : target->get_subcommands({})) {
            if (sub->get_name() == name) next = sub;
        }
        if (!next) return usage_error("unrecognized subcommand '" + name + "'");
        // Each step adds the name of the command being left, so after `help gitea` the prefix is
        // just the root's name.
        prefix += prefix.empty() ? target->get_name() : " " + target->get_name();
        target = next;
    }
    if (target == &app_) {
        // The root's own help: help() would show that of the `help` sub-command just used.
        return ParseExit{0, app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal), {}};
    }
    return ParseExit{0, target->help(prefix), {}};
}

ParseExit CommandLine::usage_error(const std::string& message) const {
    const CLI::App* failing = &app_;
    std::string prefix;
    for (const auto* sub : app_.get_subcommands({})) {
        if (sub != help_ && sub->parsed()) {
            failing = sub;
            prefix = app_.get_name();
        }
    }
    std::string help = failing->help(prefix);
    std::string usage;
    if (auto at = help.find("Usage: "); at != std::string::npos) {
        usage = help.substr(at, help.find('\n', at) - at);
    }
    std::string err = "error: " + message + "\n\n";
    if (!usage.empty()) err += usage + "\n\n";
    err += "For more information, try '--help'.\n";
    return ParseExit{2, {}, err};
}

CLI::Validator number_check(std::function<bool(std::string_view)> reads, const std::string& what) {
    return CLI::Validator(
        [reads = std::move(reads), what](std::string& value) -> std::string {
            // An empty string tells CLI11 that the value passed; any other text is the error
            // message.
            if (reads(value)) return {};
            return "invalid value '" + value + "': expected " + what;
        },
        "", what);
}

std::string possible_values(const std::vector<std::string_view>& words) {
    std::string out = "[possible values: ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += words[i];
    }
    return out + "]";
}

// The check keeps views, not copies, so the text behind `words` must outlive the validator.
CLI::Validator word_check(std::vector<std::string_view> words) {
    return CLI::Validator(
        [words = std::move(words)](std::string& value) -> std::string {
            for (auto w : words) {
                if (w == value) return {};
            }
            return "invalid value '" + value + "' " + possible_values(words);
        },
        "", "one of");
}

std::vector<std::string> comma_pieces(const std::vector<std::string>& values) {
    std::vector<std::string> pieces;
    for (const auto& value : values) {
        std::size_t start = 0;
        while (true) {
            auto comma = value.find(',', start);
            // Without a further comma, substr clamps the huge count to the rest of the value. An
            // empty value thus gives one empty piece, and "a," gives "a" and "".
            pieces.push_back(value.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return pieces;
}

}  // namespace quorvane::cli
