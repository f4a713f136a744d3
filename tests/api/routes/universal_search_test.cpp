// test-labels: search
// The universal and frame search over the real router and a real PostgreSQL schema: chunks
// written through store_chunk, frames through store_frame, persons by SQL.
#include "api/routes/universal_search.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/server/server.hpp"
#include "core/chunk/types.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "support/started_state_fixture.hpp"
#include "support/tcp_relay.hpp"
#include "support/test_server.hpp"

namespace us = quorvane::api::routes::universal_search;
namespace server = quorvane::api::server;
namespace db = quorvane::core::db;
using quorvane::core::chunk::Chunk;
using quorvane::core::chunk::ChunkRule;
using quorvane::core::chunk::ChunkType;
using nlohmann::json;

namespace {

// The two uuids share no character, so a row of one video cannot match a filter on the other, not
// even as a substring. kVideo is the default target of the helpers; kOther holds the rows that a
// uuid filter has to leave out.
constexpr const char* kVideo = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kOther = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Rows go in through store_ or plain SQL and come back over HTTP through server_, so a test checks
// the statement, the ranking and the JSON form together. Both videos exist before a test body
// starts, and persons belong to neither of them.
class UniversalSearch : public quorvane::testing::StartedStateFixture {
protected:
    void SetUp() override {
        StartedStateFixture::SetUp();
        // A skip or a fatal failure inside the base SetUp only returns from that function. Without
        // this check the code below would go on with a state_ and a store_ that may not have been
        // set up.
        if (IsSkipped() || HasFatalFailure()) return;
        server_ = std::make_unique<quorvane::testing::TestServer>(options_for(state_));
        video_id_ = register_video(kVideo);
        other_id_ = register_video(kOther);
    }

    // Static and fed with a state of the caller's choice, so that tests which alter a copy of the
    // AppState can start a second server beside server_.
    static quorvane::testing::TestServer::Options options_for(std::shared_ptr<const server::AppState> state) {
        quorvane::testing::TestServer::Options options;
        options.state = std::move(state);
        return options;
    }

    // Returns the numeric id that frames refer to, while chunks are searched by the uuid. The 25
    // fps is the rate that the chunk and frame helpers also use, and 600 seconds covers the times
    // used in the tests.
    std::int64_t register_video(const std::string& uuid) const {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/" + uuid + ".mp4";
        v.file_name = uuid + ".mp4";
        v.duration = 600.0;
        v.fps = 25.0;
        return store_->register_video(v);
    }

    // A chunk of kVideo stored as the chunk writers store it ({"rule", "data"} envelope).
    void add_chunk(const std::string& id, double start, double end, json content,
                   std::optional<std::string> text = std::nullopt,
                   std::optional<json> metadata = std::nullopt,
                   ChunkType type = ChunkType::sentence, const std::string& uuid = kVideo) const {
        // The numeric id stays that of kVideo even when another uuid is passed, so such a chunk is
        // told apart by its uuid alone. Seconds become frames at 25 fps: 0 to 2 seconds gives
        // frames 0 to 50, which the ranking test expects in the reply.
        Chunk c = Chunk::from_seconds(static_cast<std::int32_t>(video_id_), uuid, id, type,
                                      ChunkRule::rule1, std::move(content), start, end, 25.0);
        // The with_ calls consume the chunk and hand back a new one, so the result has to be
        // assigned again. Leaving text or metadata out skips the call, which lets a test store a
        // chunk that has only its content.
        if (text) c = std::move(c).with_text_content(*text);
        if (metadata) c = std::move(c).with_metadata(*metadata);
        store_->store_chunk(c);
    }

    // A scene row as rule 3 writes it: content bare, no envelope.
    void add_bare_chunk(const std::string& id, double start, double end, const json& content,
                        std::optional<std::string> text_content) const {
        // Plain SQL because store_chunk would wrap the content in the envelope. The frame bounds
        // are worked out by hand at the same 25 fps, with the cast cutting off any fraction: 0 to
        // 10 seconds gives 0 to 250.
        db::exec(store_->pool(),
                 "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, "
                 "start_frame, end_frame, text_content, content) "
                 "VALUES ($1, $2, 'cut', $3, $4, 25, $5, $6, $7, $8::jsonb)",
                 db::Params()
                     .add(kVideo)
                     .add(id)
                     .add(start)
                     .add(end)
                     .add(static_cast<std::int64_t>(start * 25))
                     .add(static_cast<std::int64_t>(end * 25))
                     .add(text_content)
                     .add_json(content));
    }

    // Each JSON column is optional, and std::nullopt differs from an empty array here: the tests
    // rely on both forms, for instance for the null members of a hit and for has_face.
    void add_frame(std::int64_t frame_number, double timestamp, std::optional<json> yolo,
                   std::optional<json> ocr = std::nullopt, std::optional<json> faces = std::nullopt,
                   std::int64_t file_id = 0) const {
        db::Frame f;
        // An id of 0 stands for kVideo, so only a frame of another video has to name its id.
        f.file_id = file_id ? file_id : video_id_;
        f.frame_number = frame_number;
        f.timestamp = timestamp;
        f.fps = 25.0;
        f.yolo_objects = std::move(yolo);
        f.ocr_results = std::move(ocr);
        f.face_results = std::move(faces);
        store_->store_frame(f);
    }

    void add_person(const std::string& person_id, std::optional<std::string> name,
                    std::optional<std::string> speaker, std::int32_t count) const {
        // Appearance counts decide the order among persons of equal score, so tests give each
        // person a different one. The fixed times, 1.5 and NULL, let one row show both a number
        // and a null in the reply.
        db::exec(store_->pool(),
                 "INSERT INTO person_identities (person_id, name, speaker_id, appearance_count, "
                 "first_appearance_time, last_appearance_time) VALUES ($1, $2, $3, $4, 1.5, NULL)",
                 db::Params().add(person_id).add(name).add(speaker).add(count));
    }

