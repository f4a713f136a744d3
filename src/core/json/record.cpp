// The strict record reader is a pull parser of our own rather than a DOM parse (or nlohmann's
// SAX interface) followed by a conversion: it decodes straight into the record types, so result
// files of hundreds of megabytes are read about 4x faster and with 4 to 8x less memory than
// nlohmann::json::parse (tools/bench.sh measures both), and every error carries the line and
// column where the fault is, which a DOM no longer knows once it is built.
#include "core/json/record.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

#include "core/file_text.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::json {
namespace {

using text::append_utf8;
using text::hex_value;

constexpr std::size_t kMaxQuotedString = 60;

inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0 when ill-formed.
inline std::size_t utf8_length(const char* p, const char* end) noexcept {
    return text::well_formed_length(p, end);
}

// Whether a number literal that overflowed the double range is large (not tiny).
bool literal_is_large(std::string_view lit) {
    // from_chars reports overflow and underflow with the same code, so this estimates the decimal
    // exponent. "12e400" has order 2 and exp 400, sum 402: large. "0.001e-400" has two zeros after
    // the point, so order -2 and sum -402: tiny. The sign of the sum is enough, because
    // parse_double asks only about literals outside the double range, never about ones near 1.
    std::size_t i = 0;
    if (i < lit.size() && lit[i] == '-') ++i;
    long long order = 0;  // decimal position of the first significant digit, relative
    bool found = false;
    long long int_digits = 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
        if (!found && lit[i] != '0') found = true;
        if (found) ++int_digits;
    }
    if (found) {
        order = int_digits;
    } else if (i < lit.size() && lit[i] == '.') {
        ++i;
        long long zeros = 0;
        for (; i < lit.size() && lit[i] == '0'; ++i) ++zeros;
        order = -zeros;
    }
    while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
    long long exp = 0;
    if (i < lit.size()) {
        ++i;
        bool neg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
        for (; i < lit.size(); ++i) {
            // Further digits are dropped once exp reaches a million, so a very long exponent
            // cannot overflow it: "e99999999999" stops at 9999999.
            if (exp < 1000000) exp = exp * 10 + (lit[i] - '0');
        }
        if (neg) exp = -exp;
    }
    return order + exp > 0;
}

// True with the value in out, or false when the literal is too large or not wholly a number. A
// literal too small for a double is no error: it becomes zero with its sign kept, so "-1e-400"
// gives -0.0.
bool parse_double(std::string_view lit, double& out, bool& too_large) {
    auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    if (ec == std::errc()) return ptr == lit.data() + lit.size();
    if (ec == std::errc::result_out_of_range) {
        if (literal_is_large(lit)) {
            too_large = true;
            return false;
        }
        out = lit.front() == '-' ? -0.0 : 0.0;
        return true;
    }
    return false;
}

// Magnitude of an integer literal (no fraction, no exponent); false when it exceeds 64 bits.
bool integer_magnitude(std::string_view digits, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // The test comes before the arithmetic because unsigned overflow wraps silently. With v at
        // 1844674407370955161, a last digit 5 passes and gives 2^64 - 1; with a 6 the bound drops
        // to 1844674407370955160 and the literal is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

// The base is built first, so it still reads message whole; only then is the string moved into
// message_, which keeps the text without the position.
ReadError::ReadError(std::string message, std::size_t line, std::size_t column)
    : TypedError(message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

// An error may pass outward through several fields. The first call adds the name, say `fps`, and
// sets names_field_; a second one for an enclosing `video` returns the error unchanged. The two
// prefix tests catch messages that name a field from the start. Line and column are carried over.
ReadError ReadError::in_field(std::string_view key) const {
    if (names_field_ || message_.rfind("missing field `", 0) == 0 ||
        message_.rfind("duplicate field `", 0) == 0) {
        return *this;
    }
    ReadError named(message_ + " in field `" + std::string(key) + "`", line_, column_);
    named.names_field_ = true;
    return named;
}

namespace detail {
std::string length_message(std::size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}
}  // namespace detail

// Indent -1 puts all on one line, and false keeps non-ASCII characters as UTF-8 instead of
// escapes. The replace handler is what prevents an exception: the default one throws on ill-formed
// UTF-8.
std::string compact_text(const nlohmann::ordered_json& value) {
    // nlohmann writes NaN and infinities as null and doubles in shortest round-trip form.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string valid_utf8(std::string_view text) {
    if (text::is_valid_utf8(text)) return std::string(text);
    return text::to_utf8_lossy(text);
}

// ---------------------------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view text) noexcept
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), token_at_(text.data()) {}

void Reader::skip_ws() noexcept {
    while (p_ < end_ && is_ws(*p_)) ++p_;
}

std::size_t Reader::mark() {
    skip_ws();
    return static_cast<std::size_t>(p_ - begin_);
}

void Reader::fail_at(std::size_t offset, std::string message) const {
    fail_at_ptr(begin_ + offset, std::move(message));
}

void Reader::fail_here(std::string message) {
    skip_ws();
    fail_at_ptr(p_, std::move(message));
}

void Reader::fail_at_ptr(const char* at, std::string message) const {
    // Positions are worked out only when something fails, so reading pays nothing for them.
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    std::size_t column = 1;
    for (const char* q = line_start; q < at; ++q) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so columns are code
        // points from 1. In a line that begins with "é" in its quotes, the byte after the closing
        // quote is the fifth but has column 4.
        if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) ++column;
    }
    throw ReadError(std::move(message), line, column);
}

