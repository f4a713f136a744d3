// Visual-chunk queries against the local PostgreSQL: the criteria table on rows written through
// the store and on bare rows, the other three searches, the loader and the statistics.
// test-labels: search

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/visual_chunk_search.hpp"
#include "core/chunk/types.hpp"
#include "core/processor/visual_chunk.hpp"
#include "support/media_fixtures.hpp"
#include "support/store_fixture.hpp"
#include "support/what_of.hpp"
#include "worker/processor.hpp"

namespace db = quorvane::core::db;
namespace vcs = quorvane::api::routes::visual_chunk_search;
using nlohmann::json;
using quorvane::core::chunk::Chunk;
using quorvane::core::chunk::ChunkRule;
using quorvane::core::chunk::ChunkType;

namespace {

// One visual chunk of a case: its content and visual_stats as the analysis would give them,
// with a span in frames.
struct Shape {
    // The defaults give a one-second span, frames 0 to 25 at 25 fps, so a case spells out a span
    // just where time matters. The argument order counts, because the case tables below build
    // shapes from bare brace lists; {} yields an empty object as content and no visual_stats.
    Shape(json content_ = json::object(), std::optional<json> visual_stats_ = std::nullopt,
          std::int64_t start = 0, std::int64_t end = 25, double fps_ = 25.0)
        : content(std::move(content_)), visual_stats(std::move(visual_stats_)), start_frame(start),
          end_frame(end), fps(fps_) {}
    json content;
    std::optional<json> visual_stats;
    std::int64_t start_frame;
    std::int64_t end_frame;
    double fps;
};

// Tests write rows with store() or insert_bare() and then query the same store_. Both writers use
// file id 3 and the type visual, but they differ in what reaches the content column, so running
// one expectation on both shows that a search reads the wrapped and the bare form alike.
class VisualChunkQueries : public quorvane::testing::StoreFixture {
protected:
    // Writes the chunk through the store: content wrapped as {"rule", "data"}.
    void store(const std::string& uuid, const std::string& chunk_id, const Shape& s) {
        // The video has to be registered before its chunk is written. Tests call store() several
        // times with one uuid, so registering a known video again must stay harmless.
        register_videos({uuid});
        Chunk c = Chunk::create(3, uuid, chunk_id, ChunkType::visual, ChunkRule::rule2, s.start_frame,
                                s.end_frame, s.content, s.fps);
        // Chunk::create takes no visual_stats, so they are set on the finished chunk before the
        // write; nullopt leaves the chunk without statistics.
        c.visual_stats = s.visual_stats;
        store_->store_chunk(c);
    }
    // Writes the row bare, as other code may: content exactly as given.
    void insert_bare(const std::string& uuid, const std::string& chunk_id, const Shape& s) {
        // Unlike store(), this names no rule and registers no video. PostgreSQL's jsonb keeps a
        // number's written fraction, so 4.0 comes back as 4.0 and not as the integer 4; the cases
        // about 2.0, 3.0 and 4.0 depend on that.
        db::exec(store_->pool(),
                 "INSERT INTO chunk (file_id, file_uuid, chunk_id, chunk_type, fps, start_frame, end_frame, "
                 "content, visual_stats) VALUES (3, $1, $2, 'visual', $3, $4, $5, $6::jsonb, $7::jsonb)",
                 db::Params().add(uuid).add(chunk_id).add(s.fps).add(s.start_frame).add(s.end_frame)
                     .add_json(s.content).add_json(s.visual_stats));
    }
    // Each shape stored both ways, under "<uuid>-stored" and "<uuid>-bare".
    void store_both(const std::string& uuid, const std::string& chunk_id, const Shape& s) {
        // The suffixes put the two rows under separate uuids, so a search for one of them sees a
        // single chunk and its result size is 1 or 0. The tests append the same suffixes when they
        // query, so both places must change together.
        store(uuid + "-stored", chunk_id, s);
        insert_bare(uuid + "-bare", chunk_id, s);
    }
};

// Goes through the record reader, so text that does not fit throws; the last test reads those
// messages through this helper.
vcs::VisualChunkSearchCriteria criteria(const std::string& text) {
    return quorvane::core::json::from_string<vcs::VisualChunkSearchCriteria>(text);
}

// Keeps the order of the result, so one comparison checks both which chunks came back and how they
// were sorted.
std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.chunk_id);
    return out;
}