    // Replaces `table` in the test schema by a view whose every row fails to read.
    void break_table(const std::string& table, const std::string& columns) const {
        // OR REPLACE lets one test break several tables in turn. The exception is raised while a
        // row is being read, not when the statement is prepared, so a broken table must hold at
        // least one row for the failure to show.
        sql("CREATE OR REPLACE FUNCTION boom() RETURNS text AS $$ BEGIN "
            "RAISE EXCEPTION 'table is broken'; END $$ LANGUAGE plpgsql");
        // The rename has to come first, since the view takes over the table's name and the
        // server's statements then reach the view unchanged.
        sql("ALTER TABLE " + table + " RENAME TO " + table + "_kept");
        // The column list must keep the names and types that the server's statements use, with
        // boom() cast where needed. Otherwise the statement would fail for a missing column or a
        // wrong type instead of the raised error.
        sql("CREATE VIEW " + table + " AS SELECT " + columns + " FROM " + table + "_kept");
    }

    quorvane::testing::HttpReply post(const std::string& path, const std::string& body) const {
        return server_->post_json(path, body);
    }
    // A wrong status is reported with the body but does not stop the test, so the caller's own
    // checks still run on the parsed reply. A body that is not JSON makes json::parse throw, which
    // ends the test as failed.
    json universal(const json& body, unsigned expected_status = 200) const {
        auto reply = post("/api/v1/search/universal", body.dump());
        EXPECT_EQ(reply.status, expected_status) << reply.body;
        return json::parse(reply.body);
    }

    // Reduces hits to short labels such as "c:c1", "f:25" or "p:p1", so that one vector comparison
    // checks kind, identity, order and number of hits. A hit of another type adds no label, and a
    // missing member throws through at().
    static std::vector<std::string> ids_of(const json& results) {
        std::vector<std::string> out;
        for (const auto& r : results) {
            const std::string type = r.at("type");
            if (type == "chunk") out.push_back("c:" + r.at("chunk_id").get<std::string>());
            if (type == "frame") out.push_back("f:" + std::to_string(r.at("frame_number").get<std::int64_t>()));
            if (type == "person") out.push_back("p:" + r.at("person_id").get<std::string>());
        }
        return out;
    }

    std::unique_ptr<quorvane::testing::TestServer> server_;
    // Both ids are 0 until SetUp has registered the videos; add_frame reads a file_id of 0 as "use
    // video_id_".
    std::int64_t video_id_ = 0;
    std::int64_t other_id_ = 0;
};

// ---- ranking and the answer's form ----

TEST_F(UniversalSearch, RanksPersonsByNameThenChunksByTextThenFramesThenTheRest) {
    // Chunks, in start-time order: text match, content-only match, text match, no match.
    add_chunk("c1", 0, 2, {{"text", "Une école ouverte"}}, "Une école ouverte");
    // The query is only in "topic", not in the text, so this chunk is found through its content
    // and ranks below the frames.
    add_chunk("c2", 5, 6, {{"text", "plain words"}, {"topic", "L'ÉCOLE du soir"}}, "plain words");
    add_chunk("c3", 10, 12, {{"text", "ÉCOLE again"}}, "ÉCOLE again");
    add_chunk("c4", 14, 15, {{"text", "unrelated"}}, "unrelated");
    // This text would match, but the chunk belongs to kOther. It would come up as a ninth hit if
    // the uuid filter were lost.
    add_chunk("c5", 1, 2, {{"text", "école elsewhere"}}, "école elsewhere", std::nullopt,
              ChunkType::sentence, kOther);
    // Frames: OCR and YOLO matches, and one that does not match.
    add_frame(25, 1.0, std::nullopt, json::array({{{"text", "École"}}}));
    // The match lies inside a word: "écolier" contains "éco", so class names are compared by
    // substring and without regard to case, accented letters included.
    add_frame(50, 2.0, json::array({{{"class_name", "bus d'écolier"}}}));
    add_frame(75, 3.0, json::array({{{"class_name", "car"}}}));
    // Persons, most appearances first: name match, speaker-only match, name match, none.
    add_person("p1", "Marie École", "S1", 5);
    // Only the speaker id holds the query. That places p2 last, behind the content-only chunk c2,
    // although it has more appearances than p3.
    add_person("p2", "Bob", "spk_école", 4);
    add_person("p3", "Léa l'écolière", std::nullopt, 3);
    add_person("p4", "Zed", "S4", 2);

    // The mixed case of the query, with a capital É, checks that case folding also covers letters
    // outside ASCII. Twelve rows are stored; c4, c5, frame 75 and p4 drop out, which leaves the
    // total of 8.
    json reply = universal({{"query", "ÉcO"}, {"uuid", kVideo}});
    EXPECT_EQ(ids_of(reply["results"]),
              (std::vector<std::string>{"p:p1", "p:p3", "c:c1", "c:c3", "f:25", "f:50", "c:c2", "p:p2"}));
    std::vector<std::string> keys;
    // nlohmann::json sorts object keys, so the order of the members is lost in the parsed reply.
    // The request is sent again to get the raw text, which ordered_json reads with the order kept.
    auto raw = post("/api/v1/search/universal", json{{"query", "ÉcO"}, {"uuid", kVideo}}.dump()).body;
    const auto ordered = nlohmann::ordered_json::parse(raw);
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"query", "results", "total", "page", "page_size", "took_ms"}));
    EXPECT_EQ(reply["query"], "ÉcO");
    EXPECT_EQ(reply["total"], 8);
    EXPECT_EQ(reply["page"], 1);
    EXPECT_EQ(reply["page_size"], 20);
    // The elapsed time changes from run to run, so only its type is checked. The raw comparisons
    // below look for single hits instead of the whole body for the same reason.
    EXPECT_TRUE(reply["took_ms"].is_number_unsigned());

    // Each kind of hit in its exact wire form.
    EXPECT_NE(raw.find(R"({"type":"person","person_id":"p1","name":"Marie École","speaker_id":"S1",)"
                       R"("appearance_count":5,"score":0.95,"first_appearance_time":1.5,"last_appearance_time":null})"),
              std::string::npos) << raw;
    // The "metadata" member carries the chunk's own content without its envelope. The end frame 50
    // is 2 seconds at 25 fps.
    EXPECT_NE(raw.find(R"({"type":"chunk","chunk_id":"c1","chunk_type":"sentence","start_frame":0,"end_frame":50,)"
                       R"("start_time":0.0,"end_time":2.0,"score":0.9,"text":"Une école ouverte","speaker_id":null,)"
                       R"("metadata":{"text":"Une école ouverte"}})"),
              std::string::npos) << raw;
    // Columns stored as NULL stay null in the hit, while the OCR entries are reduced to their
    // plain texts.
    EXPECT_NE(raw.find(R"({"type":"frame","frame_number":25,"timestamp":1.0,"score":0.7,"objects":null,)"
                       R"("ocr_texts":["École"],"faces":null,"pose_persons":null})"),
              std::string::npos) << raw;
}