// Judges by the first character only: a t gives True even if the text says "trux", and
// expect_literal finds that later. p_ is left on that character, which the begin, read and scan
// methods rely on.
Reader::Token Reader::peek() {
    skip_ws();
    if (p_ == end_) fail_at_ptr(p_, "EOF while parsing a value");
    switch (*p_) {
        case 'n': return Token::Null;
        case 't': return Token::True;
        case 'f': return Token::False;
        case '"': return Token::String;
        case '[': return Token::Array;
        case '{': return Token::Object;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return Token::Number;
        default:
            fail_at_ptr(p_, "expected value");
    }
}

// Called before the bracket is consumed, so the error points at it: the 512th nested container is
// accepted, the 513th is not. The bound also limits how deep read_any and skip_any recurse.
// close_container takes the level off again.
void Reader::enter() {
    if (++depth_ > kMaxDepth) fail_at_ptr(p_, "recursion limit exceeded");
}

void Reader::begin_object() {
    if (peek() != Token::Object) invalid_type("a map");
    enter();
    ++p_;
    first_ = true;
}

void Reader::begin_array() {
    if (peek() != Token::Array) invalid_type("a sequence");
    enter();
    ++p_;
    first_ = true;
}

void Reader::close_container() noexcept {
    token_at_ = p_;
    ++p_;
    --depth_;
    first_ = false;  // the container just closed was a value of its parent
}

// On true, p_ stands on the first character of the next member, which is not checked here: "[,1]"
// gets through and fails when its value is read. One first_ flag serves all levels: in "[[],1]"
// the inner close leaves it false, so the outer list then requires a comma.
bool Reader::next_member(char close, const char* eof_message, const char* separator_message) {
    skip_ws();
    if (p_ == end_) fail_at_ptr(p_, eof_message);
    if (first_) {
        first_ = false;
        if (*p_ == close) {
            close_container();
            return false;
        }
    } else if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) fail_at_ptr(p_, eof_message);
        if (*p_ == close) fail_at_ptr(p_, "trailing comma");
    } else if (*p_ == close) {
        close_container();
        return false;
    } else {
        fail_at_ptr(p_, separator_message);
    }
    return true;
}

