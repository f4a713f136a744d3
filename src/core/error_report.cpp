/*
 * Renders an exception for a terminal, either as a chain with its causes listed below the top
 * message or, in exit_status_of, as a single line with an exit status.
 */
#include "core/error_report.hpp"

#include <ostream>

#include <cstdio>

#include "core/error.hpp"

namespace quorvane::core {
namespace {

// Appends `message`, putting `indent` before every line after its first.
void append_indented(std::string& out, const std::string& message, const std::string& indent) {
    for (char c : message) {
        out += c;
        if (c == '\n') out += indent;
    }
}

}  // namespace

std::string render_error_chain(const std::vector<std::string>& chain) {
    if (chain.empty()) return {};
    std::string out = chain.front();
    if (chain.size() == 1) return out;
    out += "\n\nCaused by:";
    // Counts the top message too: a chain of three has two causes, labelled 0 and 1, while a chain
    // of two has one cause without a label.
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        out += '\n';
        if (numbered) {
            char label[32];
            std::snprintf(label, sizeof label, "%5zu: ", i - 1);
            out += label;
            // Seven spaces match the label's width, five for the number and two for ": ".
            append_indented(out, chain[i], std::string(7, ' '));
        } else {
            out += "    ";
            append_indented(out, chain[i], std::string(4, ' '));
        }
    }
    return out;
}

std::string render_error(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) return render_error_chain(e->chain());
    return error.what();
}

std::string error_report(const std::exception& error) {
    return "Error: " + render_error(error) + "\n";
}

int exit_status_of(std::ostream& err, const std::function<void()>& handler) {
    try {
        handler();
        return 0;
    } catch (const std::exception& e) {
        // Uses what(), not error_report, so the chain appears joined by ": " instead of as a list.
        err << "Error: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvane::core