// With nothing to match, chunks and persons tie at 0.5 and the tie is settled by source, chunks
// before persons, and by start time among the chunks. The frame ranks ahead of them even with an
// empty object list.
TEST_F(UniversalSearch, EmptyQueryScoresEveryChunkAndPersonAlike) {
    add_chunk("c1", 0, 1, {{"text", "a"}}, "a");
    add_chunk("c2", 2, 3, {{"text", "b"}}, "b");
    add_person("p1", "Ann", std::nullopt, 1);
    add_frame(1, 0.5, json::array());
    json reply = universal({{"query", ""}, {"uuid", kVideo}});
    EXPECT_EQ(ids_of(reply["results"]), (std::vector<std::string>{"f:1", "c:c1", "c:c2", "p:p1"}));
    for (const auto& r : reply["results"]) {
        if (r["type"] != "frame") {
            EXPECT_EQ(r["score"], 0.5) << r.dump();
        }
    }
}

TEST_F(UniversalSearch, ChunkHitsReadTheChunksOwnContent) {
    // A scene row (bare content, no text column) whose text holds the query in another case.
    add_bare_chunk("scene_1", 0, 10, {{"text", "Hello There"}, {"speaker_id", "S9"}}, std::nullopt);
    // A sentence chunk as rule 1 writes it: the speaker sits in the metadata column.
    add_chunk("s1", 11, 12, {{"text", "hello again"}, {"text_normalized", "hello again"}}, "hello again",
              json{{"speaker_id", "SPEAKER_01"}, {"language", "en"}});
    // The query only in the envelope's own members: not a match of the chunk's content.
    add_chunk("s2", 13, 14, {{"text", "nothing"}}, "nothing");
    // The lower-case query has to find "Hello There" as well. Asking for chunks only keeps the
    // ranking to the two expected rows, in start-time order.
    json reply = universal({{"query", "hello"}, {"uuid", kVideo}, {"types", {"chunk"}}});
    ASSERT_EQ(ids_of(reply["results"]), (std::vector<std::string>{"c:scene_1", "c:s1"}));
    const json& scene = reply["results"][0];
    EXPECT_EQ(scene["text"], "Hello There");
    // The score is that of a text match although the text column is NULL, so the text inside the
    // content counts in its place.
    EXPECT_EQ(scene["score"], 0.9);
    EXPECT_EQ(scene["speaker_id"], "S9");
    EXPECT_EQ(scene["metadata"], (json{{"text", "Hello There"}, {"speaker_id", "S9"}}));
    const json& sentence = reply["results"][1];
    // The speaker comes from the metadata column here and from the content in the scene row above.
    // The "metadata" member of the hit is still the content, which is why "language" does not
    // appear in it.
    EXPECT_EQ(sentence["speaker_id"], "SPEAKER_01");
    EXPECT_EQ(sentence["metadata"], (json{{"text", "hello again"}, {"text_normalized", "hello again"}}));

    // "rule_1" is in every envelope, never in the chunk's own content.
    json rule = universal({{"query", "rule_1"}, {"uuid", kVideo}, {"types", {"chunk"}}});
    EXPECT_EQ(rule["total"], 0) << rule.dump();
}

// ---- paging ----

