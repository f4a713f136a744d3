// test-labels: db
// db/schema.sql applies to fresh schemas and again over itself, and gives the statements the
// keys, defaults and types they rely on.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "support/test_env.hpp"

namespace {

using quorvane::testing::TestSchema;

std::string schema_sql() {
    std::ifstream in(quorvane::testing::source_dir() / "db" / "schema.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::set<std::string> kTables = {
    "videos",       "frames",         "chunk",           "chunk_vectors",     "pre_chunks",
    "child_chunks", "cut",            "monitor_jobs",    "processor_results", "api_keys",
    "api_key_anomalies", "n8n_api_keys", "gitea_tokens", "resources",         "identities",
    "face_detections", "identity_bindings", "person_identities", "job_follow_ups",
};

std::set<std::string> tables_in(const TestSchema& schema) {
    pqxx::connection conn(schema.url());
    pqxx::work tx(conn);
    pqxx::result r = tx.exec_params(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = $1",
        schema.name());
    std::set<std::string> names;
    for (const auto& row : r) names.insert(row[0].c_str());
    return names;
}

// A transaction whose search path is the schema, then public.
class SchemaWork {
public:
    explicit SchemaWork(const TestSchema& schema) : conn_(schema.url()), tx_(conn_) {
        tx_.exec("SET LOCAL search_path TO " + tx_.quote_name(schema.name()) + ", public");
    }
    pqxx::work& tx() { return tx_; }

private:
    pqxx::connection conn_;
    pqxx::work tx_;
};

TEST(SchemaTest, AppliesTwiceInTwoSchemasWithEveryTableInItsOwnSchema) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema first;
    TestSchema second;
    const std::string sql = schema_sql();
    ASSERT_FALSE(sql.empty());
    EXPECT_NO_THROW(first.exec(sql));
    EXPECT_NO_THROW(second.exec(sql));
    EXPECT_EQ(tables_in(first), kTables);
    EXPECT_EQ(tables_in(second), kTables);
}

struct ConflictCase {
    const char* table;
    const char* target;
    const char* predicate = "";  // the WHERE of a partial key
};

// The conflict targets of the upserts; PostgreSQL refuses a target without a unique key.
const ConflictCase kConflictTargets[] = {
    {"videos", "file_uuid"},
    {"frames", "file_id, frame_number"},
    {"chunk", "file_uuid, chunk_id"},
    {"chunk_vectors", "chunk_id, uuid"},
    {"pre_chunks", "file_id, source_type, start_frame, end_frame"},
    {"processor_results", "job_id, processor"},
    {"resources", "resource_id"},
    {"identity_bindings", "identity_id, identity_type, identity_value", " WHERE identity_type <> 'trace'"},
    {"identity_bindings", "identity_id, file_uuid, identity_value", " WHERE identity_type = 'trace'"},
    {"identities", "source_file_uuid, source_person_id"},
};

TEST(SchemaTest, EveryUpsertTargetHasItsUniqueKey) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    for (const ConflictCase& c : kConflictTargets) {
        SCOPED_TRACE(c.table);
        SchemaWork work(schema);
        std::string table = c.table;
        EXPECT_NO_THROW(work.tx().exec("EXPLAIN INSERT INTO " + table + " SELECT * FROM " + table +
                                       " WHERE false ON CONFLICT (" + c.target + ")" + c.predicate + " DO NOTHING"));
    }
}

