// test-labels: core
#include "core/json/record.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace json = quorvane::core::json;

namespace {

enum class Color { red, dark_green };
inline constexpr json::EnumTexts<Color, 2> kColorTexts{
    "Color", {{{Color::red, "red"}, {Color::dark_green, "dark_green"}}}};

}  // namespace

template <>
struct quorvane::core::json::Codec<Color> : json::TextEnumCodec<Color, kColorTexts> {};

namespace {

struct Inner {
    std::int32_t id = 0;
    std::optional<std::string> label;

    static auto json_record() {
        return json::record<Inner>("Inner", json::field("id", &Inner::id),
                                   json::field("label", &Inner::label));
    }
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::int32_t count = 0;
    std::int64_t frame = 0;
    std::uint32_t width = 0;
    std::uint8_t level = 0;
    float score = 0.0f;
    double fps = 0.0;
    bool ok = false;
    std::string name;
    Color color = Color::red;
    std::optional<double> maybe;
    std::vector<Inner> items;
    std::array<float, 2> point{};
    std::pair<std::int32_t, std::string> tag;
    std::map<std::string, std::uint32_t> counts;
    nlohmann::json payload;
    std::vector<float> embedding;
    std::vector<std::vector<std::int16_t>> grid;

    static auto json_record() {
        return json::record<Sample>(
            "Sample", json::field("count", &Sample::count), json::field("frame", &Sample::frame),
            json::field("width", &Sample::width), json::field("level", &Sample::level),
            json::field("score", &Sample::score), json::field("fps", &Sample::fps),
            json::field("ok", &Sample::ok), json::field("name", &Sample::name),
            json::field("color", &Sample::color), json::field("maybe", &Sample::maybe),
            json::field("items", &Sample::items), json::field("point", &Sample::point),
            json::field("tag", &Sample::tag), json::field("counts", &Sample::counts),
            json::field("payload", &Sample::payload),
            json::field("embedding", &Sample::embedding).with_default().not_written(),
            json::field("grid", &Sample::grid).with_default());
    }
};

// A record small enough to write out in full in the test tables.
struct Pair {
    std::int32_t a = 0;
    std::optional<std::string> b;
    float c = 0.0f;

    static auto json_record() {
        return json::record<Pair>("Pair", json::field("a", &Pair::a), json::field("b", &Pair::b),
                                  json::field("c", &Pair::c));
    }
};

const char* kFullSample = R"({
  "count": 3,
  "frame": -9000000000,
  "width": 4000000000,
  "level": 255,
  "score": 0.1,
  "fps": 29.97,
  "ok": true,
  "name": "caf\u00e9 \ud83d\ude00 \"q\"",
  "color": "dark_green",
  "maybe": null,
  "items": [{"id": 1, "label": "one"}, [2, null], {"id": 3}],
  "point": [1.5, 2],
  "tag": [7, "seven"],
  "counts": {"person": 2, "car": 1},
  "payload": {"z": [1, 2.5, "x", null, true], "a": {}},
  "embedding": [0.25, 0.5],
  "unknown": {"deep": [1, {"x": [true]}]}
})";

TEST(CompactText, KeepsKeyOrderWritesNonFiniteAsNullAndReplacesBrokenUtf8) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["z"] = 1;
    v["a"] = std::numeric_limits<double>::quiet_NaN();
    v["m"] = std::string("ok\xff");
    v["d"] = 0.1;
    EXPECT_EQ(json::compact_text(v), "{\"z\":1,\"a\":null,\"m\":\"ok\xEF\xBF\xBD\",\"d\":0.1}");
}

TEST(RecordReader, ReadsEveryFieldKind) {
    auto s = json::from_string<Sample>(kFullSample);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.frame, -9000000000LL);
    EXPECT_EQ(s.width, 4000000000U);
    EXPECT_EQ(s.level, 255);
    EXPECT_EQ(s.score, 0.1f);
    EXPECT_EQ(s.fps, 29.97);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.name, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"");
    EXPECT_EQ(s.color, Color::dark_green);
    EXPECT_FALSE(s.maybe.has_value());
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0], (Inner{1, "one"}));
    EXPECT_EQ(s.items[1], (Inner{2, std::nullopt}));
    EXPECT_EQ(s.items[2], (Inner{3, std::nullopt}));
    EXPECT_EQ(s.point[0], 1.5f);
    EXPECT_EQ(s.point[1], 2.0f);
    EXPECT_EQ(s.tag.first, 7);
    EXPECT_EQ(s.tag.second, "seven");
    EXPECT_EQ(s.counts.at("person"), 2u);
    EXPECT_EQ(s.payload["z"][1].get<double>(), 2.5);
    EXPECT_TRUE(s.payload["a"].is_object());
    EXPECT_EQ(s.embedding.size(), 2u);
    EXPECT_TRUE(s.grid.empty());  // defaulted field left out
}