TEST_F(UniversalSearch, PagesAreFilledFromEachSourceUpToTheirEnd) {
    // 25 persons, the most appearances first: q00 (25) ... q24 (1).
    for (int i = 0; i < 25; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "q%02d", i);
        // All persons share one name and so one score; the falling appearance counts, 25 down to
        // 1, make the order fixed and let a page be named by its index range.
        add_person(id, "Person", std::nullopt, 25 - i);
    }
    // Builds the labels of a half-open range: persons(10, 20) runs from "p:q10" to "p:q19", the
    // ten hits of page 2.
    auto persons = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "p:q%02d", i);
            out.push_back(id);
        }
        return out;
    };
    // The largest unsigned 64-bit value. A page or offset this big must give an empty page, not
    // wrap around to an early one, and the page number is sent back as it came.
    const std::uint64_t kHuge = 18446744073709551615ull;
    struct Case {
        const char* name;
        json paging;
        std::vector<std::string> expected;
        std::uint64_t total, page, page_size;
    };
    // "total" counts the hits gathered up to the end of the page, not all matching rows: page 2 of
    // 10 reports 20 although 25 persons match, and page 3 reports 25 because the source ends
    // there. "limit" is counted from the start of the ranking, not from the offset, so a limit of
    // 5 leaves nothing on a page that starts at 10, while the total stays 20.
    const Case cases[] = {
        {"defaults", json::object(), persons(0, 20), 20, 1, 20},
        {"page_size 0 becomes 1", {{"page_size", 0}}, persons(0, 1), 1, 1, 1},
        {"page_size 500 becomes 200", {{"page_size", 500}}, persons(0, 25), 25, 1, 200},
        {"page 2 holds the next hits", {{"page", 2}, {"page_size", 10}}, persons(10, 20), 20, 2, 10},
        {"page 3 holds the rest", {{"page", 3}, {"page_size", 10}}, persons(20, 25), 25, 3, 10},
        {"page 0 is page 1", {{"page", 0}, {"page_size", 5}}, persons(0, 5), 5, 1, 5},
        {"offset without page", {{"offset", 5}, {"page_size", 10}}, persons(5, 15), 15, 1, 10},
        {"page wins over offset", {{"page", 2}, {"offset", 1}, {"page_size", 10}}, persons(10, 20), 20, 2, 10},
        {"limit shortens the page", {{"limit", 10}}, persons(0, 10), 20, 1, 20},
        {"limit below the offset", {{"page", 2}, {"page_size", 10}, {"limit", 5}}, {}, 20, 2, 10},
        {"offset past the hits", {{"offset", 40}}, {}, 25, 1, 20},
        {"a page past the 64-bit range", {{"page", kHuge}, {"page_size", 10}}, {}, 25, kHuge, 10},
        {"the largest offset", {{"offset", kHuge}}, {}, 25, 1, 20},
    };
    for (const auto& c : cases) {
        json body = c.paging;
        body["query"] = "";
        // The braces make a one-element array, the form that "types" requires. Persons alone need
        // no uuid, so the paging cases can leave it out.
        body["types"] = {"person"};
        json reply = universal(body);
        EXPECT_EQ(ids_of(reply["results"]), c.expected) << c.name;
        EXPECT_EQ(reply["total"], c.total) << c.name;
        EXPECT_EQ(reply["page"], c.page) << c.name;
        EXPECT_EQ(reply["page_size"], c.page_size) << c.name;
    }
}

TEST_F(UniversalSearch, SecondPageOfChunksIsFilled) {
    for (int i = 0; i < 5; ++i) add_chunk("c" + std::to_string(i), i, i + 0.5, {{"text", "t"}}, "t");
    // Page 2 of size 2 needs four rows read from the source, since the first two are skipped after
    // ranking. The total is therefore 4 although five chunks match.
    json reply = universal({{"query", ""}, {"uuid", kVideo}, {"types", {"chunk"}}, {"page", 2}, {"page_size", 2}});
    EXPECT_EQ(ids_of(reply["results"]), (std::vector<std::string>{"c:c2", "c:c3"}));
    EXPECT_EQ(reply["total"], 4);
}

// ---- filters ----