// An identity_bindings table of the older form (a table-wide key, no video) is brought along by
// applying the file again: trace rows name their video, the same trace number of one identity
// may be bound in two videos, the speaker key still holds, and the faces that already carry an
// identity get their trace rows.
TEST(SchemaTest, AnOlderIdentityBindingsTableIsBroughtAlong) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    schema.exec("DROP TABLE identity_bindings");
    schema.exec("CREATE TABLE identity_bindings (id serial PRIMARY KEY, identity_id integer NOT NULL, "
                "identity_type text NOT NULL, identity_value text NOT NULL, confidence double precision, "
                "metadata jsonb, UNIQUE (identity_id, identity_type, identity_value))");
    schema.exec("INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, identity_id) VALUES "
                "('va', 1, 0.9, 3, 5), ('va', 2, 0.9, 3, 5), ('vb', 1, 0.9, 3, 5), ('vb', 2, 0.9, 4, NULL)");
    schema.exec(schema_sql());
    schema.exec(schema_sql());  // and again: nothing doubles

    SchemaWork work(schema);
    auto& tx = work.tx();
    EXPECT_EQ(tx.exec1("SELECT string_agg(identity_id || ' ' || file_uuid || ' ' || identity_value, ',' "
                       "ORDER BY file_uuid) FROM identity_bindings WHERE identity_type = 'trace'")[0]
                  .as<std::string>(),
              "5 va 3,5 vb 3");
    tx.exec("INSERT INTO identity_bindings (identity_id, identity_type, identity_value) VALUES (5, 'speaker', 'S1')");
    EXPECT_THROW(tx.exec("INSERT INTO identity_bindings (identity_id, identity_type, identity_value) "
                         "VALUES (5, 'speaker', 'S1')"),
                 pqxx::unique_violation);
}

// Two triggers for one video each make a job, and identities of a repeated name still insert:
// neither table may carry a unique key on those columns (the identity agent's key is the video
// and the person, which other writers leave NULL).
TEST(SchemaTest, JobsAndAgentIdentitiesAreNeverSwallowedByAConflict) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    SchemaWork work(schema);
    auto& tx = work.tx();
    for (int i = 0; i < 2; ++i) {
        pqxx::result job = tx.exec(
            "INSERT INTO monitor_jobs (uuid, video_path, status, video_id)"
            " VALUES ('u1', NULL, 'pending', NULL) ON CONFLICT DO NOTHING RETURNING id");
        EXPECT_EQ(job.size(), 1u) << "insert " << i;
        pqxx::result identity = tx.exec(
            "INSERT INTO identities (name, identity_type, source, metadata, status)"
            " VALUES ('person_1', 'people', 'auto', '{}'::jsonb, 'pending')"
            " ON CONFLICT DO NOTHING RETURNING id");
        EXPECT_EQ(identity.size(), 1u) << "insert " << i;
    }
}

TEST(SchemaTest, DefaultsFillWhatTheInsertsLeaveOut) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    SchemaWork work(schema);
    auto& tx = work.tx();

    pqxx::row key = tx.exec1(
        "INSERT INTO api_keys (key_id, key_hash, key_prefix, name, key_type)"
        " VALUES ('k1', 'h1', 'quser_', 'n', 'user')"
        " RETURNING status, usage_count, rotation_required, permissions::text,"
        " created_at IS NOT NULL AND updated_at IS NOT NULL");
    EXPECT_EQ(key[0].as<std::string>(), "active");
    EXPECT_EQ(key[1].as<long long>(), 0);
    EXPECT_FALSE(key[2].as<bool>());
    EXPECT_EQ(key[3].as<std::string>(), R"(["read", "write"])");
    EXPECT_TRUE(key[4].as<bool>());

    pqxx::row job = tx.exec1(
        "INSERT INTO monitor_jobs (uuid, status) VALUES ('u1', 'pending')"
        " RETURNING progress_total, progress_current, error_count, created_at IS NOT NULL,"
        " updated_at IS NULL, processors IS NULL");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(job[i].as<int>(), 0) << "column " << i;
    for (int i = 3; i < 6; ++i) EXPECT_TRUE(job[i].as<bool>()) << "column " << i;

    pqxx::row identity = tx.exec1(
        "INSERT INTO identities (name, identity_type, source, metadata, status)"
        " VALUES ('person_1', 'people', 'auto', '{\"a\": 1}'::jsonb, 'pending')"
        " RETURNING uuid IS NOT NULL, created_at IS NOT NULL, reference_data::text");
    EXPECT_TRUE(identity[0].as<bool>());
    EXPECT_TRUE(identity[1].as<bool>());
    EXPECT_EQ(identity[2].as<std::string>(), "{}");

    pqxx::row result = tx.exec1(
        "INSERT INTO processor_results (job_id, processor, file_uuid, status)"
        " VALUES (1, 'asr', 'u1', 'pending')"
        " RETURNING chunks_produced, frames_processed, output_size_bytes, created_at IS NOT NULL");
    EXPECT_EQ(result[0].as<int>(), 0);
    EXPECT_EQ(result[1].as<int>(), 0);
    EXPECT_EQ(result[2].as<long long>(), 0);
    EXPECT_TRUE(result[3].as<bool>());
}

