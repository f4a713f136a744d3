/*
 * Finds the nearest environment file, from the working directory upwards, and puts its KEY=value
 * pairs into the process environment. load_env_file drives this: find_env_file gives the path,
 * then parse_env_file walks the text and hands each value to a ValueReader, whose final position
 * is where the next line starts. Variables already set win over the file, and the first of several
 * equal keys wins, both in $ substitution and in the final environment. A malformed line ends the
 * parse, but the pairs before it are kept.
 */
#include "playground/env_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/text/utf8.hpp"

namespace quorvane::playground {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.';
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// Reads one value starting at `pos` of `text` (which may span lines when a quote is open).
// Returns false for a malformed value; on success `pos` is just past the value's line.
class ValueReader {
public:
    ValueReader(std::string_view text, std::size_t pos,
                const std::function<std::optional<std::string>(const std::string&)>& lookup)
        : text_(text), pos_(pos), lookup_(lookup) {}

    // Quotes may open and close inside a value and the pieces are joined: a'b c'd gives "ab cd".
    bool read(std::string& out) {
        enum class Quote { None, Single, Double } quote = Quote::None;
        while (true) {
            if (pos_ >= text_.size() || text_[pos_] == '\n') {
                if (quote == Quote::None) break;
                if (pos_ >= text_.size()) return false;  // a quote left open to the end
                out += '\n';
                ++pos_;
                continue;
            }
            char c = text_[pos_];
            // Must come before the backslash and $ tests, since single quotes keep both as plain
            // text.
            if (quote == Quote::Single) {
                ++pos_;
                if (c == '\'') quote = Quote::None;
                else out += c;
                continue;
            }
            if (c == '\\') {
                if (pos_ + 1 >= text_.size()) return false;
                char e = text_[pos_ + 1];
                switch (e) {
                    case '\\': case '\'': case '"': case '$': case ' ': out += e; break;
                    case 'n': out += '\n'; break;
                    default: return false;
                }
                pos_ += 2;
                continue;
            }
            if (c == '$') {
                if (!substitute(out)) return false;
                continue;
            }
            if (quote == Quote::Double) {
                ++pos_;
                if (c == '"') quote = Quote::None;
                else out += c;
                continue;
            }
            if (c == '\'') { quote = Quote::Single; ++pos_; continue; }
            if (c == '"') { quote = Quote::Double; ++pos_; continue; }
            // A blank ends an unquoted value: "b #c" gives b, "b c" is malformed, and "b#c" is
            // kept whole.
            if (is_blank(c) || c == '\r') return finish_line();
            out += c;
            ++pos_;
        }
        return finish_line();
    }

    std::size_t pos() const { return pos_; }

private:
    // After an unquoted value: only blanks, or blanks and a comment, up to the line's end.
    bool finish_line() {
        while (pos_ < text_.size() && (is_blank(text_[pos_]) || text_[pos_] == '\r')) ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '#') {
            while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        }
        if (pos_ < text_.size() && text_[pos_] != '\n') return false;
        if (pos_ < text_.size()) ++pos_;
        return true;
    }

    // At a '$': $NAME, ${NAME}, or a lone '$' kept as it is.
    bool substitute(std::string& out) {
        ++pos_;
        std::string name;
        if (pos_ < text_.size() && text_[pos_] == '{') {
            auto close = text_.find('}', pos_);
            auto line_end = text_.find('\n', pos_);
            // npos is larger than any position, so on a last line without a line feed a closing
            // brace still passes.
            if (close == std::string_view::npos || close > line_end) return false;
            name = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
            pos_ = close + 1;
        } else {
            while (pos_ < text_.size() && is_name_char(text_[pos_])) name += text_[pos_++];
            if (name.empty()) {
                out += '$';
                return true;
            }
        }
        // An unknown name adds nothing. The inserted text is not scanned again, so a quote or $ in
        // it has no effect.
        if (auto value = lookup_(name)) out += *value;
        return true;
    }

    std::string_view text_;
    std::size_t pos_;
    // Held by reference, so the function passed in must outlive the reader.
    const std::function<std::optional<std::string>(const std::string&)>& lookup_;
};

}  // namespace

EnvFileContent parse_env_file(std::string_view text, const EnvLookup& lookup) {
    EnvFileContent content;
    // A NUL byte cannot enter the environment and bytes that are not UTF-8 are no text: only
    // the lines before the first line holding one are read.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = core::text::well_formed_length(text.data() + i, text.data() + text.size());
        if (n == 0 || text[i] == '\0') {
            // For "A=1\nB=" followed by a NUL, i is 6 and the line feed is at 3, so the first 4
            // bytes stay. A bad byte on the first line leaves nothing.
            auto line_start = text.rfind('\n', i);
            text = text.substr(0, line_start == std::string_view::npos ? 0 : line_start + 1);
            content.complete = false;
            break;
        }
        i += n;
    }
    std::map<std::string, std::string> earlier;
    EnvLookup lookup_name = [&](const std::string& name) -> std::optional<std::string> {
        // The environment is asked first, so a substituted name gives the value it will have after
        // loading.
        if (auto v = lookup(name)) return v;
        if (auto it = earlier.find(name); it != earlier.end()) return it->second;
        return std::nullopt;
    };
    auto malformed = [&content] {
        content.complete = false;
        return content;
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t line_end = std::min(text.find('\n', pos), text.size());
        std::size_t i = pos;
        while (i < line_end && (is_blank(text[i]) || text[i] == '\r')) ++i;
        if (i == line_end || text[i] == '#') {
            // May step one past the end of the text, which simply ends the loop.
            pos = line_end + 1;
            continue;
        }
        // The blank is part of the test, so a key such as "exported" is not cut.
        if (text.substr(i, 7) == "export " || text.substr(i, 7) == "export\t") {
            i += 7;
            while (i < line_end && is_blank(text[i])) ++i;
        }
        std::size_t key_start = i;
        while (i < line_end && is_key_char(text[i])) ++i;
        // Keys may hold dots but $NAME stops at one, so a dotted key is reached only as ${a.b}.
        std::string key(text.substr(key_start, i - key_start));
        while (i < line_end && is_blank(text[i])) ++i;
        if (key.empty() || i >= line_end || text[i] != '=') return malformed();
        ++i;
        while (i < line_end && is_blank(text[i])) ++i;
        std::string value;
        ValueReader reader(text, i, lookup_name);
        if (!reader.read(value)) return malformed();
        // Copies, so it must run before the moves below; emplace keeps the first value of a
        // repeated key.
        earlier.emplace(key, value);
        content.pairs.emplace_back(std::move(key), std::move(value));
        pos = reader.pos();
    }
    return content;
}

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = start;
    while (true) {
        auto candidate = dir / kEnvFileName;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        auto parent = dir.parent_path();
        // The root is its own parent, and a relative path runs out to an empty one; either ends
        // the climb.
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = parent;
    }
}

// Does nothing when no file is found or it cannot be read. As setenv is not thread-safe, call this
// before other threads use the environment.
void load_env_file() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    auto path = find_env_file(cwd);
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return;
    auto env_lookup = [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
    // The complete flag is not looked at, so a partly read file still sets the pairs it gave.
    auto content = parse_env_file(buffer.str(), env_lookup);
    for (const auto& [key, value] : content.pairs) {
        // overwrite = 0: a variable the caller set, even to the empty text, stays.
        ::setenv(key.c_str(), value.c_str(), 0);
    }
}

}  // namespace quorvane::playground