TEST_F(UniversalSearch, EachFilterKeepsItsRows) {
    // Chunks of kVideo.
    add_chunk("inside", 12, 18, {{"text", "a"}, {"keyframe_objects", {{{"class_name", "cat"}}}}}, "a",
              json{{"co_appearances", {{{"trace_id", 7}}, {{"trace_id", 8}}}}});
    // Starts inside the 10 to 20 range but ends at 25, so the time filter drops it: a chunk has to
    // lie wholly within the range, overlapping is not enough.
    add_chunk("crossing", 12, 25, {{"text", "b"}, {"keyframe_objects", {{{"class_name", "dog"}}}}}, "b");
    // Its bounds equal the range exactly, which shows that both ends are inclusive. Starting at
    // 10, it also comes before "inside", although it is stored later.
    add_chunk("edges", 10, 20, {{"text", "c"}, {"keyframe_objects", {{{"class_name", "bird"}}}}}, "c",
              json{{"speaker_id", "SPEAKER_01"}});
    // The two visual chunks sit on either side of each threshold: confidence 0.6 against 0.59,
    // three classes against one, density 0.7 against 0.8. A filter set to one of these values has
    // to pick exactly one of them.
    add_chunk("visual_a", 30, 31,
              {{"metadata", {{"avg_confidence", 0.6}, {"unique_classes", {"a", "b", "c"}}, {"spatial_density", 0.7}}}},
              std::nullopt, std::nullopt, ChunkType::visual);
    add_chunk("visual_b", 32, 33,
              {{"metadata", {{"avg_confidence", 0.59}, {"unique_classes", {"a"}}, {"spatial_density", 0.8}}}},
              std::nullopt, std::nullopt, ChunkType::visual);
    // Speaker and face stand in the content here, not in the metadata column. The id "face_X1" is
    // longer than the filter value "face_X", so the person filter on chunks is seen to match a
    // substring.
    add_chunk("spoken", 40, 41, {{"text", "d"}, {"speaker_id", "SPEAKER_02"}, {"face", "face_X1"}}, "d");
    // Frames of kVideo (and one of kOther).
    add_frame(250, 10.0, json::array({{{"class_name", "cat"}}}), json::array({{{"text", "EXIT"}}}),
              json::array({{{"face_id", "face_A"}}}));
    // The only frame with both classes, and its faces are stored in the object form instead of as
    // a plain array.
    add_frame(251, 15.0, json::array({{{"class_name", "cat"}}, {{"class_name", "dog"}}}), std::nullopt,
              json{{"faces", {{{"face_id", "face_B"}}}}});
    // An empty face array counts as no face. Together with the number and the bare string in the
    // next two frames it covers the shapes that has_face must pass over without an error.
    add_frame(252, 20.0, json::array({{{"class_name", "dog"}}}), std::nullopt, json::array());
    add_frame(253, 20.5, std::nullopt, std::nullopt, json{{"faces", 3}});
    // Stored after the others of this video but earliest in time, just below the range that starts
    // at 10. It therefore comes first when no condition applies and is left out by the time range.
    add_frame(254, 9.9, std::nullopt, std::nullopt, json("face"));
    // A cat in the other video at 12 seconds. Without a uuid it appears between frames 250 and
    // 251, at 10 and 15 seconds, so frames of different videos are merged by time.
    add_frame(1, 12.0, json::array({{{"class_name", "cat"}}}), std::nullopt, std::nullopt, other_id_);

    struct Case {
        const char* name;
        json request;  // merged into {"query": "", "uuid": kVideo}
        std::vector<std::string> expected;
    };
    // The two class filters combine differently: "required_object_classes" on chunks accepts any
    // one of the classes, while "object_class" on frames demands all of them. An empty class list
    // and has_face false add no condition at all, so they must not empty the result.
    const Case cases[] = {
        {"time range keeps chunks wholly inside, edges included",
         {{"types", {"chunk"}}, {"time_range", {10, 20}}}, {"c:edges", "c:inside"}},
        {"time range keeps frames at both edges",
         {{"types", {"frame"}}, {"time_range", {10, 20}}}, {"f:250", "f:251", "f:252"}},
        {"two required classes: either one",
         {{"types", {"chunk"}}, {"filters", {{"required_object_classes", {"cat", "dog"}}}}},
         {"c:inside", "c:crossing"}},
        {"no required class: no condition",
         {{"types", {"chunk"}}, {"time_range", {10, 20}}, {"filters", {{"required_object_classes", json::array()}}}},
         {"c:edges", "c:inside"}},
        {"two object classes: both", {{"types", {"frame"}}, {"filters", {{"object_class", {"CAT", "dog"}}}}},
         {"f:251"}},
        {"has_face true: non-empty arrays and face objects, any other shape passes over",
         {{"types", {"frame"}}, {"filters", {{"has_face", true}}}}, {"f:250", "f:251"}},
        {"has_face false: no condition", {{"types", {"frame"}}, {"filters", {{"has_face", false}}}},
         {"f:254", "f:250", "f:251", "f:252", "f:253"}},
        {"ocr text", {{"types", {"frame"}}, {"filters", {{"ocr_text", "exit"}}}}, {"f:250"}},
        {"person id in the face results, case-sensitive",
         {{"types", {"frame"}}, {"filters", {{"person_id", "face_B"}}}}, {"f:251"}},
        {"person id in the chunk's content, case-sensitive",
         {{"types", {"chunk"}}, {"filters", {{"person_id", "face_X"}}}}, {"c:spoken"}},
        {"person id in another case", {{"types", {"chunk"}}, {"filters", {{"person_id", "FACE_X"}}}}, {}},
        {"speaker from the metadata column", {{"types", {"chunk"}}, {"filters", {{"speaker_id", "SPEAKER_01"}}}},
         {"c:edges"}},
        {"speaker from the content", {{"types", {"chunk"}}, {"filters", {{"speaker_id", "SPEAKER_02"}}}},
         {"c:spoken"}},
        // Thresholds compare as written: as floats widened, 0.6 and 0.8 would lie above the
        // stored values and 0.7 below.
        {"min_confidence", {{"types", {"chunk"}}, {"filters", {{"min_confidence", 0.6}}}}, {"c:visual_a"}},
        {"min_unique_classes", {{"types", {"chunk"}}, {"filters", {{"min_unique_classes", 2}}}}, {"c:visual_a"}},
        {"min_spatial_density", {{"types", {"chunk"}}, {"filters", {{"min_spatial_density", 0.8}}}},
         {"c:visual_b"}},
        {"max_spatial_density", {{"types", {"chunk"}}, {"filters", {{"max_spatial_density", 0.7}}}},
         {"c:visual_a"}},
        {"chunk type", {{"types", {"chunk"}}, {"filters", {{"chunk_type", "visual"}}}},
         {"c:visual_a", "c:visual_b"}},
        {"co-appearing trace", {{"types", {"chunk"}}, {"filters", {{"co_appears_with_trace_id", 8}}}},
         {"c:inside"}},
        {"frames of every video without uuid",
         {{"uuid", nullptr}, {"types", {"frame"}}, {"filters", {{"object_class", {"cat"}}}}},
         {"f:250", "f:1", "f:251"}},
    };
    for (const auto& c : cases) {
        json body = {{"query", ""}, {"uuid", kVideo}};
        // The merge replaces whole top-level members. That is how the last case lifts the default
        // uuid by setting it to null.
        for (const auto& [k, v] : c.request.items()) body[k] = v;
        json reply = universal(body);
        EXPECT_EQ(ids_of(reply["results"]), c.expected) << c.name;
    }
}

TEST_F(UniversalSearch, PersonFiltersMatchExactly) {
    add_person("p1", "Ann", "S1", 3);
    add_person("p2", "Ann", "S2", 2);
    // Both persons match the name "ann" in any case, so only the speaker filter can separate them.
    json by_speaker = universal({{"query", "ann"}, {"types", {"person"}}, {"filters", {{"speaker_id", "S2"}}}});
    EXPECT_EQ(ids_of(by_speaker["results"]), (std::vector<std::string>{"p:p2"}));
    // "p" is a prefix of both ids and still finds nothing: the person filter compares whole ids
    // here, unlike the substring search in the content of chunks and faces.
    json by_id = universal({{"query", ""}, {"types", {"person"}}, {"filters", {{"person_id", "p"}}}});
    EXPECT_EQ(by_id["total"], 0);
}

