// test-labels: core
#include "core/chunk/types.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace json = quorvane::core::json;
using quorvane::core::chunk::Chunk;
using quorvane::core::chunk::ChunkRule;
using quorvane::core::chunk::ChunkType;

namespace {

// Exercises the chunk model and its JSON form. This builder returns a chunk with every optional
// field set, and most JSON tests start from it: they write it out, alter the text through
// with_member, and either read it back for comparison or collect the message through read_error.
// The model tests instead build small chunks and check the derived frame counts, the rounding of
// seconds to frames, the copying builders and the two sets of enum texts. Changing a value here
// also shifts expectations further down, such as the frame count of 150 and the line number of the
// position test.
Chunk full_chunk() {
    Chunk c = Chunk::create(7, "2f1c9d7e-0000-4000-8000-00000000abcd", "scene_0003", ChunkType::visual,
                            ChunkRule::rule2, 100, 250, nlohmann::json::parse(R"({"objects": ["car"]})"),
                            29.97);
    c = std::move(c).with_text_content("一辆车 drives by").with_metadata(nlohmann::json{{"k", 1}});
    c.vector_id = "vec-1";
    // A negative number and the largest 32-bit value make the round trips cover the sign and the
    // upper limit of the element type.
    c.pre_chunk_ids = {1, -2, 2147483647};
    c.parent_chunk_id = "parent";
    c.child_chunk_ids = {"a", "b"};
    c.visual_stats = nlohmann::json::parse(R"({"motion": 0.5})");
    return c;
}

// A valid object with the given key's value replaced by `value` (or the key removed when
// `value` is empty).
std::string with_member(const std::string& key, const std::string& value) {
    // The document is put together as text and not as a JSON object, so `value` goes in unparsed.
    // That lets a case keep the spelling 1e2, or smuggle in a second member: "7, \"file_id\": 8"
    // yields a duplicate key, which an object could not hold.
    nlohmann::ordered_json v = json::to_value(full_chunk());
    std::string text;
    bool first = true;
    text = "{";
    for (const auto& [k, e] : v.items()) {
        std::string member_value = e.dump();
        if (k == key) {
            // Skipping before `first` is cleared matters when the removed key is the first one:
            // the next member then still gets no leading comma.
            if (value.empty()) continue;
            member_value = value;
        }
        if (!first) text += ", ";
        first = false;
        text += "\"" + k + "\": " + member_value;
    }
    return text + "}";
}

std::string read_error(const std::string& doc) {
    try {
        // Only ReadError is turned into text; another exception type leaves the helper and fails
        // the test. The message comes without the line and column that what() adds.
        json::from_string<Chunk>(doc);
    } catch (const json::ReadError& e) {
        return e.message();
    }
    return "(accepted)";
}

TEST(ChunkModel, CreateComputesFrameCountFromTheSpan) {
    auto c = Chunk::create(1, "u", "c", ChunkType::cut, ChunkRule::rule1, 100, 250, nullptr, 25.0);
    EXPECT_EQ(c.frame_count, 150);
    EXPECT_FALSE(c.text_content || c.metadata || c.vector_id || c.parent_chunk_id || c.visual_stats);
    EXPECT_TRUE(c.pre_chunk_ids.empty());
    EXPECT_TRUE(c.child_chunk_ids.empty());
    // A reversed span is not rejected; the count simply turns negative.
    EXPECT_EQ(Chunk::create(1, "u", "c", ChunkType::cut, ChunkRule::rule1, 250, 100, nullptr, 25.0).frame_count,
              -150);
    // Only the low 32 bits of the span are kept.
    EXPECT_EQ(Chunk::create(1, "u", "c", ChunkType::cut, ChunkRule::rule1, 0, (std::int64_t{1} << 32) + 5,
                            nullptr, 25.0)
                  .frame_count,
              5);
    // The full span is 2^64 - 1, more than a signed 64-bit value can hold. Its low 32 bits are all
    // ones, which reads as -1.
    EXPECT_EQ(Chunk::create(1, "u", "c", ChunkType::cut, ChunkRule::rule1, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(), nullptr, 25.0)
                  .frame_count,
              -1);
}

TEST(ChunkModel, FromSecondsRoundsHalvesAwayFromZeroAtTheGivenRate) {
    struct Case {
        double start, end, fps;
        std::int64_t start_frame, end_frame;
    };
    // 1.5 s at 25 fps is 37.5 and rounds to 38, while -0.5 goes to -1 and not to 0. A rate of zero
    // puts both bounds at frame 0, NaN becomes 0, and products beyond the 64-bit range stop at its
    // nearest limit.
    const Case cases[] = {
        {1.5, 3.0, 25.0, 38, 75},
        {-0.5, 0.5, 1.0, -1, 1},
        {1.0, 2.0, 0.0, 0, 0},
        {std::nan(""), 1e300, 30.0, 0, std::numeric_limits<std::int64_t>::max()},
        {-1e300, 0.0, 30.0, std::numeric_limits<std::int64_t>::min(), 0},
    };
    for (const auto& c : cases) {
        auto chunk = Chunk::from_seconds(1, "u", "c", ChunkType::sentence, ChunkRule::rule1, nullptr, c.start,
                                         c.end, c.fps);
        EXPECT_EQ(chunk.start_frame, c.start_frame) << c.start << " at " << c.fps;
        EXPECT_EQ(chunk.end_frame, c.end_frame) << c.end << " at " << c.fps;
        EXPECT_EQ(chunk.fps, c.fps);
    }
}

TEST(ChunkModel, TimesUseTheThirtyFpsRuleButTheStoredRateStays) {
    auto c = Chunk::from_seconds(1, "u", "c", ChunkType::sentence, ChunkRule::rule1, nullptr, 1.0, 2.0, 0.0);
    EXPECT_EQ(c.fps, 0.0);
    // The fallback to 30 applies only when a time is derived from a frame. from_seconds itself
    // uses the given rate, so with 0 the frames are already 0.
    EXPECT_EQ(c.start_time().fps(), 30.0);
    auto d = Chunk::create(1, "u", "c", ChunkType::sentence, ChunkRule::rule1, 50, 75, nullptr, 25.0);
    // Frame 50 at 25 fps is 2.0 s; a positive rate is used as it stands.
    EXPECT_DOUBLE_EQ(d.start_time().seconds(), 2.0);
    EXPECT_DOUBLE_EQ(d.end_time().seconds(), 3.0);
}

TEST(ChunkModel, BuildersReplaceOneField) {
    auto c = Chunk::create(1, "u", "c", ChunkType::trace, ChunkRule::rule1, 0, 10, nullptr, 25.0);
    // Setting the frame count leaves the span alone, so the count may differ from end minus start.
    // Trace chunks need this, as they count detections.
    auto d = c.with_frame_count(3).with_pre_chunk_ids({4, 5});
    EXPECT_EQ(c.frame_count, 10);  // the copy overload leaves the original alone
    EXPECT_EQ(d.frame_count, 3);
    EXPECT_EQ(d.pre_chunk_ids, (std::vector<std::int32_t>{4, 5}));
    EXPECT_EQ(d.with_text_content("t").text_content, "t");
    EXPECT_EQ(d.with_metadata(nullptr).metadata, nlohmann::json(nullptr));
}

// The store writes "time" and "rule_1" where JSON has "time_based" and "rule1". The two are not
// interchangeable: the JSON reader rejects the store spellings, as the rejection table shows.
TEST(ChunkModel, StoreTextsDifferFromJsonTexts) {
    const std::pair<ChunkType, const char*> types[] = {
        {ChunkType::time_based, "time"}, {ChunkType::sentence, "sentence"}, {ChunkType::cut, "cut"},
        {ChunkType::trace, "trace"},     {ChunkType::story, "story"},       {ChunkType::visual, "visual"}};
    for (auto [t, text] : types) EXPECT_EQ(as_str(t), text);
    EXPECT_EQ(as_str(ChunkRule::rule1), "rule_1");
    EXPECT_EQ(as_str(ChunkRule::rule2), "rule_2");
    auto c = Chunk::create(1, "u", "c", ChunkType::time_based, ChunkRule::rule2, 0, 1, nullptr, 1.0);
    auto v = json::to_value(c);
    EXPECT_EQ(v["chunk_type"], "time_based");
    EXPECT_EQ(v["rule"], "rule2");
}

TEST(ChunkJson, WritesAllSeventeenKeysInFieldOrder) {
    auto c = Chunk::create(1, "u", "c", ChunkType::cut, ChunkRule::rule1, 0, 1, nullptr, 25.0);
    // The literal pins key order as well as values, and shows that unset optionals are written as
    // null instead of being left out. The check after it holds the value form to the same order.
    EXPECT_EQ(json::to_string(c),
              R"({"file_id":1,"uuid":"u","chunk_id":"c","chunk_type":"cut","rule":"rule1","fps":25.0,)"
              R"("start_frame":0,"end_frame":1,"text_content":null,"content":null,"metadata":null,)"
              R"("vector_id":null,"frame_count":1,"pre_chunk_ids":[],"parent_chunk_id":null,)"
              R"("child_chunk_ids":[],"visual_stats":null})");
    EXPECT_EQ(json::to_value(c).dump(), json::to_string(c));
}

TEST(ChunkJson, RoundTripsFieldByField) {
    Chunk c = full_chunk();
    EXPECT_EQ(json::from_string<Chunk>(json::to_pretty_string(c)), c);
    EXPECT_EQ(json::from_string<Chunk>(json::to_value(c).dump()), c);
    // The opposite extreme to full_chunk: empty strings, no optionals and null content must
    // survive too.
    Chunk bare = Chunk::create(0, "", "", ChunkType::time_based, ChunkRule::rule1, 0, 0, nullptr, 0.0);
    Chunk back = json::from_string<Chunk>(json::to_string(bare));
    EXPECT_EQ(back, bare);
    EXPECT_TRUE(back.content.is_null());
}

TEST(ChunkJson, ReadsTheArrayFormOfSeventeenValues) {
    nlohmann::ordered_json v = json::to_value(full_chunk());
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    // The array form carries no names, so the values must stand in field order. Adding or moving a
    // field changes what older arrays mean.
    for (const auto& [k, e] : v.items()) values.push_back(e);
    EXPECT_EQ(json::from_string<Chunk>(values.dump()), full_chunk());
    // Dropping the last value, visual_stats, is an error even though its key may be missing in the
    // object form.
    values.erase(values.size() - 1);
    EXPECT_EQ(read_error(values.dump()), "invalid length 16, expected struct Chunk with 17 elements");
}

TEST(ChunkJson, NonFiniteFpsIsWrittenAsNullAndDoesNotReadBack) {
    Chunk c = full_chunk();
    // JSON has no spelling for infinity, so writing succeeds with null and the loss shows up only
    // when the text is read, since fps must be a number.
    c.fps = std::numeric_limits<double>::infinity();
    std::string text = json::to_string(c);
    EXPECT_NE(text.find(R"("fps":null)"), std::string::npos);
    EXPECT_EQ(read_error(text), "invalid type: null, expected f64 in field `fps`");
}

TEST(ChunkJson, OptionalKeysMayBeAbsentOrNull) {
    for (const char* key : {"text_content", "metadata", "vector_id", "parent_chunk_id", "visual_stats"}) {
        Chunk absent = json::from_string<Chunk>(with_member(key, ""));
        // A missing key and an explicit null both leave the optional unset, so the reader does not
        // keep them apart.
        Chunk null = json::from_string<Chunk>(with_member(key, "null"));
        EXPECT_EQ(absent, null) << key;
    }
    Chunk c = json::from_string<Chunk>(with_member("metadata", ""));
    EXPECT_FALSE(c.metadata.has_value());
    // content is no optional: null is a valid value for it, but its key must be present, as the
    // rejection table shows.
    EXPECT_TRUE(json::from_string<Chunk>(with_member("content", "null")).content.is_null());
    EXPECT_EQ(json::from_string<Chunk>(with_member("extra", "1")), full_chunk());
    // An undeclared key is skipped whatever it holds.
    std::string doc = with_member("file_id", "7, \"zzz\": {\"file_id\": [1, 2]}");
    EXPECT_EQ(json::from_string<Chunk>(doc), full_chunk());
}

TEST(ChunkJson, RejectsDocumentsNamingTheFault) {
    struct Case {
        const char* key;
        const char* value;  // empty: the key is removed
        const char* message;
    };
    // A number of the right kind but out of range is an "invalid value", while a wrong kind is an
    // "invalid type". Integer fields refuse 7.0 and 1e2 although both are whole, and the message
    // quotes the number as spelled. Faults in a value name the field at the end; missing and
    // duplicate keys carry the name in the message itself.
    const Case cases[] = {
        {"pre_chunk_ids", "", "missing field `pre_chunk_ids`"},
        {"content", "", "missing field `content`"},
        {"file_id", "7, \"file_id\": 8", "duplicate field `file_id`"},
        {"chunk_type", "\"time\"",
         "unknown variant `time`, expected one of `time_based`, `sentence`, `cut`, `trace`, `story`, `visual` in field `chunk_type`"},
        {"chunk_type", "\"Visual\"",
         "unknown variant `Visual`, expected one of `time_based`, `sentence`, `cut`, `trace`, `story`, `visual` in field `chunk_type`"},
        {"rule", "\"rule_1\"", "unknown variant `rule_1`, expected one of `rule1`, `rule2` in field `rule`"},
        {"file_id", "2147483648", "invalid value: integer `2147483648`, expected i32 in field `file_id`"},
        {"file_id", "7.0", "invalid type: floating point `7.0`, expected i32 in field `file_id`"},
        {"start_frame", "1e2", "invalid type: floating point `1e2`, expected i64 in field `start_frame`"},
        {"end_frame", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 in field `end_frame`"},
        {"frame_count", "\"150\"", "invalid type: string \"150\", expected i32 in field `frame_count`"},
        {"pre_chunk_ids", "[1, 2.5]", "invalid type: floating point `2.5`, expected i32 in field `pre_chunk_ids`"},
        {"pre_chunk_ids", "[-2147483649]", "invalid value: integer `-2147483649`, expected i32 in field `pre_chunk_ids`"},
        {"child_chunk_ids", "[1]", "invalid type: integer `1`, expected a string in field `child_chunk_ids`"},
        {"child_chunk_ids", "null", "invalid type: null, expected a sequence in field `child_chunk_ids`"},
        {"uuid", "null", "invalid type: null, expected a string in field `uuid`"},
        {"fps", "\"25\"", "invalid type: string \"25\", expected f64 in field `fps`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(with_member(c.key, c.value)), c.message) << c.key << " = " << c.value;
    }
    // Faults of the whole document have no field to name, so these messages end without one.
    EXPECT_EQ(read_error("[]"), "invalid length 0, expected struct Chunk with 17 elements");
    EXPECT_EQ(read_error("\"chunk\""), "invalid type: string \"chunk\", expected struct Chunk");
}

// Unlike the integer fields, fps accepts a whole number and exponent notation alike, and both
// spellings give the same double.
TEST(ChunkJson, FpsTakesAnyNumber) {
    EXPECT_EQ(json::from_string<Chunk>(with_member("fps", "25")).fps, 25.0);
    EXPECT_EQ(json::from_string<Chunk>(with_member("fps", "2.5e1")).fps, 25.0);
}

TEST(ChunkJson, ErrorsCarryLineAndColumn) {
    std::string doc = json::to_pretty_string(full_chunk());
    // The length 18 covers exactly the old member text, so the comma after it stays and the type
    // of the number is the only fault.
    doc.replace(doc.find("\"frame_count\": 150"), 18, "\"frame_count\": 12.0");
    try {
        json::from_string<Chunk>(doc);
        FAIL();
    } catch (const json::ReadError& e) {
        // The position is that of the value, not the key, counted from 1: two spaces of indent,
        // the 13 characters of the quoted key, a colon and a space put 12.0 at column 18.
        EXPECT_EQ(e.line(), 20u);
        EXPECT_EQ(e.column(), 18u);
        EXPECT_EQ(std::string(e.what()),
                  "invalid type: floating point `12.0`, expected i32 in field `frame_count` at line 20 column 18");
    }
}

}  // namespace