bool Reader::next_key(std::string_view& key) {
    if (!next_member('}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    if (*p_ != '"') fail_at_ptr(p_, "key must be a string");
    token_at_ = p_;
    // The key has a buffer apart from scratch_, so reading a string as the member's value does not
    // overwrite it; next_key on a nested object can.
    key = scan_string(key_scratch_);
    skip_ws();
    if (p_ == end_) fail_at_ptr(p_, "EOF while parsing an object");
    if (*p_ != ':') fail_at_ptr(p_, "expected `:`");
    ++p_;
    return true;
}

bool Reader::next_element() {
    if (!next_member(']', "EOF while parsing a list", "expected `,` or `]`")) return false;
    token_at_ = p_;
    return true;
}

// What follows the literal is not looked at: "nullx" passes here and fails at the x, when the next
// separator or the end of the text is expected. "trux" fails at its x, while a text ending in
// "tru" is reported as cut short.
void Reader::expect_literal(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
        std::memcmp(p_, literal.data(), literal.size()) != 0) {
        // Point at the first character that differs.
        const char* q = p_;
        std::size_t i = 0;
        while (q < end_ && i < literal.size() && *q == literal[i]) {
            ++q;
            ++i;
        }
        if (q == end_) fail_at_ptr(q, "EOF while parsing a value");
        fail_at_ptr(q, "expected ident");
    }
    p_ += literal.size();
}

bool Reader::consume_null() {
    if (peek() != Token::Null) return false;
    expect_literal("null");
    return true;
}

bool Reader::read_bool() {
    switch (peek()) {
        case Token::True: expect_literal("true"); return true;
        case Token::False: expect_literal("false"); return false;
        default: invalid_type("a boolean");
    }
}

// Needs p_ on a '-' or a digit, as peek leaves it, and returns a view into the text. integral goes
// by spelling, not value: "1e2" and "5.0" are both non-integral. Conversion and range are left to
// the caller.
std::string_view Reader::lex_number(bool& integral) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) fail_at_ptr(p_, "EOF while parsing a value");
    if (!is_digit(*p_)) fail_at_ptr(p_, "invalid number");
    if (*p_ == '0') {
        ++p_;
        if (p_ < end_ && is_digit(*p_)) fail_at_ptr(p_, "invalid number");
    } else {
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    integral = true;
    if (p_ < end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (p_ == end_) fail_at_ptr(p_, "EOF while parsing a value");
        if (!is_digit(*p_)) fail_at_ptr(p_, "invalid number");
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) fail_at_ptr(p_, "EOF while parsing a value");
        if (!is_digit(*p_)) fail_at_ptr(p_, "invalid number");
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

// Reads the digits as an unsigned magnitude, then applies the sign. With bounds -128 and 127,
// "-128" has magnitude 128 and yields -128, while "200" exceeds 127 and fails. Only min is tested
// for a negative literal and only max for the others, so min must not be above 0 nor max below it.
std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    if (peek() != Token::Number) invalid_type(expected);
    const char* at = p_;
    bool integral = false;
    std::string_view lit = lex_number(integral);
    if (!integral) {
        fail_at_ptr(at, "invalid type: floating point `" + std::string(lit) + "`, expected " +
                            std::string(expected));
    }
    bool negative = lit.front() == '-';
    std::uint64_t mag = 0;
    bool fits = integer_magnitude(negative ? lit.substr(1) : lit, mag);
    if (fits) {
        if (negative) {
            // -(2^63) is the most negative 64-bit value.
            constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
            if (mag <= kLimit) {
                // 2^63 does not fit a positive 64-bit integer, so negating it after the cast would
                // overflow; that one value is given directly.
                std::int64_t v = mag == kLimit ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(mag);
                if (v >= min) return v;
            }
        } else if (mag <= static_cast<std::uint64_t>(max)) {
            return static_cast<std::int64_t>(mag);
        }
    }
    fail_at_ptr(at, "invalid value: integer `" + std::string(lit) + "`, expected " +
                        std::string(expected));
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
    if (peek() != Token::Number) invalid_type(expected);
    const char* at = p_;
    bool integral = false;
    std::string_view lit = lex_number(integral);
    if (!integral) {
        fail_at_ptr(at, "invalid type: floating point `" + std::string(lit) + "`, expected " +
                            std::string(expected));
    }
    std::uint64_t mag = 0;
    if (lit.front() != '-' && integer_magnitude(lit, mag) && mag <= max) return mag;
    // A minus sign is refused except on zero: "-0" gives 0, "-1" fails.
    if (lit == "-0") return 0;
    fail_at_ptr(at, "invalid value: integer `" + std::string(lit) + "`, expected " +
                        std::string(expected));
}