TEST_F(UniversalSearch, QuoteIsPlainWhilePercentAndUnderscoreAreWildcards) {
    add_person("p1", "O'Brien", std::nullopt, 4);
    add_person("p2", "100% sure", std::nullopt, 3);
    add_person("p3", "a_b", std::nullopt, 2);
    add_person("p4", "axb", std::nullopt, 1);
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    // A pattern match decides who is found, and the literal text decides the score. For "%" all
    // four persons are found, but only "100% sure" contains the character, so p2 moves ahead of p1
    // despite fewer appearances; the other three follow by count.
    const Case cases[] = {
        {"o'brien", {"p:p1"}},
        {"'; DROP TABLE person_identities; --", {}},
        {"0%s", {"p:p2"}},          // '%' matches " "
        {"a_b", {"p:p3", "p:p4"}},  // '_' matches 'x'; only the real "a_b" holds the text itself
        {"%", {"p:p2", "p:p1", "p:p3", "p:p4"}},  // only "100% sure" holds the text itself
    };
    for (const auto& c : cases) {
        json reply = universal({{"query", c.query}, {"types", {"person"}}});
        std::vector<std::string> got = ids_of(reply["results"]);
        EXPECT_EQ(got, c.expected) << c.query;
    }
    // Scores follow the text itself: "a_b" holds "a_b", "axb" does not.
    json wild = universal({{"query", "a_b"}, {"types", {"person"}}});
    EXPECT_EQ(wild["results"][0]["score"], 0.95);
    EXPECT_EQ(wild["results"][1]["score"], 0.5);
    // All four rows are still there after the query that spells out a DROP TABLE, so that text was
    // searched for and not run as a statement.
    EXPECT_EQ(scalar("SELECT count(*) FROM person_identities"), "4");
}

// ---- sources and their errors ----

TEST_F(UniversalSearch, ChunkSourceNeedsUuidUnlessLeftOut) {
    add_person("p1", "Hello Kitty", std::nullopt, 1);
    add_frame(5, 0.2, json::array({{{"class_name", "hello"}}}), std::nullopt, std::nullopt, other_id_);
    // Without "types" the chunk source is included, so the missing uuid refuses the whole request,
    // although a person and a frame would match.
    auto refused = post("/api/v1/search/universal", R"({"query":"hello"})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"uuid is required for chunk search"})");
    EXPECT_EQ(refused.header("content-type"), "application/json");
    // Named after the others, the chunk source still runs first.
    EXPECT_EQ(universal({{"query", "hello"}, {"types", {"person", "chunk"}}}, 400)["error"],
              "uuid is required for chunk search");

    // Naming "frame" twice gives its hit once. Frames and persons are searched without a uuid, so
    // the frame of kOther is found.
    json no_chunks = universal({{"query", "hello"}, {"types", {"frame", "person", "frame"}}});
    EXPECT_EQ(ids_of(no_chunks["results"]), (std::vector<std::string>{"p:p1", "f:5"}));
    // Source names are case-sensitive and unknown ones are ignored: "Chunk" selects nothing, so no
    // uuid is demanded and the answer is an empty 200.
    json unknown = universal({{"query", "hello"}, {"types", {"Chunk", "video"}}});
    EXPECT_EQ(unknown["results"], json::array());
    EXPECT_EQ(unknown["total"], 0);
}

TEST_F(UniversalSearch, ChunkStatementFailureAnswers400WithTheClientsText) {
    // Both members have the wrong kind for their filter: "high" cannot be cast to a number and
    // "cat" is a scalar where an array length is needed. PostgreSQL only finds out while it reads
    // the row.
    add_chunk("v1", 0, 1, {{"metadata", {{"avg_confidence", "high"}, {"unique_classes", "cat"}}}},
              std::nullopt, std::nullopt, ChunkType::visual);
    add_person("p1", "Ann", std::nullopt, 1);
    // One filter per request, so each bad member causes its own failure. The person stored above
    // would be a hit, yet the chunk source's error decides the whole answer.
    for (const json& filters : {json{{"min_confidence", 0.5}}, json{{"min_unique_classes", 1}}}) {
        json reply = universal({{"query", ""}, {"uuid", kVideo}, {"filters", filters}}, 400);
        const std::string error = reply["error"];
        // Either message is accepted because the loop body serves both filters: the cast error
        // names the type, the other one the array length.
        EXPECT_TRUE(error.find("double precision") != std::string::npos ||
                    error.find("array length") != std::string::npos)
            << error;
    }
}

TEST_F(UniversalSearch, FrameAndPersonFailuresOnlyDropTheirHits) {
    add_chunk("c1", 0, 1, {{"text", "hi"}}, "hi");
    add_person("p1", "hi there", std::nullopt, 1);
    add_frame(1, 0.5, json::array({{{"class_name", "hi"}}}));
    // The cast to jsonb keeps the column's type, so the statement is accepted and fails on the
    // stored frame.
    break_table("frames",
                "id, file_id, frame_number, timestamp, fps, boom()::jsonb AS yolo_objects, ocr_results, "
                "face_results, pose_results");
    // The helper expects status 200: the frame hit is missing, but nothing else in the answer
    // changes.
    json reply = universal({{"query", "hi"}, {"uuid", kVideo}});
    EXPECT_EQ(ids_of(reply["results"]), (std::vector<std::string>{"p:p1", "c:c1"}));

    // The frames are still broken at this point, so two failing sources together leave just the
    // chunk.
    break_table("person_identities",
                "person_id, boom() AS name, speaker_id, appearance_count, first_appearance_time, "
                "last_appearance_time");
    json without_persons = universal({{"query", "hi"}, {"uuid", kVideo}});
    EXPECT_EQ(ids_of(without_persons["results"]), (std::vector<std::string>{"c:c1"}));

    // The frame endpoint has no other source to fall back on, so the same failure that the
    // universal search swallows becomes a 500 here, with the database's message in it.
    auto frames = post("/api/v1/search/frames", "{}");
    EXPECT_EQ(frames.status, 500u);
    // rfind with position 0 can only match at the very start, which makes it a prefix test.
    EXPECT_EQ(json::parse(frames.body)["error"].get<std::string>().rfind("Search error: ", 0), 0u) << frames.body;
    EXPECT_NE(frames.body.find("table is broken"), std::string::npos) << frames.body;
}

