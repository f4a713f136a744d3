// test-labels: search
// The text searches (universal, frame, identity text and identity name) answer the same rows in
// the same order whether PostgreSQL reads their trigram indexes or reads every row: two servers
// on one schema, one whose connections may not scan a table sequentially, one whose connections
// may not use an index; every trigram index of the schema must have served the first.
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "api/server/server.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "support/started_state_fixture.hpp"
#include "support/test_server.hpp"

namespace server = quorvane::api::server;
namespace db = quorvane::core::db;
using nlohmann::json;

namespace {

constexpr const char* kVideo = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kOther = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// `url` with libpq's "options" set to `settings` (server settings of every session).
std::string with_session_settings(const std::string& url, const std::string& settings) {
    std::string encoded;
    for (char ch : settings) {
        if (ch == ' ') encoded += "%20";
        else if (ch == '=') encoded += "%3D";
        else encoded += ch;
    }
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=" + encoded;
}

// The texts the generated rows draw from: letter case, non-ASCII letters, pattern characters
// and short words, each in a few rows among many that match nothing.
const std::vector<std::string> kTexts = {
    "The Harbour at dawn", "HARBOUR LIGHTS", "harbourmaster", "Straße am Hafen", "STRASSE",
    "50% off today", "a_b marks", "back\\slash", "你好世界", "ab", "Ärger im Büro",
};

class TextSearchIndexes : public quorvane::testing::StartedStateFixture {
protected:
    void SetUp() override {
        StartedStateFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fill();
        indexed_ = serve("-c enable_seqscan=off");
        plain_ = serve("-c enable_indexscan=off -c enable_bitmapscan=off");
    }