TEST(RecordReader, AcceptsArrayFormInFieldOrder) {
    auto p = json::from_string<Pair>(R"([5, "five", 0.5])");
    EXPECT_EQ(p.a, 5);
    EXPECT_EQ(p.b, "five");
    EXPECT_EQ(p.c, 0.5f);
    auto q = json::from_string<Pair>(R"([5, null, 1])");
    EXPECT_FALSE(q.b.has_value());
}

TEST(RecordReader, DefaultedFieldsMayBeLeftOffTheEndOfTheArrayForm) {
    struct D {
        std::int32_t a = 0;
        std::vector<std::int32_t> b{9};
        static auto json_record() {
            return json::record<D>("D", json::field("a", &D::a), json::field("b", &D::b).with_default());
        }
    };
    EXPECT_EQ(json::from_string<D>("[1]").b, std::vector<std::int32_t>{9});
    EXPECT_EQ(json::from_string<D>(R"({"a": 1})").b, std::vector<std::int32_t>{9});
    EXPECT_EQ(json::from_string<D>("[1, []]").b, std::vector<std::int32_t>{});
    EXPECT_THROW(json::from_string<D>("[]"), json::ReadError);
}

TEST(RecordReader, NarrowsSinglePrecisionFromTheDoubleValue) {
    // 16777217 is not a float; rounding the double gives 16777216.
    EXPECT_EQ(json::from_string<Pair>(R"({"a":0,"c":16777217})").c, 16777216.0f);
    EXPECT_EQ(json::from_string<Pair>(R"({"a":0,"c":1e39})").c,
              std::numeric_limits<float>::infinity());
    EXPECT_EQ(json::from_string<Pair>(R"({"a":0,"c":-1e-50})").c, 0.0f);
}

TEST(RecordReader, SkipsUndeclaredKeysEvenWhenRepeated) {
    auto p = json::from_string<Pair>(R"({"x": 1, "a": 2, "x": [3], "c": 0})");
    EXPECT_EQ(p.a, 2);
}

TEST(RecordReader, MatchesKeysWrittenWithEscapes) {
    EXPECT_EQ(json::from_string<Pair>(R"({"\u0061": 4, "c": 0})").a, 4);
}

TEST(RecordReader, RawValuesKeepTheLastOfDuplicateKeys) {
    auto v = json::from_string<nlohmann::json>(R"({"k": 1, "k": 2})");
    EXPECT_EQ(v["k"].get<int>(), 2);
}