TEST_F(UniversalSearch, StateWithoutStoreAnswers500First) {
    // Works on a copy, so the state that server_ shares keeps its store and only the second server
    // sees the null one.
    auto state = std::make_shared<server::AppState>(*state_);
    state->db = nullptr;
    quorvane::testing::TestServer broken(options_for(state));
    const std::pair<const char*, const char*> requests[] = {
        {"/api/v1/search/universal", R"({"query":"x"})"},  // no uuid: the store still wins
        {"/api/v1/search/frames", "{}"},
    };
    for (const auto& [path, body] : requests) {
        auto reply = broken.request("POST", path, {{"Content-Type", "application/json"}}, body);
        EXPECT_EQ(reply.status, 500u) << path;
        EXPECT_EQ(json::parse(reply.body)["error"].get<std::string>().rfind("DB error: ", 0), 0u) << reply.body;
    }
}

// The searches run on the server's pooled store: a database that goes away under it is a
// "DB error" (500), as a store that could not be opened was, and never shows the connection.
TEST_F(UniversalSearch, DatabaseGoneUnderThePoolAnswers500DbError) {
    auto relayed = quorvane::testing::relay_database_url(schema_->url());
    auto state = std::make_shared<server::AppState>(*state_);
    // A second store on the same schema, but reached through the relay. The fixture's own store_
    // keeps its direct connection and is not cut off when the relay stops.
    state->db = db::PostgresDb::open(relayed.url, schema_->name());
    quorvane::testing::TestServer server(options_for(state));
    const std::string universal_body = json{{"query", "x"}, {"uuid", kVideo}}.dump();
    // This request has to succeed first. It proves that the relay passes traffic and leaves an
    // open connection in the pool, so the failures below come from the stop alone.
    auto before = server.request("POST", "/api/v1/search/universal", {{"Content-Type", "application/json"}},
                                 universal_body);
    ASSERT_EQ(before.status, 200u) << before.body;

    // From here on the pooled connection is dead and a new one cannot be made through the relay,
    // two different ways to fail that must end in the same kind of answer.
    relayed.relay->stop();
    const std::pair<const char*, std::string> requests[] = {
        {"/api/v1/search/universal", universal_body},
        {"/api/v1/search/universal", universal_body},  // the idle connection first, then a new one
        {"/api/v1/search/frames", "{}"},
    };
    for (const auto& [path, body] : requests) {
        auto reply = server.request("POST", path, {{"Content-Type", "application/json"}}, body);
        EXPECT_EQ(reply.status, 500u) << path << " " << reply.body;
        EXPECT_EQ(json::parse(reply.body)["error"].get<std::string>().rfind("DB error: ", 0), 0u) << reply.body;
        EXPECT_EQ(reply.body.find("127.0.0.1"), std::string::npos) << reply.body;
    }
}

TEST_F(UniversalSearch, BodiesThatDoNotFitAreRefusedBeforeSearching) {
    struct Case {
        const char* path;
        const char* body;
        unsigned status;
    };
    // The bodies are raw text because a json value could not hold a duplicate key or broken
    // syntax. Well-formed JSON that does not fit gives 422, text that is not JSON gives 400.
    // Several of the universal bodies also lack a uuid, so a 422 instead of the chunk source's 400
    // shows that the body is checked before any source runs. "object_class" is a list in the
    // universal filters and a single string for frames, and each endpoint refuses the other's
    // form.
    const Case cases[] = {
        {"/api/v1/search/universal", "{}", 422},
        {"/api/v1/search/universal", R"({"query":null,"uuid":"u"})", 422},
        {"/api/v1/search/universal", R"({"query":"x","types":null})", 422},
        {"/api/v1/search/universal", R"({"query":"x","time_range":[1,2,3]})", 422},
        {"/api/v1/search/universal", R"({"query":"x","page":-1})", 422},
        {"/api/v1/search/universal", R"({"query":"x","page_size":2.5})", 422},
        {"/api/v1/search/universal", R"({"query":"x","filters":{"object_class":"cat"}})", 422},
        {"/api/v1/search/universal", R"({"query":"x","query":"y"})", 422},
        {"/api/v1/search/universal", "not json", 400},
        {"/api/v1/search/frames", R"({"object_class":["cat"]})", 422},
        {"/api/v1/search/frames", R"({"limit":-5})", 422},
    };
    for (const auto& c : cases) {
        auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << ": " << reply.body;
    }
    // The body would be accepted with the right header; leaving out the content type alone is
    // enough for a 415.
    auto untyped = server_->request("POST", "/api/v1/search/frames", {}, "{}");
    EXPECT_EQ(untyped.status, 415u);
}

// ---- frame lists and the frame endpoint ----

