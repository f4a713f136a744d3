#pragma once

// A free JSON value inside a result record that keeps the order of its object keys as read
// (the "content" and "metadata" members of story chunks). Used as a field of type
// nlohmann::ordered_json; a key given twice inside such a value keeps its last value.

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace quorvane::core::json {

template <>
struct Codec<nlohmann::ordered_json> {
    static void read(Reader& r, nlohmann::ordered_json& out) {
        switch (r.peek()) {
            case Reader::Token::Object: {
                out = nlohmann::ordered_json::object();
                r.begin_object();
                std::string_view key;
                while (r.next_key(key)) {
                    std::string k(key);
                    nlohmann::ordered_json v;
                    read(r, v);
                    out[k] = std::move(v);
                }
                return;
            }
            case Reader::Token::Array: {
                out = nlohmann::ordered_json::array();
                r.begin_array();
                while (r.next_element()) {
                    nlohmann::ordered_json v;
                    read(r, v);
                    out.push_back(std::move(v));
                }
                return;
            }
            default: {
                // Scalars: numbers keep their integer or float form.
                nlohmann::json v = r.read_any();
                out = nlohmann::ordered_json::parse(v.dump());
                return;
            }
        }
    }

    static void write(TextWriter& w, const nlohmann::ordered_json& v) {
        switch (v.type()) {
            case nlohmann::ordered_json::value_t::object:
                w.begin_object();
                for (const auto& [k, e] : v.items()) {
                    w.key(k);
                    write(w, e);
                }
                w.end_object();
                return;
            case nlohmann::ordered_json::value_t::array:
                w.begin_array();
                for (const auto& e : v) write(w, e);
                w.end_array();
                return;
            case nlohmann::ordered_json::value_t::string:
                w.string(v.get_ref<const std::string&>());
                return;
            case nlohmann::ordered_json::value_t::boolean:
                w.boolean(v.get<bool>());
                return;
            case nlohmann::ordered_json::value_t::number_integer:
                w.integer(v.get<std::int64_t>());
                return;
            case nlohmann::ordered_json::value_t::number_unsigned:
                w.unsigned_integer(v.get<std::uint64_t>());
                return;
            case nlohmann::ordered_json::value_t::number_float:
                w.number(v.get<double>());
                return;
            default:
                w.null();
                return;
        }
    }

    static nlohmann::ordered_json to_value(const nlohmann::ordered_json& v) { return v; }
};

}  // namespace quorvane::core::json