TEST(RecordReader, ReadsIntegerLimits) {
    struct Case {
        const char* doc;
        std::int64_t frame;
    };
    const Case cases[] = {
        {R"({"count":0,"frame":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
        {R"({"count":0,"frame":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
        {R"({"count":0,"frame":-0})", 0},
    };
    struct F {
        std::int32_t count = 0;
        std::int64_t frame = 0;
        static auto json_record() {
            return json::record<F>("F", json::field("count", &F::count), json::field("frame", &F::frame));
        }
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::from_string<F>(c.doc).frame, c.frame) << c.doc;
    }
}

struct Rejected {
    const char* doc;
    const char* message;  // the whole message, position included
};

TEST(RecordReader, RejectsPairDocumentsWithPositionedMessages) {
    const Rejected cases[] = {
        {R"({"a": 1, "a": 2, "c": 0})", "duplicate field `a` at line 1 column 10"},
        {"{\n  \"a\": 12.0,\n  \"c\": 0\n}",
         "invalid type: floating point `12.0`, expected i32 in field `a` at line 2 column 8"},
        {R"({"a": 1e3, "c": 0})", "invalid type: floating point `1e3`, expected i32 in field `a` at line 1 column 7"},
        {R"({"a": 2147483648, "c": 0})",
         "invalid value: integer `2147483648`, expected i32 in field `a` at line 1 column 7"},
        {R"({"a": -2147483649, "c": 0})",
         "invalid value: integer `-2147483649`, expected i32 in field `a` at line 1 column 7"},
        {R"({"a": 1})", "missing field `c` at line 1 column 8"},
        {"{\"c\": 1\n}", "missing field `a` at line 2 column 1"},
        {R"({"a": "1", "c": 0})", "invalid type: string \"1\", expected i32 in field `a` at line 1 column 7"},
        {R"({"a": 1, "b": 5, "c": 0})", "invalid type: integer `5`, expected a string in field `b` at line 1 column 15"},
        {R"({"a": 1, "c": "x"})", "invalid type: string \"x\", expected f32 in field `c` at line 1 column 15"},
        {R"({"a": null, "c": 0})", "invalid type: null, expected i32 in field `a` at line 1 column 7"},
        {R"([1, null])", "invalid length 2, expected struct Pair with 3 elements at line 1 column 9"},
        {R"([])", "invalid length 0, expected struct Pair with 3 elements at line 1 column 2"},
        {R"([1, null, 2, 3])", "invalid length 4, expected struct Pair with 3 elements at line 1 column 14"},
        {R"("pair")", "invalid type: string \"pair\", expected struct Pair at line 1 column 1"},
        {R"(7)", "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {R"({"a": 1, "c": 0} x)", "trailing characters at line 1 column 18"},
        {R"({"a": 1, "c": 0,})", "trailing comma at line 1 column 17"},
        {R"({"a": 1 "c": 0})", "expected `,` or `}` at line 1 column 9"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({a: 1})", "key must be a string at line 1 column 2"},
        {R"({"a": 01, "c": 0})", "invalid number in field `a` at line 1 column 8"},
        {R"({"a": 1, "c": 1e999})", "number out of range in field `c` at line 1 column 15"},
        {R"({"a": 1, "c": 0, "x": tru})", "expected ident at line 1 column 26"},
        {"{\"a\": 1, \"b\": \"\xC3\xA9\xFF\", \"c\": 0}", "invalid unicode code point in field `b` at line 1 column 17"},
        {"{\"a\": 1, \"b\": \"tab\there\", \"c\": 0}",
         "control character (\\u0000-\\u001F) found while parsing a string in field `b` at line 1 column 19"},
        {R"({"a": 1, "b": "\q", "c": 0})", "invalid escape in field `b` at line 1 column 17"},
        {R"({"a": 1, "b": "\ud800", "c": 0})", "lone leading surrogate in hex escape in field `b` at line 1 column 16"},
        {R"({"a": 1, "c": 0)", "EOF while parsing an object at line 1 column 16"},
        // The column counts characters, not bytes.
        {"{\"b\": \"\xE4\xB8\xAD\xE6\x96\x87\", \"a\": 1.5, \"c\": 0}",
         "invalid type: floating point `1.5`, expected i32 in field `a` at line 1 column 18"},
    };
    for (const auto& c : cases) {
        try {
            json::from_string<Pair>(c.doc);
            ADD_FAILURE() << "accepted: " << c.doc;
        } catch (const json::ReadError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.doc;
        }
    }
}

TEST(RecordReader, RejectsSampleDocumentsWithPositionedMessages) {
    // Each case replaces one line of a valid document.
    struct Case {
        const char* from;
        const char* to;
        const char* message;
    };
    const Case cases[] = {
        {R"("level": 255,)", R"("level": 256,)", "invalid value: integer `256`, expected u8 in field `level` at line 5 column 12"},
        {R"("width": 4000000000,)", R"("width": -1,)", "invalid value: integer `-1`, expected u32 in field `width` at line 4 column 12"},
        {R"("color": "dark_green",)", R"("color": "Dark_green",)",
         "unknown variant `Dark_green`, expected one of `red`, `dark_green` in field `color` at line 10 column 12"},
        {R"("color": "dark_green",)", R"("color": 1,)",
         "invalid type: integer `1`, expected enum Color in field `color` at line 10 column 12"},
        {R"("point": [1.5, 2],)", R"("point": [1.5],)", "invalid length 1, expected an array of length 2 in field `point` at line 13 column 16"},
        {R"("point": [1.5, 2],)", R"("point": [1, 2, 3],)",
         "invalid length 3, expected an array of length 2 in field `point` at line 13 column 19"},
        {R"("tag": [7, "seven"],)", R"("tag": [7],)", "invalid length 1, expected a tuple of size 2 in field `tag` at line 14 column 12"},
        {R"("items": [{"id": 1, "label": "one"}, [2, null], {"id": 3}],)",
         R"("items": [{"id": 1, "label": "one"}, [2], {"id": 3}],)",
         "invalid length 1, expected struct Inner with 2 elements in field `items` at line 12 column 42"},
        {R"("items": [{"id": 1, "label": "one"}, [2, null], {"id": 3}],)",
         R"("items": [{"id": 1, "id": 1}],)", "duplicate field `id` at line 12 column 23"},
        // Only the innermost field is named.
        {R"("items": [{"id": 1, "label": "one"}, [2, null], {"id": 3}],)", R"("items": [{"id": "1"}],)",
         "invalid type: string \"1\", expected i32 in field `id` at line 12 column 20"},
        {R"("items": [{"id": 1, "label": "one"}, [2, null], {"id": 3}],)", R"("items": {},)",
         "invalid type: map, expected a sequence in field `items` at line 12 column 12"},
        {R"("ok": true,)", R"("ok": 1,)", "invalid type: integer `1`, expected a boolean in field `ok` at line 8 column 9"},
        {R"("counts": {"person": 2, "car": 1},)", R"("counts": [],)",
         "invalid type: sequence, expected a map in field `counts` at line 15 column 13"},
        {R"("embedding": [0.25, 0.5],)", R"("embedding": [0.25, 0.5], "embedding": [],)",
         "duplicate field `embedding` at line 17 column 29"},
        {R"("name": "caf\u00e9 \ud83d\ude00 \"q\"",)", "", "missing field `name` at line 19 column 1"},
    };
    const std::string base = kFullSample;
    for (const auto& c : cases) {
        std::string doc = base;
        auto at = doc.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        doc.replace(at, std::string(c.from).size(), c.to);
        try {
            json::from_string<Sample>(doc);
            ADD_FAILURE() << "accepted: " << c.to;
        } catch (const json::ReadError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.to;
        }
    }
}

TEST(RecordReader, RefusesNestingBeyondTheLimit) {
    std::string deep(100000, '[');
    try {
        json::from_string<nlohmann::json>(deep);
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.message(), "recursion limit exceeded");
    }
}

TEST(RecordWriter, WritesFieldOrderShortestFloatsAndNullForNonFinite) {
    Pair p{1, std::nullopt, 0.1f};
    EXPECT_EQ(json::to_string(p), R"({"a":1,"b":null,"c":0.1})");
    p.c = 25.0f;
    EXPECT_EQ(json::to_string(p), R"({"a":1,"b":null,"c":25.0})");
    p.c = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(json::to_string(p), R"({"a":1,"b":null,"c":null})");
    p.c = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(json::to_string(p), R"({"a":1,"b":null,"c":null})");
}

TEST(RecordWriter, PrettyTextUsesTwoSpaceIndent) {
    Sample s;
    s.name = "x";
    s.items = {Inner{1, "a"}};
    s.payload = nlohmann::json::parse(R"({"b": [], "a": {}})");
    s.grid = {{1, -2}};
    const std::string expected = R"({
  "count": 0,
  "frame": 0,
  "width": 0,
  "level": 0,
  "score": 0.0,
  "fps": 0.0,
  "ok": false,
  "name": "x",
  "color": "red",
  "maybe": null,
  "items": [
    {
      "id": 1,
      "label": "a"
    }
  ],
  "point": [
    0.0,
    0.0
  ],
  "tag": [
    0,
    ""
  ],
  "counts": {},
  "payload": {
    "a": {},
    "b": []
  },
  "grid": [
    [
      1,
      -2
    ]
  ]
})";
    EXPECT_EQ(json::to_pretty_string(s), expected);
}