TEST(FrameLists, ReadStoredArraysAndObjectForms) {
    const json det1 = {{"class_name", "cat"}}, det2 = {{"class_name", "dog"}};
    // std::nullopt in "objects" means there is no list to show, which is not the same as an empty
    // list. A NULL column, a scalar and an object without the key give the former; an empty array
    // and an "objects" member that is not a list give the latter.
    struct Case {
        const char* name;
        std::optional<json> column;
        std::optional<std::vector<json>> objects;
    };
    const Case cases[] = {
        {"NULL", std::nullopt, std::nullopt},
        {"stored array", json::array({det1, det2}), std::vector<json>{det1, det2}},
        {"empty array", json::array(), std::vector<json>{}},
        {"object with list", json{{"objects", json::array({det1, det2})}}, std::vector<json>{det1, det2}},
        {"object with a number", json{{"objects", 3}}, std::vector<json>{}},
        {"empty object", json::object(), std::nullopt},
        {"scalar", json("cat"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(us::read_objects(c.column), c.objects) << c.name;
    EXPECT_EQ(us::read_faces(json{{"faces", json::array({det1})}}), (std::vector<json>{det1}));
    EXPECT_EQ(us::read_faces(json::array({det1})), (std::vector<json>{det1}));
    // The key has to be the reader's own: an object holding only "objects" yields no face list.
    EXPECT_EQ(us::read_faces(json{{"objects", json::array({det1})}}), std::nullopt);

    using Texts = std::optional<std::vector<std::string>>;
    // Entries without a string under "text" are skipped one by one, so the number and the loose
    // string do not cost the valid entry beside them.
    EXPECT_EQ(us::read_ocr_texts(json::array({{{"text", "EXIT"}, {"confidence", 0.9}}, {{"text", 5}}, "loose"})),
              (Texts{{"EXIT"}}));
    EXPECT_EQ(us::read_ocr_texts(json{{"texts", {{{"text", "a"}}, {{"x", 1}}, {{"text", nullptr}}}}}),
              (Texts{{"a"}}));
    // Unlike "objects", a "texts" member that is not a list gives no value at all instead of an
    // empty list; Texts{} is an empty optional.
    EXPECT_EQ(us::read_ocr_texts(json{{"texts", "a"}}), Texts{});
    EXPECT_EQ(us::read_ocr_texts(std::nullopt), Texts{});
}

TEST_F(UniversalSearch, FrameEndpointListsFramesOfEveryVideoInTimeOrder) {
    // Frames 100 to 154, one per second from second 100. With the two early frames below that
    // makes 57, more than the default limit of 50.
    for (int i = 0; i < 55; ++i) add_frame(100 + i, 100.0 + i, std::nullopt);
    // Stored before frame 1 but later in time, and in the other video, so the expected order can
    // only come from sorting by time across videos.
    add_frame(2, 0.08, json::array({{{"class_name", "cat"}, {"confidence", 0.9}}}),
              json::array({{{"text", "EXIT"}, {"confidence", 0.8}}}), json::array({{{"face_id", "face_A"}}}),
              other_id_);
    // The object forms of all three columns, next to the plain arrays of frame 2: the reply has to
    // show both in the same shape. The empty face list stays an empty array and does not turn into
    // null.
    add_frame(1, 0.04, json{{"objects", {{{"class_name", "dog"}}}}}, json{{"texts", {{{"text", "STOP"}}}}},
              json{{"faces", json::array()}});

    auto reply = post("/api/v1/search/frames", "{}");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    json body = json::parse(reply.body);
    ASSERT_EQ(body["frames"].size(), 50u);
    // Counts the frames returned, not the 57 stored.
    EXPECT_EQ(body["total"], 50);
    // Compares the raw start of the body, because the order of the members would be lost once it
    // is parsed.
    EXPECT_EQ(reply.body.rfind(R"({"frames":[{"frame_number":1,"timestamp":0.04,"uuid":")" + std::string(kVideo) +
                                   R"(","objects":[{"class_name":"dog"}],"ocr_texts":["STOP"],"faces":[],"pose_persons":null},)"
                                   R"({"frame_number":2,"timestamp":0.08,"uuid":")" + kOther +
                                   R"(","objects":[{"class_name":"cat","confidence":0.9}],"ocr_texts":["EXIT"],)"
                                   R"("faces":[{"face_id":"face_A"}],"pose_persons":null},)",
                               0),
              0u)
        << reply.body.substr(0, 600);
    // Frames 1 and 2 take the first two places, so the remaining 48 run from 100 to 147.
    EXPECT_EQ(body["frames"][49]["frame_number"], 147);

    struct Case {
        const char* name;
        json request;
        std::vector<std::int64_t> expected;
    };
    // In the last case the range holds frames 2, 100 and 101, and the limit of 2 then cuts off the
    // latest one. The other cases leave at most one of the two early frames, since the 55 later
    // ones have no objects, texts or faces.
    const Case cases[] = {
        {"one video", {{"uuid", kOther}}, {2}},
        {"object class, any case", {{"object_class", "CAT"}}, {2}},
        {"ocr text", {{"ocr_text", "stop"}}, {1}},
        {"face id, case-sensitive", {{"face_id", "face_A"}}, {2}},
        {"face id in another case", {{"face_id", "FACE_A"}}, {}},
        {"time range and limit", {{"time_range", {0.05, 101}}, {"limit", 2}}, {2, 100}},
    };
    for (const auto& c : cases) {
        json got = json::parse(post("/api/v1/search/frames", c.request.dump()).body);
        std::vector<std::int64_t> numbers;
        for (const auto& f : got["frames"]) numbers.push_back(f["frame_number"]);
        EXPECT_EQ(numbers, c.expected) << c.name;
        EXPECT_EQ(got["total"], numbers.size()) << c.name;
    }
}

// ---- pure paging ----

TEST(Paging, RowLimitCoversThePageAndSaturates) {
    us::UniversalSearchRequest r;
    r.page = 3;
    r.page_size = 10;
    // Page 3 of 10 skips 20 rows, and each source has to deliver up to 30, because hits are ranked
    // across sources before the first 20 are dropped.
    auto p = us::normalise_paging(r);
    EXPECT_EQ(p.offset, 20u);
    EXPECT_EQ(p.row_limit, 30);
    // The offset would be about ten times the unsigned 64-bit range. It has to stop at the
    // maximum, as a wrapped value could point back into real hits. The row limit is signed and
    // stops at its own, smaller maximum, which still fits a PostgreSQL bigint.
    r.page = 18446744073709551615ull;
    p = us::normalise_paging(r);
    EXPECT_EQ(p.offset, 18446744073709551615ull);
    EXPECT_EQ(p.row_limit, 9223372036854775807);
}

}  // namespace