// Nests the members one level down: {"avg_confidence":0.7} becomes
// {"metadata":{"avg_confidence":0.7}}. The searches look for confidence, density, class lists and
// object counts there, while keyframe_objects sits beside metadata at the top level of the
// content.
json metadata(json m) { return json{{"metadata", std::move(m)}}; }

// Runs the table through search_visual_chunks one criterion at a time and finally with all of them
// together. The pattern to keep in mind is that a missing or wrongly typed value mostly lets a
// chunk pass, because there is nothing to compare. The exceptions are a keyframe_objects array
// without the required class, and a class minimum of 1 or more when metadata exists but holds no
// count for the class.
TEST_F(VisualChunkQueries, CriteriaKeepOrDropEachChunkOnStoredAndBareRows) {
    struct Case {
        const char* name;
        Shape shape;
        const char* criteria;  // members besides the two required ones
        // True expects exactly one chunk from the search, false expects an empty result.
        bool kept;
    };
    const json face = {{"class_name", "face"}, {"confidence", 0.9}};
    const json person = {{"class_name", "person"}, {"confidence", 0.8}};
    // Times are frame / fps: 250 / 25 = 10.0 s and 500 / 25 = 20.0 s touch both bounds and pass,
    // whereas 501 / 25 = 20.04 s and 249 / 25 = 9.96 s fall outside. With fps 0 the end is 10 /
    // 0.0, infinity, which exceeds even 1e300. 4294967295 is the largest 32-bit unsigned value and
    // acts as an open upper end, so a count of 5000000000 still passes. A count of 3.0 is kept
    // under [5,6] because a floating number is not compared.
    const Case cases[] = {
        {"nothing asked keeps a bare chunk", {}, "", true},
        {"0.7 meets a minimum of 0.7", {metadata({{"avg_confidence", 0.7}})}, R"("min_avg_confidence":0.7)", true},
        {"0.69 is below 0.7", {metadata({{"avg_confidence", 0.69}})}, R"("min_avg_confidence":0.7)", false},
        {"a confidence as text is not compared", {metadata({{"avg_confidence", "0.1"}})},
         R"("min_avg_confidence":0.7)", true},
        {"no visual_stats passes the frame minimum", {}, R"("min_frames_with_objects":5)", true},
        {"4 frames are below 5", {json::object(), json{{"frames_with_objects", 4}}},
         R"("min_frames_with_objects":5)", false},
        {"5 frames meet 5", {json::object(), json{{"frames_with_objects", 5}}}, R"("min_frames_with_objects":5)",
         true},
        {"4.0 frames are not an unsigned integer", {json::object(), json{{"frames_with_objects", 4.0}}},
         R"("min_frames_with_objects":5)", true},
        {"one class is fewer than two", {metadata({{"unique_classes", json::array({"face"})}})}, R"("min_unique_classes":2)",
         false},
        {"two classes meet two", {metadata({{"unique_classes", json::array({"face", "person"})}})}, R"("min_unique_classes":2)",
         true},
        {"unique_classes not an array passes", {metadata({{"unique_classes", 1}})}, R"("min_unique_classes":2)",
         true},
        {"no keyframe_objects passes a required class", {}, R"("required_classes":["face"])", true},
        {"keyframe_objects of other classes drop", {json{{"keyframe_objects", json::array({person})}}},
         R"("required_classes":["face"])", false},
        {"every required class must appear", {json{{"keyframe_objects", json::array({face})}}},
         R"("required_classes":["face","person"])", false},
        {"both required classes appear", {json{{"keyframe_objects", json::array({person, face})}}},
         R"("required_classes":["face","person"])", true},
        {"a class_name that is no string matches nothing",
         {json{{"keyframe_objects", json::array({json{{"class_name", 1}}, json{{"name", "face"}}})}}},
         R"("required_classes":["face"])", false},
        {"class names compare exactly", {json{{"keyframe_objects", json::array({json{{"class_name", "Face"}}})}}},
         R"("required_classes":["face"])", false},
        {"0 to 4294967295 keeps a chunk without counts", {metadata(json::object())},
         R"("class_counts":{"face":[0,4294967295]})", true},
        {"no upper bound at 4294967295", {metadata({{"object_counts", {{"face", 5000000000ULL}}}})},
         R"("class_counts":{"face":[0,4294967295]})", true},
        {"minimum 1 drops metadata without object_counts", {metadata(json::object())},
         R"("class_counts":{"face":[1,4294967295]})", false},
        {"minimum 1 drops a missing class", {metadata({{"object_counts", {{"person", 2}}}})},
         R"("class_counts":{"face":[1,4294967295]})", false},
        {"minimum 1 drops object_counts that are no object", {metadata({{"object_counts", json::array({1, 2})}})},
         R"("class_counts":{"face":[1,4294967295]})", false},
        {"a count of 3.0 is not compared", {metadata({{"object_counts", {{"face", 3.0}}}})},
         R"("class_counts":{"face":[5,6]})", true},
        {"count below the minimum", {metadata({{"object_counts", {{"face", 1}}}})}, R"("class_counts":{"face":[2,3]})",
         false},
        {"count within the range", {metadata({{"object_counts", {{"face", 3}}}})}, R"("class_counts":{"face":[2,3]})",
         true},
        {"count above the maximum", {metadata({{"object_counts", {{"face", 4}}}})}, R"("class_counts":{"face":[2,3]})",
         false},
        {"content without metadata passes class counts", {json{{"keyframe_objects", json::array()}}},
         R"("class_counts":{"face":[1,2]})", true},
        {"content that is no object passes class counts", {json::array({1, 2})}, R"("class_counts":{"face":[1,2]})",
         true},
        {"exactly 10.0 to 20.0 s lies in [10, 20]", {json::object(), std::nullopt, 250, 500},
         R"("time_range":[10.0,20.0])", true},
        {"ending at 20.04 s drops", {json::object(), std::nullopt, 250, 501}, R"("time_range":[10.0,20.0])", false},
        {"starting at 9.96 s drops", {json::object(), std::nullopt, 249, 500}, R"("time_range":[10.0,20.0])", false},
        {"fps 0 gives an infinite end, which fails", {json::object(), std::nullopt, 0, 10, 0.0},
         R"("time_range":[0.0,1e300])", false},
        {"fps 0 without a time range is kept", {json::object(), std::nullopt, 0, 10, 0.0}, "", true},
        {"all six pass together",
         {json{{"keyframe_objects", json::array({face})},
               {"metadata",
                {{"avg_confidence", 0.9}, {"unique_classes", json::array({"face"})}, {"object_counts", {{"face", 2}}}}}},
          json{{"frames_with_objects", 3}}, 25, 50},
         R"("min_avg_confidence":0.5,"min_frames_with_objects":3,"min_unique_classes":1,)"
         R"("required_classes":["face"],"class_counts":{"face":[1,2]},"time_range":[1.0,2.0])",
         true},
    };
    // Numbers the cases so that each gets its own uuid. Rows of earlier cases stay in the table
    // while the loop runs, and the chunk id is the same throughout, so a shared uuid would mix the
    // cases.
    int n = 0;
    for (const auto& c : cases) {
        const std::string uuid = "case" + std::to_string(n++);
        store_both(uuid, "visual_1", c.shape);
        // The case text is a member list without braces, completed here and wrapped in braces at
        // the call. An empty text turns into "required_classes":[],"class_counts":{}, while
        // "min_avg_confidence":0.7 gets both members appended after a comma. The check is a plain
        // substring search, so a case name or class containing one of the two member names would
        // need care.
        std::string text = c.criteria;
        // The two required members, unless the case gives them.
        if (text.find("required_classes") == std::string::npos) text += (text.empty() ? "" : ",") + std::string(R"("required_classes":[])");
        // The comma needs no condition here: after the step above the text holds at least
        // required_classes.
        if (text.find("class_counts") == std::string::npos) text += R"(,"class_counts":{})";
        for (const char* how : {"-stored", "-bare"}) {
            auto found = vcs::search_visual_chunks(*store_, uuid + how, criteria("{" + text + "}"));
            // how + 1 skips the leading dash, so a failure message ends in "(stored row)" or
            // "(bare row)".
            EXPECT_EQ(found.size(), c.kept ? 1u : 0u) << c.name << " (" << how + 1 << " row)";
        }
    }
}