// Accepts integers too: "3" gives 3.0. "1e999" fails at the start of the number, while "1e-999"
// gives 0.
double Reader::read_double(std::string_view expected) {
    if (peek() != Token::Number) invalid_type(expected);
    const char* at = p_;
    bool integral = false;
    std::string_view lit = lex_number(integral);
    double d = 0.0;
    bool too_large = false;
    if (!parse_double(lit, d, too_large)) fail_at_ptr(at, "number out of range");
    return d;
}

// Runs in two stages. Until a backslash appears it only moves p_, and a string without escapes is
// returned as a view into the text, with no copy. At the first backslash the part read so far goes
// into scratch and decoding continues there, so the view then lasts only as long as scratch is
// untouched.
std::string_view Reader::scan_string(std::string& scratch) {
    // p_ is at the opening quote.
    const char* start = ++p_;
    while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            std::string_view out(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return out;
        }
        if (c == '\\') break;
        if (c < 0x20) fail_at_ptr(p_, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            std::size_t n = utf8_length(p_, end_);
            if (n == 0) fail_at_ptr(p_, "invalid unicode code point");
            p_ += n;
        } else {
            ++p_;
        }
    }
    if (p_ == end_) fail_at_ptr(p_, "EOF while parsing a string");

    // Escapes: decode into the scratch buffer.
    scratch.assign(start, p_);
    auto read_hex4 = [&](std::uint32_t& out) {
        // With fewer than four characters left, this tells a text that ends inside the escape,
        // after "12" say, from one with a wrong character, as in "1g", and points at the place.
        if (end_ - p_ < 4) {
            const char* q = p_;
            while (q < end_ && hex_value(*q) >= 0) ++q;
            if (q == end_) fail_at_ptr(q, "EOF while parsing a string");
            fail_at_ptr(q, "invalid escape");
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) fail_at_ptr(p_ + i, "invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        out = v;
    };
    while (true) {
        if (p_ == end_) fail_at_ptr(p_, "EOF while parsing a string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return scratch;
        }
        if (c == '\\') {
            // Marks the backslash, so a surrogate error points at the start of the escape rather
            // than past it.
            const char* esc = p_;
            ++p_;
            if (p_ == end_) fail_at_ptr(p_, "EOF while parsing a string");
            char e = *p_++;
            switch (e) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    read_hex4(cp);
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at_ptr(esc, "lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                            fail_at_ptr(esc, "lone leading surrogate in hex escape");
                        }
                        p_ += 2;
                        std::uint32_t lo = 0;
                        read_hex4(lo);
                        if (lo < 0xDC00 || lo > 0xDFFF) fail_at_ptr(esc, "lone leading surrogate in hex escape");
                        // Joins two 10-bit halves: for d83d and de00, 0x3d shifted left by 10 is
                        // 0xf400, and adding 0x200 and 0x10000 gives 0x1f600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(scratch, cp);
                    break;
                }
                default:
                    fail_at_ptr(p_ - 1, "invalid escape");
            }
            continue;
        }
        if (c < 0x20) fail_at_ptr(p_, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            std::size_t n = utf8_length(p_, end_);
            if (n == 0) fail_at_ptr(p_, "invalid unicode code point");
            scratch.append(p_, n);
            p_ += n;
        } else {
            scratch += static_cast<char>(c);
            ++p_;
        }
    }
}

std::string_view Reader::read_string_view(std::string_view expected) {
    if (peek() != Token::String) invalid_type(expected);
    return scan_string(scratch_);
}

void Reader::read_string(std::string& out, std::string_view expected) {
    out.assign(read_string_view(expected));
}