// The vector type comes from public while the tables live in the test schema.
TEST(SchemaTest, SceneEmbeddingsAreVectorsOfTheMainCollectionsSize) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    SchemaWork work(schema);
    auto& tx = work.tx();
    tx.exec(
        "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content, embedding)"
        " VALUES ('u1', 'scene_1', 'cut', '{}', array_fill(0.5::real, ARRAY[768]))");
    pqxx::row found = tx.exec1(
        "SELECT 1 - (embedding <=> ('[' || array_to_string(array_fill(2, ARRAY[768]), ',') ||"
        " ']')::vector) FROM chunk WHERE file_uuid = 'u1'");
    EXPECT_NEAR(found[0].as<double>(), 1.0, 1e-12);

    tx.exec("SAVEPOINT short_vector");
    try {
        tx.exec("UPDATE chunk SET embedding = '[1,2,3]' WHERE file_uuid = 'u1'");
        ADD_FAILURE() << "a 3-element embedding was stored in chunk";
    } catch (const pqxx::sql_error& e) {
        EXPECT_NE(std::string(e.what()).find("expected 768 dimensions, not 3"), std::string::npos)
            << e.what();
    }
}

// The scene search reads every sentence vector of a video: a vector kept in its row costs no
// TOAST fetch. Only a value that makes its row outgrow a page goes to the TOAST table, and then
// that value rather than the vector.
TEST(SchemaTest, SentenceVectorsStayInTheirRows) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    SchemaWork work(schema);
    auto& tx = work.tx();
    tx.exec(
        "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, text_content, content, metadata, embedding) "
        "SELECT 'u1', 'sentence_' || i, 'sentence', 'sentence ' || i || ' about the harbour and the ships', "
        "jsonb_build_object('rule', 'rule_1', 'data', jsonb_build_object('text', 'sentence ' || i || "
        "' about the harbour and the ships', 'speaker_id', 'SPEAKER_00')), '{\"speaker_id\": \"SPEAKER_00\"}', "
        "array_fill((i % 7 + 1)::real / 8, ARRAY[768]) FROM generate_series(1, 40) i");
    // A scene with a long summary (distinct words, so that it does not compress into the row).
    tx.exec(
        "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content, summary_text, embedding) "
        "SELECT 'u1', 'scene_0', 'cut', '{}', string_agg(md5(k::text), ' '), array_fill(0.5::real, ARRAY[768]) "
        "FROM generate_series(1, 2000) k");
    const std::string toast = tx.exec1("SELECT reltoastrelid::regclass::text FROM pg_class "
                                       "WHERE oid = 'chunk'::regclass")[0]
                                  .as<std::string>();
    EXPECT_EQ(tx.exec1("SELECT count(DISTINCT chunk_id) FROM " + toast)[0].as<long>(), 1)
        << "only the scene's summary belongs in " << toast;
    EXPECT_EQ(tx.exec1("SELECT count(*) FROM chunk WHERE embedding IS NOT NULL "
                       "AND pg_column_size(embedding) = 4 + 4 + 768 * 4")[0]
                  .as<long>(),
              41);
}

}  // namespace