// The rows go in as late, early, bare with start frames 100, 10 and 50, so neither insertion order
// nor chunk id order would give the expected early, bare, late. A chunk of another video and a
// sentence chunk of the same video must both stay out.
TEST_F(VisualChunkQueries, LoaderReturnsOnlyTheVideosVisualChunksInStartFrameOrder) {
    store("vid", "late", {json{{"n", 2}}, json{{"k", 1}}, 100, 150});
    store("vid", "early", {json{{"n", 1}}, std::nullopt, 10, 40});
    insert_bare("vid", "bare", {json{{"n", 3}}, std::nullopt, 50, 60});
    store("other", "elsewhere", {});
    // Same video, different type: this row is what proves that the loader filters by chunk type
    // and not by uuid alone.
    Chunk sentence = Chunk::create(3, "vid", "spoken", ChunkType::sentence, ChunkRule::rule1, 0, 5, {}, 25.0);
    store_->store_chunk(sentence);  // "vid" is registered by store() above

    auto chunks = vcs::get_visual_chunks_by_uuid(*store_, "vid");
    EXPECT_EQ(ids(chunks), (std::vector<std::string>{"early", "bare", "late"}));
    const Chunk& late = chunks[2];
    EXPECT_EQ(late.uuid, "vid");
    EXPECT_EQ(late.file_id, 3);
    EXPECT_EQ(late.chunk_type, ChunkType::visual);
    EXPECT_EQ(late.rule, ChunkRule::rule2);
    // frame_count is the length of the span, 150 - 100 = 50.
    EXPECT_EQ(late.frame_count, 50);
    EXPECT_EQ(late.content, (json{{"n", 2}}));  // the chunk's own content, not the envelope
    EXPECT_EQ(late.visual_stats, (json{{"k", 1}}));
    // A row written without the envelope gives back its content as it stands, so unwrapping must
    // depend on what the content looks like.
    EXPECT_EQ(chunks[1].content, (json{{"n", 3}}));
    EXPECT_FALSE(chunks[0].visual_stats.has_value());
    EXPECT_TRUE(late.pre_chunk_ids.empty());
    EXPECT_FALSE(late.parent_chunk_id.has_value());

    // An unknown and an empty uuid are ordinary lookups without rows, not errors.
    EXPECT_TRUE(vcs::get_visual_chunks_by_uuid(*store_, "unknown").empty());
    EXPECT_TRUE(vcs::get_visual_chunks_by_uuid(*store_, "").empty());

    // A NULL where the loader needs a value fails the whole load, and so every search.
    sql("UPDATE chunk SET fps = NULL WHERE chunk_id = 'bare'");
    EXPECT_THROW(vcs::get_visual_chunks_by_uuid(*store_, "vid"), db::DatabaseError);
    // A minimum of 0.0 would merely drop these chunks for having no density, so the exception
    // shows that loading comes before filtering. The two intact rows are not returned as a partial
    // result.
    EXPECT_THROW(vcs::search_visual_chunks_by_density(*store_, "vid", 0.0f, std::nullopt), db::DatabaseError);
}