// Keeps integers exact where 64 bits allow: 7 becomes unsigned, -7 signed, and
// 18446744073709551616, one past the unsigned range, falls through to a double. Nested values
// recurse, bounded by kMaxDepth.
nlohmann::json Reader::read_any() {
    switch (peek()) {
        case Token::Null:
            expect_literal("null");
            return nlohmann::json(nullptr);
        case Token::True:
            expect_literal("true");
            return nlohmann::json(true);
        case Token::False:
            expect_literal("false");
            return nlohmann::json(false);
        case Token::Number: {
            const char* at = p_;
            bool integral = false;
            std::string_view lit = lex_number(integral);
            if (integral) {
                bool negative = lit.front() == '-';
                std::uint64_t mag = 0;
                if (integer_magnitude(negative ? lit.substr(1) : lit, mag)) {
                    if (!negative) return nlohmann::json(mag);
                    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
                    if (mag < kLimit) return nlohmann::json(-static_cast<std::int64_t>(mag));
                    if (mag == kLimit) return nlohmann::json(std::numeric_limits<std::int64_t>::min());
                }
            }
            double d = 0.0;
            bool too_large = false;
            if (!parse_double(lit, d, too_large)) fail_at_ptr(at, "number out of range");
            return nlohmann::json(d);
        }
        case Token::String:
            return nlohmann::json(std::string(scan_string(scratch_)));
        case Token::Array: {
            nlohmann::json out = nlohmann::json::array();
            begin_array();
            while (next_element()) out.push_back(read_any());
            return out;
        }
        case Token::Object: {
            nlohmann::json out = nlohmann::json::object();
            begin_object();
            std::string_view key;
            while (next_key(key)) {
                // Copied before the value is read, because a nested object's keys can overwrite
                // the buffer key points into.
                std::string k(key);
                out[std::move(k)] = read_any();
            }
            return out;
        }
    }
    fail_at_ptr(p_, "expected value");
}

// Walks the value with the same scanners as read_any but builds nothing, so a syntax fault in a
// skipped value still fails. Integers are checked for form only; with a fraction or exponent the
// range counts too, so "1e999" fails.
void Reader::skip_any() {
    switch (peek()) {
        case Token::Null: expect_literal("null"); return;
        case Token::True: expect_literal("true"); return;
        case Token::False: expect_literal("false"); return;
        case Token::Number: {
            const char* at = p_;
            bool integral = false;
            std::string_view lit = lex_number(integral);
            if (!integral) {
                double d = 0.0;
                bool too_large = false;
                if (!parse_double(lit, d, too_large)) fail_at_ptr(at, "number out of range");
            }
            return;
        }
        case Token::String: scan_string(scratch_); return;
        case Token::Array:
            begin_array();
            while (next_element()) skip_any();
            return;
        case Token::Object: {
            begin_object();
            std::string_view key;
            while (next_key(key)) skip_any();
            return;
        }
    }
}

// Call it after the outermost value: the read methods stop at the value's end, so "1 2" would
// otherwise pass as 1.
void Reader::finish() {
    skip_ws();
    if (p_ != end_) fail_at_ptr(p_, "trailing characters");
}

// Reading the number or string to quote it may itself fail; that error is then thrown instead. So
// is the end-of-text error of peek when no value is left. Containers are named without being read.
void Reader::invalid_type(std::string_view expected) {
    Token t = peek();
    const char* at = p_;
    std::string what;
    switch (t) {
        case Token::Null: what = "null"; break;
        case Token::True: what = "boolean `true`"; break;
        case Token::False: what = "boolean `false`"; break;
        case Token::Number: {
            bool integral = false;
            std::string_view lit = lex_number(integral);
            what = (integral ? "integer `" : "floating point `") + std::string(lit) + "`";
            break;
        }
        case Token::String: {
            std::string_view s = scan_string(scratch_);
            // The cut may fall inside a character: with 59 ASCII letters and then é, byte 60 is
            // the first half of é and valid_utf8 turns it into U+FFFD.
            std::string shown = valid_utf8(s.substr(0, kMaxQuotedString));
            if (s.size() > kMaxQuotedString) shown += "...";
            what = "string \"" + shown + "\"";
            break;
        }
        case Token::Array: what = "sequence"; break;
        case Token::Object: what = "map"; break;
    }
    fail_at_ptr(at, "invalid type: " + what + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------------------------
// TextWriter

void TextWriter::newline() {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
}

// Every value goes through here before its text. After a key the comma and line break are already
// written, so only the flag is cleared; at the top level there is nothing to separate; in an array
// it adds a comma except before the first element.
void TextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline();
}

void TextWriter::open(char bracket) {
    before_value();
    out_ += bracket;
    has_items_.push_back(false);
}

// Needs an open container. The level is popped before the line break so that the bracket lines up
// with the line that opened it; an empty container stays "[]" or "{}" even in pretty form.
void TextWriter::close(char bracket) {
    bool had = has_items_.back();
    has_items_.pop_back();
    if (had && pretty_) newline();
    out_ += bracket;
}

void TextWriter::begin_object() { open('{'); }

// Separates the members of an object, as before_value does for arrays, and then sets after_key_ so
// the value adds no second comma. Needs an open object and must be followed by exactly one value.
void TextWriter::key(std::string_view key) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline();
    append_string(key);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::null() {
    before_value();
    out_ += "null";
}

void TextWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void TextWriter::integer(std::int64_t v) {
    before_value();
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, ptr);
}