    void fill() const {
        sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, fps) VALUES "
            "('" + std::string(kVideo) + "', '/a.mp4', 'a.mp4', 600, 25), "
            "('" + std::string(kOther) + "', '/b.mp4', 'b.mp4', 600, 25)");
        json texts = kTexts;
        const std::string t = "(SELECT array_agg(x) FROM jsonb_array_elements_text('" + texts.dump() + "'::jsonb) x)";
        // 3000 chunks per video; one in 25 carries one of the texts. Every third is a scene row
        // (content bare), the others are in the {"rule","data"} envelope. Start times repeat, so
        // the id breaks ties.
        sql("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, start_frame, "
            "end_frame, text_content, content, metadata) "
            "SELECT v, 'c' || i, CASE WHEN i % 3 = 0 THEN 'cut' ELSE 'sentence' END, (i / 2) * 2.0, (i / 2) * 2.0 + 2, "
            "25, (i / 2) * 50, (i / 2) * 50 + 50, "
            "CASE WHEN i % 7 = 0 THEN '' ELSE 'plain words ' || i || ' ' || tx END, "
            "CASE WHEN i % 3 = 0 THEN jsonb_build_object('text', 'scene ' || tx, 'n', i) "
            "ELSE jsonb_build_object('rule', 'rule_1', 'data', jsonb_build_object('text', 'body ' || tx, "
            "'speaker_id', 'SPEAKER_0' || (i % 3))) END, "
            "jsonb_build_object('speaker_id', 'SPEAKER_0' || (i % 3)) "
            "FROM (SELECT v, i, CASE WHEN i % 25 = 0 THEN (" + t + ")[1 + (i / 25) % " +
            std::to_string(kTexts.size()) + "] ELSE 'nothing here' END AS tx "
            "FROM unnest(ARRAY['" + kVideo + "', '" + kOther + "']) v, generate_series(1, 3000) i) g");
        // 3000 frames per video: objects, OCR texts and faces as the analysis writes them.
        sql("INSERT INTO frames (file_id, frame_number, timestamp, fps, yolo_objects, ocr_results, face_results) "
            "SELECT vid.id, i, (i / 3) * 0.5, 25, "
            "jsonb_build_object('objects', jsonb_build_array(jsonb_build_object('class_name', "
            "CASE WHEN i % 40 = 0 THEN tx ELSE 'chair' END))), "
            "CASE WHEN i % 11 = 0 THEN NULL ELSE jsonb_build_object('texts', jsonb_build_array("
            "jsonb_build_object('text', CASE WHEN i % 30 = 0 THEN tx ELSE 'exit' END))) END, "
            "CASE WHEN i % 35 = 0 THEN jsonb_build_array(jsonb_build_object('person_id', 'person_' || tx)) "
            "ELSE '[]'::jsonb END "
            "FROM videos vid, LATERAL (SELECT i, (" + t + ")[1 + i % " + std::to_string(kTexts.size()) +
            "] AS tx FROM generate_series(1, 3000) i) g");
        // Persons; names repeat, and so do their appearance counts.
        sql("INSERT INTO person_identities (person_id, name, speaker_id, appearance_count) "
            "SELECT 'p' || (i % 200), CASE WHEN i % 9 = 0 THEN (" + t + ")[1 + i % " +
            std::to_string(kTexts.size()) + "] ELSE 'Nobody ' || i END, 'SPEAKER_' || (i % 4), i % 5 "
            "FROM generate_series(1, 600) i");
        // Identities, the first 300 with face traces in both videos, bound by trace.
        sql("INSERT INTO identities (name, source) SELECT CASE WHEN i % 5 = 0 THEN (" + t + ")[1 + i % " +
            std::to_string(kTexts.size()) + "] ELSE 'Someone ' || i END, 'auto' FROM generate_series(1, 5000) i");
        sql("INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, identity_id) "
            "SELECT v, (i * 37) % 75000, 0.9, i % 300, CASE WHEN i % 4 = 0 THEN NULL ELSE 1 + i % 300 END "
            "FROM unnest(ARRAY['" + std::string(kVideo) + "', '" + kOther + "']) v, generate_series(1, 1500) i");
        sql("INSERT INTO identity_bindings (identity_id, identity_type, identity_value, file_uuid) "
            "SELECT DISTINCT identity_id, 'trace', trace_id::text, file_uuid FROM face_detections "
            "WHERE identity_id IS NOT NULL ON CONFLICT DO NOTHING");
        // Fresh statistics and visibility, as a table in use has them: the planner then takes
        // an index where one serves.
        pqxx::connection conn(schema_->url());
        pqxx::nontransaction tx(conn);
        for (const char* table : {"videos", "chunk", "frames", "person_identities", "identities", "face_detections",
                                  "identity_bindings"}) {
            tx.exec("VACUUM ANALYZE " + tx.quote_name(schema_->name()) + "." + table);
        }
    }

    std::unique_ptr<quorvane::testing::TestServer> serve(const std::string& settings) const {
        auto state = std::make_shared<server::AppState>(*state_);
        state->db = db::PostgresDb::open(with_session_settings(schema_->url(), settings), schema_->name());
        state->api_state = server::ApiState{state->db};
        quorvane::testing::TestServer::Options options;
        options.state = state;
        options.key_layer = quorvane::testing::open_key_layer();
        return std::make_unique<quorvane::testing::TestServer>(std::move(options));
    }

    // The answer of `server`, without what differs between two runs of one search.
    static json answer(const quorvane::testing::TestServer& server, const std::string& method,
                       const std::string& target, const std::optional<json>& body) {
        auto reply = body ? server.post_json(target, body->dump()) : server.request(method, target);
        EXPECT_EQ(reply.status, 200u) << target << " " << (body ? body->dump() : "") << ": " << reply.body;
        json doc = json::parse(reply.body, nullptr, false);
        if (doc.is_object()) doc.erase("took_ms");
        return doc;
    }

    // Rows answered, whatever the route's reply looks like.
    static std::size_t rows_of(const json& doc) {
        for (const char* key : {"results", "frames"}) {
            if (doc.contains(key)) return doc[key].size();
        }
        return 0;
    }

    // The trigram indexes of the schema that have served no scan yet.
    std::set<std::string> unused_trigram_indexes() const {
        std::set<std::string> unused;
        auto rows = db::exec(store_->pool(),
                             "SELECT s.indexrelname, s.idx_scan FROM pg_stat_user_indexes s "
                             "JOIN pg_index x ON x.indexrelid = s.indexrelid "
                             "JOIN pg_class c ON c.oid = s.indexrelid JOIN pg_am am ON am.oid = c.relam "
                             "WHERE s.schemaname = $1 AND am.amname = 'gin' AND s.indexrelname LIKE '%trgm%'",
                             db::Params().add(schema_->name()));
        for (const auto& r : rows) {
            if (r["idx_scan"].as<long long>() == 0) unused.insert(r["indexrelname"].as<std::string>());
        }
        return unused;
    }

    std::size_t trigram_index_count() const {
        // The schema's indexes first (OFFSET 0 keeps the planner from merging the two levels):
        // pg_get_indexdef on an index of another test's schema that is being dropped fails with
        // "could not open relation".
        auto rows = db::exec(store_->pool(),
                             "SELECT count(*) AS n FROM (SELECT c.oid FROM pg_class c "
                             "JOIN pg_namespace n ON n.oid = c.relnamespace "
                             "WHERE n.nspname = $1 AND c.relkind = 'i' OFFSET 0) i "
                             "WHERE pg_get_indexdef(i.oid) LIKE '%gin_trgm_ops%'",
                             db::Params().add(schema_->name()));
        return rows[0]["n"].as<std::size_t>();
    }

    std::unique_ptr<quorvane::testing::TestServer> indexed_;
    std::unique_ptr<quorvane::testing::TestServer> plain_;
};