// Two checks in sequence: the class must occur in keyframe_objects of the content, and then its
// count in visual_stats is compared with the bounds. The count is read directly under the class
// name, as in {"face":3}, not under object_counts as the combination search does. Without a usable
// count the bounds are not applied, but a missing key-frame class drops the chunk whatever the
// count says.
TEST_F(VisualChunkQueries, ByClassNeedsTheKeyFrameClassAndHonoursItsCount) {
    struct Case {
        const char* name;
        Shape shape;
        // nullopt leaves that side of the range open; a given bound is inclusive, as 3 within 3 to
        // 4 shows.
        std::optional<std::uint32_t> min_count, max_count;
        bool kept;
    };
    const json face_frame = json{{"keyframe_objects", json::array({json{{"class_name", "face"}}})}};
    const Case cases[] = {
        {"no count under the class name", {face_frame, json{{"person", 9}}}, 3, 4, true},
        {"no visual_stats", {face_frame}, 3, std::nullopt, true},
        {"2 is below a minimum of 3", {face_frame, json{{"face", 2}}}, 3, std::nullopt, false},
        {"5 is above a maximum of 4", {face_frame, json{{"face", 5}}}, std::nullopt, 4, false},
        {"3 within 3 to 4", {face_frame, json{{"face", 3}}}, 3, 4, true},
        {"a count of 2.0 is not compared", {face_frame, json{{"face", 2.0}}}, 3, std::nullopt, true},
        {"no keyframe_objects", {json::object(), json{{"face", 3}}}, std::nullopt, std::nullopt, false},
        {"other classes only", {json{{"keyframe_objects", json::array({json{{"class_name", "person"}}})}}}, std::nullopt,
         std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string uuid = "class" + std::to_string(n++);
        store_both(uuid, "visual_1", c.shape);
        for (const char* how : {"-stored", "-bare"}) {
            auto found = vcs::search_visual_chunks_by_class(*store_, uuid + how, "face", c.min_count, c.max_count);
            EXPECT_EQ(found.size(), c.kept ? 1u : 0u) << c.name << " (" << how + 1 << " row)";
        }
    }
}

// Here a missing or non-numeric density drops the chunk, the reverse of the confidence minimum in
// the criteria search, and that holds even for a minimum of 0.0.
TEST_F(VisualChunkQueries, ByDensityNeedsTheNumberWithinTheWidenedBounds) {
    struct Case {
        const char* name;
        json density;  // null: no spatial_density member
        float min;
        std::optional<float> max;
        bool kept;
    };
    // The bounds are floats and the stored density is a double, so the comparison sees the float's
    // exact value. 0.7f widens to about 0.69999999, so 0.7 passes; 0.3f widens to about
    // 0.30000001, so 0.3 fails. 0.5 is a power of two and has no such error, which makes it fit
    // for testing the inclusive maximum.
    const Case cases[] = {
        {"no density is dropped", nullptr, 0.0f, std::nullopt, false},
        {"density as text is dropped", "0.5", 0.0f, std::nullopt, false},
        {"0.7 meets a minimum of 0.7f (widened, just below 0.7)", 0.7, 0.7f, std::nullopt, true},
        {"0.3 is below 0.3f (widened, just above 0.3)", 0.3, 0.3f, std::nullopt, false},
        {"0.2 is below 0.3", 0.2, 0.3f, std::nullopt, false},
        {"0.6 above a maximum of 0.5", 0.6, 0.0f, 0.5f, false},
        {"0.5 within 0.1 to 0.5 (the widened 0.5f is exact)", 0.5, 0.1f, 0.5f, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string uuid = "density" + std::to_string(n++);
        json m = json::object();
        // For the null case the member is left out, so the row carries an empty metadata object
        // and not a spatial_density of null.
        if (!c.density.is_null()) m["spatial_density"] = c.density;
        store_both(uuid, "visual_1", {metadata(m)});
        for (const char* how : {"-stored", "-bare"}) {
            auto found = vcs::search_visual_chunks_by_density(*store_, uuid + how, c.min, c.max);
            EXPECT_EQ(found.size(), c.kept ? 1u : 0u) << c.name << " (" << how + 1 << " row)";
        }
    }
}

// The strictest of the count checks. Each pair needs an integer count of at least its number under
// visual_stats.object_counts, and a missing or mistyped count fails even for a minimum of 0. An
// empty combination asks for nothing, so it keeps a chunk that has no visual_stats.
TEST_F(VisualChunkQueries, ByCombinationNeedsEveryCountInVisualStats) {
    using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;
    struct Case {
        const char* name;
        std::optional<json> visual_stats;
        Pairs combination;
        bool kept;
    };
    const json counts = {{"object_counts", {{"face", 2}, {"person", 1}}}};
    const Case cases[] = {
        {"an empty combination keeps a chunk without visual_stats", std::nullopt, {}, true},
        {"minimum 0 still needs visual_stats", std::nullopt, {{"face", 0}}, false},
        {"minimum 0 still needs the class", counts, {{"dog", 0}}, false},
        {"object_counts that are no object", json{{"object_counts", json::array({2})}}, {{"face", 0}}, false},
        {"both counts met", counts, {{"face", 2}, {"person", 1}}, true},
        {"one count short", counts, {{"face", 2}, {"person", 2}}, false},
        {"a count of 2.0 is no count", json{{"object_counts", {{"face", 2.0}}}}, {{"face", 1}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string uuid = "combo" + std::to_string(n++);
        // The content stays an empty object, so the outcome rests on visual_stats alone.
        store_both(uuid, "visual_1", {json::object(), c.visual_stats});
        for (const char* how : {"-stored", "-bare"}) {
            auto found = vcs::search_visual_chunks_by_combination(*store_, uuid + how, c.combination);
            EXPECT_EQ(found.size(), c.kept ? 1u : 0u) << c.name << " (" << how + 1 << " row)";
        }
    }
}

// Rows without a usable value count towards total_chunks but stay out of the averages. Four chunks
// give a confidence of (0.5 + 0.9) / 2 = 0.7, a density of (0.2 + 0.4) / 2 = 0.3 and 3 + 4 = 7
// objects; dividing by 4 would give 0.35 and 0.15 instead.
TEST_F(VisualChunkQueries, StatisticsAggregateTheContentMetadataInOneStatement) {
    store("vid", "a", {metadata({{"avg_confidence", 0.5}, {"object_count", "3"}, {"spatial_density", 0.2}})});
    insert_bare("vid", "b", {metadata({{"avg_confidence", 0.9}, {"object_count", 4}, {"spatial_density", 0.4}})});
    store("vid", "c", {metadata({{"avg_confidence", nullptr}})});  // adds to the count only
    store("vid", "d", {json::array({1})});

    auto stats = vcs::get_visual_chunk_statistics(*store_, "vid");
    EXPECT_EQ(stats.size(), 6u);
    EXPECT_EQ(stats.at("total_chunks"), 4);
    EXPECT_DOUBLE_EQ(stats.at("avg_confidence").get<double>(), 0.7);
    EXPECT_DOUBLE_EQ(stats.at("min_confidence").get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(stats.at("max_confidence").get<double>(), 0.9);
    EXPECT_EQ(stats.at("total_objects"), 7);  // the text "3" counts as 3
    // nlohmann::json treats 7 and 7.0 as equal, so the comparison above would accept a floating
    // total; this line pins the integer type.
    EXPECT_TRUE(stats.at("total_objects").is_number_integer());
    EXPECT_DOUBLE_EQ(stats.at("avg_density").get<double>(), 0.3);

    const auto none = vcs::get_visual_chunk_statistics(*store_, "unknown");
    // Comparing the dumped text also fixes the number types: the averages and extremes of no rows
    // read 0.0, the two totals 0. The members appear alphabetically because nlohmann::json sorts
    // object keys.
    EXPECT_EQ(json(none).dump(),
              R"({"avg_confidence":0.0,"avg_density":0.0,"max_confidence":0.0,"min_confidence":0.0,)"
              R"("total_chunks":0,"total_objects":0})");

    // A member that does not convert fails the whole statement.
    store("vid", "e", {metadata({{"object_count", 2.5}})});
    // The four rows that aggregated well a moment ago do not help: one bad object_count costs the
    // caller the whole result.
    EXPECT_THROW(vcs::get_visual_chunk_statistics(*store_, "vid"), db::DatabaseError);
}

// Replaces the hand-made shapes with what the analysis and the worker really write: the video is
// processed, the worker's own function stores the chunks, and the searches must find them. This
// catches a member name or number type that differs between the writing and the reading side.
TEST_F(VisualChunkQueries, TheScriptsChunksOfTheFaceVideoAreFoundByClassFace) {
    const std::string uuid = "7e5700001111222233334444aaaabbbb";
    quorvane::testing::TempDir dir;
    auto result = quorvane::core::processor::process_visual_chunk_advanced(
        (quorvane::testing::media_fixtures() / "face.mp4").string(),
        (dir.path() / (uuid + ".visual_chunk.json")).string(), uuid,
        {.project_root = quorvane::testing::script_root()});
    // Stops here when the analysis gave no chunks, since the comparisons below would have nothing
    // to work on.
    ASSERT_FALSE(result.chunks.empty());
    register_videos({uuid});
    quorvane::worker::ProcessorPool::store_visual_chunk_chunks(*store_, uuid, 3, result);

    auto faces = vcs::search_visual_chunks_by_class(*store_, uuid, "face", 1, std::nullopt);
    EXPECT_FALSE(faces.empty()) << "the portrait's face is in the key frame";
    for (const auto& c : faces) EXPECT_TRUE(c.content.contains("keyframe_objects")) << c.content.dump();
    // The class search reads keyframe_objects and the count under the class name, the combination
    // search reads object_counts, and the criteria search below reads the content's metadata as
    // well. Equal sizes show that the stored chunks agree across these places.
    EXPECT_EQ(vcs::search_visual_chunks_by_combination(*store_, uuid, {{"face", 1}}).size(), faces.size());
    EXPECT_EQ(vcs::search_visual_chunks(*store_, uuid,
                                        criteria(R"({"min_frames_with_objects":1,"min_unique_classes":1,)"
                                                 R"("required_classes":["face"],"class_counts":{"face":[1,4294967295]}})"))
                  .size(),
              faces.size());
    EXPECT_FALSE(vcs::search_visual_chunks_by_density(*store_, uuid, 0.001f, 1.0f).empty());
    auto stats = vcs::get_visual_chunk_statistics(*store_, uuid);
    EXPECT_GT(stats.at("total_objects").get<std::int64_t>(), 0);
    EXPECT_GT(stats.at("avg_confidence").get<double>(), 0.0);
}

// Needs no database, hence a plain TEST. In the object form the optional members may be left out,
// but the array form goes by position: minimum confidence, minimum frames, minimum classes,
// required classes, class counts, time range. Five elements are therefore refused even though the
// missing sixth is optional, and null holds the place of an unset value.
TEST(VisualChunkSearchCriteria, ReadsRequiredMembersAndTheArrayForm) {
    using quorvane::testing::what_of;
    auto text_of = [](const std::string& t) { return what_of([&] { criteria(t); }); };
    EXPECT_NE(text_of(R"({"class_counts":{}})").find("missing field `required_classes`"), std::string::npos);
    EXPECT_NE(text_of(R"({"required_classes":[]})").find("missing field `class_counts`"), std::string::npos);
    EXPECT_NE(text_of(R"([null,null,null,[],{}])").find("expected struct VisualChunkSearchCriteria with 6 elements"),
              std::string::npos);
    auto c = criteria(R"([0.5,null,2,["a"],{"b":[1,2]},[1.0,2.5]])");
    EXPECT_EQ(c.min_avg_confidence, 0.5f);
    EXPECT_EQ(c.min_unique_classes, 2u);
    EXPECT_EQ(c.class_counts.at("b"), std::make_pair(1u, 2u));
    EXPECT_EQ(c.time_range, std::make_pair(1.0, 2.5));
}

}  // namespace
