#pragma once

// The strict JSON reader and the text writer on their own, without the field tables and codecs
// of core/json/record.hpp (which includes this file) and without nlohmann's full header: for
// code that reads or writes JSON by hand, or only catches ReadError. The reading rules and the
// writing forms are those record.hpp describes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace quorvane::core::json {

// A document that could not be read as the requested type. what() reads like
// "missing field `uuid` at line 3 column 1".
class ReadError : public quorvane::TypedError<ReadError> {
public:
    ReadError(std::string message, std::size_t line, std::size_t column);
    // The message without the position.
    const std::string& message() const noexcept { return message_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }

    // The error of a field's value, naming the field ("invalid type: ..., expected i32 in field
    // `fps`"). Only the innermost field is named: an error that already names one (missing and
    // duplicate fields included) is returned unchanged.
    ReadError in_field(std::string_view key) const;

private:
    std::string message_;
    std::size_t line_;
    std::size_t column_;
    bool names_field_ = false;
};

// A pull parser over one JSON text. The text must outlive the Reader. Every failing call
// throws ReadError with the position of the fault. Not thread-safe; one per document.
class Reader {
public:
    enum class Token : unsigned char { Null, False, True, Number, String, Array, Object };

    explicit Reader(std::string_view text) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Skips white space and returns the kind of the next value without consuming it; fails at
    // the end of the input or at a character that starts no value.
    Token peek();

    // Consumes '{'. Then next_key() gives each key in turn (a view valid until the next call)
    // and consumes its ':'; it returns false once it has consumed the closing '}'.
    void begin_object();
    bool next_key(std::string_view& key);
    // Consumes '['. Then next_element() returns true before each element and false once it has
    // consumed the closing ']'.
    void begin_array();
    bool next_element();

    // Consumes a null and returns true when the next value is null; otherwise consumes nothing.
    bool consume_null();
    bool read_bool();
    // An integer within [min, max]; `expected` names the type in messages ("i32").
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
    // Any JSON number; fails when it lies beyond the 64-bit float range.
    double read_double(std::string_view expected);
    void read_string(std::string& out, std::string_view expected);
    // A string as a view into the text or a scratch buffer, valid until the next call.
    std::string_view read_string_view(std::string_view expected);
    // Any value, as nlohmann::json (a key given twice keeps its last value).
    nlohmann::json read_any();
    // Checks and drops one value of any kind.
    void skip_any();
    // Fails unless only white space remains.
    void finish();

    // Fails at the next value with "invalid type: <what it is>, expected <expected>".
    [[noreturn]] void invalid_type(std::string_view expected);
    // Fails with `message` at the start of the next token (or the end of the input).
    [[noreturn]] void fail_here(std::string message);
    // Fails with `message` at byte offset `offset` of the text.
    [[noreturn]] void fail_at(std::size_t offset, std::string message) const;
    // Byte offset of the next token after white space.
    std::size_t mark();
    // Byte offset of what the last next_key() or next_element() met: the key's opening quote,
    // the element, or the closing bracket.
    std::size_t token_offset() const noexcept { return static_cast<std::size_t>(token_at_ - begin_); }

    // Containers nested deeper than this fail ("recursion limit exceeded").
    static constexpr int kMaxDepth = 512;

private:
    void close_container() noexcept;
    // Steps to the next member of the open container that `close` ends; false once it ended.
    bool next_member(char close, const char* eof_message, const char* separator_message);
    void skip_ws() noexcept;
    void enter();
    std::string_view lex_number(bool& integral);
    std::string_view scan_string(std::string& scratch);
    void expect_literal(std::string_view literal);
    [[noreturn]] void fail_at_ptr(const char* at, std::string message) const;

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* token_at_;
    int depth_ = 0;
    bool first_ = false;  // no element of the innermost container read yet
    std::string scratch_;
    std::string key_scratch_;
};

// Buffers JSON text, compact or pretty (two-space indent, "key": value). Not thread-safe.
class TextWriter {
public:
    explicit TextWriter(bool pretty) : pretty_(pretty) {}

    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();
    void null();
    void boolean(bool v);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void number(double v);  // shortest round-trip form; null when not finite
    void number(float v);   // shortest form of the float itself; null when not finite
    void string(std::string_view v);
    void value(const nlohmann::json& v);

    // The text written so far; the writer is left empty.
    std::string take();

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline();
    void append_string(std::string_view v);

    std::string out_;
    std::vector<bool> has_items_;
    bool pretty_;
    bool after_key_ = false;
};

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD (returned unchanged if valid).
std::string valid_utf8(std::string_view text);

// Compact JSON text of `value`, keys in the order they were set, ill-formed UTF-8 in strings
// replaced rather than thrown: the form of answers, bound jsonb parameters and request bodies.
std::string compact_text(const nlohmann::ordered_json& value);

// The whole content of a file. Throws quorvane::Error naming the path when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

}  // namespace quorvane::core::json