void TextWriter::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, ptr);
}

namespace {
template <typename F>
void append_float(std::string& out, F v) {
    // to_chars without a format gives the shortest text that reads back to the same F, so the type
    // matters: the float 0.1 prints as 0.1, but widened to double it would print as
    // 0.10000000149011612.
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    std::string_view text(buf, static_cast<std::size_t>(ptr - buf));
    out += text;
    // A whole number keeps a fraction so it reads back as a float: 25 becomes 25.0.
    if (text.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}
}  // namespace

void TextWriter::number(double v) {
    // JSON has no NaN or infinity. null() does its own before_value, so returning ahead of the
    // call below avoids a second comma.
    if (!std::isfinite(v)) return null();
    before_value();
    append_float(out_, v);
}

void TextWriter::number(float v) {
    if (!std::isfinite(v)) return null();
    before_value();
    append_float(out_, v);
}

void TextWriter::string(std::string_view v) {
    before_value();
    append_string(v);
}

// Writes the quoted text without touching the comma state, so key and string can both use it.
// Non-ASCII characters are checked and copied as they are; only quotes, backslashes and control
// characters are escaped.
void TextWriter::append_string(std::string_view v) {
    static const char* hex = "0123456789abcdef";
    out_ += '"';
    const char* p = v.data();
    const char* end = p + v.size();
    while (p < end) {
        // Copy the longest run that needs no escape in one go.
        const char* run = p;
        while (p < end) {
            auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++p;
        }
        out_.append(run, p);
        if (p == end) break;
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            std::size_t n = utf8_length(p, end);
            if (n == 0) {
                out_ += "\xEF\xBF\xBD";  // one U+FFFD per ill-formed subpart, as decoders do
                p += text::ill_formed_length(p, end);
            } else {
                out_.append(p, n);
                p += n;
            }
            continue;
        }
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                // The control characters left over are below 0x20, so two zeros and two hex digits
                // do: 0x1f ends in 001f.
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 0xF];
        }
        ++p;
    }
    out_ += '"';
}

// Recurses through arrays and objects with the public methods, so commas and indents come out as
// for calls made by hand. Binary and discarded values have no JSON form and become null.
void TextWriter::value(const nlohmann::json& v) {
    using V = nlohmann::json::value_t;
    switch (v.type()) {
        case V::null:
        case V::discarded:
        case V::binary:
            null();
            return;
        case V::boolean: boolean(v.get<bool>()); return;
        case V::number_integer: integer(v.get<std::int64_t>()); return;
        case V::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); return;
        case V::number_float: number(v.get<double>()); return;
        case V::string: string(v.get_ref<const std::string&>()); return;
        case V::array:
            begin_array();
            for (const auto& e : v) value(e);
            end_array();
            return;
        case V::object:
            begin_object();
            for (const auto& [k, e] : v.items()) {
                key(k);
                value(e);
            }
            end_object();
            return;
    }
}

std::string TextWriter::take() {
    std::string out = std::move(out_);
    // A moved-from string has unspecified content, so it is cleared. Nesting and key state go too,
    // and the writer can begin a new text in the same form, compact or pretty.
    out_.clear();
    has_items_.clear();
    after_key_ = false;
    return out;
}

// ---------------------------------------------------------------------------------------------

std::string read_file_text(const std::filesystem::path& path) {
    FileReadFailure why;
    auto text = read_file(path, &why);
    if (text) return std::move(*text);
    // opened tells a file that could not be opened, reported with the system's reason, from one
    // that failed while being read.
    if (!why.opened) throw Error("cannot open " + path.string() + ": " + why.code.message());
    throw Error("cannot read " + path.string());
}

}  // namespace quorvane::core::json