TEST_F(TextSearchIndexes, SameRowsInTheSameOrderWithAndWithoutTheIndexes) {
    // Whole words, parts of words, other letter case, non-ASCII, pattern characters, two
    // letters (no trigram) and a text nothing holds.
    const std::vector<std::string> queries = {"harbour", "ARBOUR L", "straße", "STRASSE", "50%", "a_b",
                                              "\\",      "你好",     "ärger",  "ab",      "zzqqx"};
    struct Request {
        std::string method, target;
        std::optional<json> body;
    };
    std::vector<Request> requests;
    for (const auto& q : queries) {
        requests.push_back({"POST", "/api/v1/search/universal",
                            json{{"query", q}, {"uuid", kVideo}, {"types", {"chunk"}}, {"page_size", 200}}});
        requests.push_back({"POST", "/api/v1/search/universal",
                            json{{"query", q}, {"types", {"frame", "person"}}, {"page_size", 200}}});
        requests.push_back({"POST", "/api/v1/search/universal",
                            json{{"query", q}, {"uuid", kOther}, {"page", 2}, {"page_size", 7}}});
        requests.push_back({"POST", "/api/v1/search/frames", json{{"ocr_text", q}, {"limit", 500}}});
        requests.push_back({"POST", "/api/v1/search/frames", json{{"object_class", q}, {"limit", 500}}});
        requests.push_back({"POST", "/api/v1/search/frames", json{{"face_id", q}, {"uuid", kOther}, {"limit", 500}}});
        requests.push_back({"POST", "/api/v1/search/universal",
                            json{{"query", ""}, {"types", {"frame"}}, {"filters", {{"ocr_text", q}, {"person_id", q}}},
                                 {"page_size", 200}}});
        const std::string encoded = [&] {
            std::string out;
            for (unsigned char ch : q) {
                if (std::isalnum(ch)) out += static_cast<char>(ch);
                else out += fmt::format("%{:02X}", ch);
            }
            return out;
        }();
        requests.push_back({"GET", "/api/v1/search/identity_text?uuid=" + std::string(kVideo) + "&q=" + encoded +
                                       "&limit=100",
                            std::nullopt});
        requests.push_back({"GET", "/api/v1/identities/search?q=" + encoded + "&limit=100", std::nullopt});
    }

    std::size_t rows_seen = 0;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.target + " " + (r.body ? r.body->dump() : ""));
        const json with_indexes = answer(*indexed_, r.method, r.target, r.body);
        const json without = answer(*plain_, r.method, r.target, r.body);
        EXPECT_EQ(with_indexes, without);
        rows_seen += rows_of(without);
    }
    EXPECT_GT(rows_seen, 500u) << "the searches found too little to compare";

    // Every trigram index served the server that may not scan tables (the statistics reach the
    // view shortly after each statement).
    EXPECT_GE(trigram_index_count(), 10u);
    std::set<std::string> unused = unused_trigram_indexes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!unused.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        unused = unused_trigram_indexes();
    }
    for (const auto& name : unused) ADD_FAILURE() << "trigram index " << name << " served no search";
}

}  // namespace