TEST(RecordWriter, ReplacesInvalidUtf8AndEscapesControls) {
    EXPECT_EQ(json::to_string(std::string("a\xFF\n\x01\"\\")), "\"a\xEF\xBF\xBD\\n\\u0001\\\"\\\\\"");
    // A cut-off character is one ill-formed subpart: one replacement, as text decoding gives.
    EXPECT_EQ(json::to_string(std::string("x\xE4\xB8y")), "\"x\xEF\xBF\xBDy\"");
}

TEST(RecordWriter, ValueWidensSinglePrecisionAndKeepsOrder) {
    Pair p{1, "b", 0.1f};
    nlohmann::ordered_json v = json::to_value(p);
    EXPECT_EQ(v.dump(), R"({"a":1,"b":"b","c":0.10000000149011612})");
    p.c = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(json::to_value(p)["c"].is_null());
}

TEST(RecordWriter, RoundTripsThroughTextAndDropsUnwrittenFields) {
    auto s = json::from_string<Sample>(kFullSample);
    std::string text = json::to_pretty_string(s);
    EXPECT_EQ(text.find("embedding"), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    auto again = json::from_string<Sample>(text);
    EXPECT_EQ(json::to_string(again), json::to_string(s));
    EXPECT_EQ(again.score, 0.1f);
    EXPECT_EQ(again.name, s.name);
    EXPECT_EQ(again.payload, s.payload);
}

TEST(RecordReader, ReadsFilesAndNamesUnreadableOnes) {
    quorvane::testing::TempDir dir;
    auto path = dir.path() / "pairs.json";
    {
        std::ofstream out(path);
        out << "[{\"a\": 1, \"c\": 2}, [3, \"x\", 4.5]]\n";
    }
    auto pairs = json::from_file<std::vector<Pair>>(path);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].c, 4.5f);
    EXPECT_THROW(json::from_file<Pair>(dir.path() / "absent.json"), quorvane::Error);
}

}  // namespace
