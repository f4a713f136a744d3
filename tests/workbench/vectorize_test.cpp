// The vectorize command over sentence chunks in the local PostgreSQL, with the embedding and
// Qdrant stand-ins: what is embedded, the three stores per chunk, the flags and the report.
// test-labels: workbench

#include "workbench/vectorize.hpp"

#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/error.hpp"
#include "support/standin.hpp"
#include "support/store_fixture.hpp"
#include "support/test_env.hpp"

namespace db = quorvane::core::db;
namespace chunk = quorvane::core::chunk;
namespace commands = quorvane::workbench;
namespace testing_ = quorvane::testing;
using nlohmann::json;

namespace {

constexpr const char* kUuid = "aaaabbbbccccddddeeeeffff00001111";
constexpr const char* kOther = "99998888777766665555444433332222";

// The name is used for both the directory and the script: "llm" gives
// tests/standins/llm/llm_standin.py.
std::filesystem::path standin(const char* name) {
    return testing_::source_dir() / "tests/standins" / name / (std::string(name) + "_standin.py");
}

// The end is two seconds after the start, so a start of 4.0 gives the end_time of 6.0 expected in
// the Qdrant payload. Without a text the chunk has no text content at all, which is not the same
// as an empty one.
chunk::Chunk sentence(const std::string& uuid, const std::string& id, json content,
                      const std::optional<std::string>& text = std::nullopt, double start = 1.0) {
    auto c = chunk::Chunk::from_seconds(1, uuid, id, chunk::ChunkType::sentence, chunk::ChunkRule::rule1,
                                        std::move(content), start, start + 2.0, 25.0);
    if (text) c = std::move(c).with_text_content(*text);
    return c;
}

TEST(VectorText, ContentTextThenContentDataTextThenTextContent) {
    struct Case {
        json content;
        std::optional<std::string> text_content;
        const char* expected;
    };
    // A value of the wrong type counts as missing and the search goes on: the number 7 under
    // "text" leads to the text inside "data", and a "data" that is a plain string leads to the
    // column. An array as content has no keys to look up, so with no column text the result is the
    // empty string.
    const Case cases[] = {
        {{{"text", "content"}}, "column", "content"},
        {{{"data", {{"text", "inner"}}}}, "column", "inner"},
        {{{"text", 7}, {"data", {{"text", "inner"}}}}, "column", "inner"},
        {{{"data", "flat"}}, "column", "column"},
        {json::object(), "column", "column"},
        {json::array({"text"}), std::nullopt, ""},
        {json::object(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Names the failing row by its content, as the rows have no names of their own.
        SCOPED_TRACE(c.content.dump());
        EXPECT_EQ(commands::vector_text_of(sentence(kUuid, "0", c.content, c.text_content)), c.expected);
    }
}

// Keeps the two streams apart, since progress and the final report are expected on the output
// stream, and embedding lines and per-chunk failures on the error stream.
struct Outcome {
    commands::VectorizeOutcome outcome;
    std::string out;
    std::string err;
};

class VectorizeCommand : public testing_::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        collection_ = testing_::unique_name("vectorize");
        // The second video shows that a run for the first leaves its chunks alone, and serves as a
        // registered video without chunks.
        for (const char* uuid : {kUuid, kOther}) {
            db::VideoRecord v;
            v.file_uuid = uuid;
            v.file_path = std::string("/videos/") + uuid + ".mp4";
            v.file_name = std::string(uuid) + ".mp4";
            v.duration = 30.0;
            v.fps = 25.0;
            store_->register_video(v);
        }
    }

    // Runs the command with the stand-ins' addresses in the environment.
    Outcome vectorize(const std::string& embed_url, const std::string& qdrant_url,
                  const std::string& uuid = kUuid) const {
        // These have to be named variables. A temporary would be destroyed at its own semicolon,
        // before the command reads the environment further down.
        testing_::ScopedEnv embed("QUORVANE_EMBED_URL", embed_url);
        testing_::ScopedEnv qdrant("QDRANT_URL", qdrant_url);
        testing_::ScopedEnv key("QDRANT_API_KEY", std::nullopt);
        testing_::ScopedEnv collection("QDRANT_COLLECTION", collection_);
        std::ostringstream out;
        std::ostringstream err;
        Outcome run;
        // If the command throws, the lines below are not reached and the error goes on to the
        // test; the test for "all" relies on that.
        run.outcome = commands::vectorize_command(uuid, out, err, opener());
        run.out = out.str();
        run.err = err.str();
        return run;
    }

    commands::StoreOpener opener() const {
        return [this] { return db::PostgresDb::open(schema_->url(), schema_->name()); };
    }

    // concat_ws writes booleans as t or f, so "t,t" means both flags are set. It also leaves NULL
    // arguments out, so an unset flag would show as a shorter string and not as f.
    std::string flags(const std::string& uuid = kUuid) const {
        return scalar(fmt::format("SELECT concat_ws(',', pvector_chunk, qvector_chunk) FROM videos "
                                  "WHERE file_uuid = '{}'", uuid));
    }
    std::string vector_rows(const std::string& uuid = kUuid) const {
        return scalar(fmt::format("SELECT count(*) FROM chunk_vectors WHERE uuid = '{}'", uuid));
    }
    // One "chunk=vector" pair per chunk in order of insertion. The coalesce is needed because
    // joining a NULL gives NULL, and string_agg skips NULLs: a chunk without a vector id would
    // vanish from the list.
    std::string vector_ids(const std::string& uuid = kUuid) const {
        return scalar(fmt::format("SELECT string_agg(chunk_id || '=' || coalesce(vector_id, '-'), ' ' ORDER BY id) "
                                  "FROM chunk WHERE file_uuid = '{}'", uuid));
    }
    // Reads what was sent, not what was kept. A request may carry several points, so they are
    // flattened into one list in log order. The "/points" part leaves out the request that creates
    // the collection, which is a PUT as well.
    std::vector<json> point_upserts(const testing_::StandinServer& qdrant) const {
        std::vector<json> points;
        for (const auto& r : testing_::requests_matching(qdrant.log_path(), collection_ + "/points")) {
            if (r["method"] == "PUT" && r["json"].is_object()) {
                for (const auto& p : r["json"]["points"]) points.push_back(p);
            }
        }
        return points;
    }

    std::string collection_;
};

TEST_F(VectorizeCommand, EmbedsEachSentenceChunksTextAndStoresItThreeWays) {
    testing_::StandinServer llm(standin("llm"));
    testing_::StandinServer qdrant(standin("qdrant"));
    // The column text differs from the text in the content, so a wrong choice of source would show
    // up in the prompts.
    store_->store_chunk(sentence(kUuid, "0", {{"text", "from content"}}, "not this"));
    store_->store_chunk(sentence(kUuid, "1", {{"data", {{"text", "from data"}}}}, "nor this"));
    // This chunk has text in the same place as a sentence would; its type alone keeps it out of
    // the four found.
    store_->store_chunk(chunk::Chunk::from_seconds(1, kUuid, "cut_0", chunk::ChunkType::cut, chunk::ChunkRule::rule1,
                                                   {{"text", "a scene"}}, 0.0, 10.0, 25.0));
    store_->store_chunk(sentence(kUuid, "2", json::object(), "from the column", 4.0));
    // With no text anywhere, this chunk counts among the four found and gets an embedding line of
    // length 0, but no request, no vector and no stored line. That is why the report ends at 3
    // vectors.
    store_->store_chunk(sentence(kUuid, "3", json::object()));
    // Another video's chunk of the same id keeps its vector id.
    auto other = sentence(kOther, "0", json::object(), "elsewhere");
    other.vector_id = "kept";
    store_->store_chunk(other);

    const Outcome run = vectorize(llm.url(), qdrant.url());
    EXPECT_EQ(run.out, std::string("Vectorizing: ") + kUuid + "\n"
              "Found 4 sentence chunks for " + kUuid + "\n"
              "Starting to process 4 chunks...\n"
              "Processing chunk 1/4: 0\n"
              "Stored 1/4 vectors\n"
              "Processing chunk 2/4: 1\n"
              "Stored 2/4 vectors\n"
              "Processing chunk 3/4: 2\n"
              "Stored 3/4 vectors\n"
              "\n✓ Vectorize stage completed for " + kUuid + "! (3 vectors stored)\n");
    // The lengths are those of the chunk's own text: "from content" has 12 characters, without the
    // "search_document: " that the prompt puts before it.
    EXPECT_EQ(run.err, "Embedding chunk 1/4: 0 (text len: 12)...\n"
                       "Embedding chunk 2/4: 1 (text len: 9)...\n"
                       "Embedding chunk 3/4: 2 (text len: 15)...\n"
                       "Embedding chunk 4/4: 3 (text len: 0)...\n");
    // Three vectors for four chunks is still a success, because a chunk without text is passed
    // over and not counted as failed.
    EXPECT_FALSE(run.outcome.failed());

    std::vector<std::string> prompts;
    for (const auto& r : testing_::requests_matching(llm.log_path(), "embeddings")) {
        prompts.push_back(r["json"]["prompt"]);
        EXPECT_EQ(r["json"]["model"], "nomic-embed-text-v2-moe:latest");
    }
    // Compared as a whole list, so it also shows one request per chunk, in chunk order, and none
    // for the chunk without text.
    EXPECT_EQ(prompts, (std::vector<std::string>{"search_document: from content", "search_document: from data",
                                                 "search_document: from the column"}));

    EXPECT_EQ(vector_rows(), "3");
    // The vector id is the video's UUID, an underscore and the chunk id. The scene and the chunk
    // without text keep none.
    EXPECT_EQ(vector_ids(), std::string("0=") + kUuid + "_0 1=" + kUuid + "_1 cut_0=- 2=" + kUuid + "_2 3=-");
    EXPECT_EQ(vector_ids(kOther), "0=kept");
    EXPECT_EQ(flags(), "t,t");

    const auto points = point_upserts(qdrant);
    ASSERT_EQ(points.size(), 3u);
    // The point's id is worked out from the video and chunk id and differs in form from the vector
    // id on the chunk, which is why the payload carries uuid and chunk_id as well.
    EXPECT_EQ(points[2]["id"], db::QdrantDb::chunk_point_id(kUuid, "2"));
    EXPECT_EQ(points[2]["vector"].size(), 768u);
    EXPECT_EQ(points[2]["payload"], (json{{"uuid", kUuid}, {"chunk_id", "2"}, {"chunk_type", "sentence"},
                                          {"text", "from the column"}, {"start_time", 4.0}, {"end_time", 6.0}}));

    // A second run replaces rather than adds.
    vectorize(llm.url(), qdrant.url());
    EXPECT_EQ(vector_rows(), "3");
}

// 250 is chosen so that the total is no multiple of 100: the last line shown is 200, and the final
// chunk gets none.
TEST_F(VectorizeCommand, StoredLinesAreThinnedToTheFirstThreeAndEveryHundredth) {
    testing_::StandinServer llm(standin("llm"));
    testing_::StandinServer qdrant(standin("qdrant"));
    for (int i = 0; i < 250; ++i) {
        store_->store_chunk(sentence(kUuid, std::to_string(i), json::object(), fmt::format("words {}", i)));
    }
    const Outcome run = vectorize(llm.url(), qdrant.url());
    std::vector<std::string> stored;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Stored ", 0) == 0) stored.push_back(line);
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"Stored 1/250 vectors", "Stored 2/250 vectors", "Stored 3/250 vectors",
                                                "Stored 100/250 vectors", "Stored 200/250 vectors"}));
    // The position counts from one and the id from zero, so the third chunk is id 2. The
    // processing lines are thinned in the same way, and the fourth is already missing.
    EXPECT_NE(run.out.find("Processing chunk 3/250: 2\n"), std::string::npos);
    EXPECT_EQ(run.out.find("Processing chunk 4/250"), std::string::npos);
    // The thinning touches the lines alone; the final count still covers all 250.
    EXPECT_NE(run.out.find("(250 vectors stored)"), std::string::npos) << run.out;
}

TEST_F(VectorizeCommand, FailingStepsAreReportedPerChunkAndNothingStoredFails) {
    testing_::StandinServer llm(standin("llm"));
    testing_::StandinServer qdrant(standin("qdrant"));
    // Fails just the requests whose path ends in "/points", so the collection can still be set up
    // and the error arises when a vector is stored.
    testing_::StandinServer refusing(standin("qdrant"), {"--fail", "PUT", ".*/points$", "500"});
    std::string down_url;
    {
        // Started only to get an address. The server goes at the end of this block, and nothing is
        // expected to answer there afterwards.
        testing_::StandinServer gone(standin("llm"));
        down_url = gone.url();
    }
    store_->store_chunk(sentence(kUuid, "0", json::object(), "first words"));
    store_->store_chunk(sentence(kUuid, "1", json::object(), "second words"));

    struct Case {
        const char* name;
        std::string embed_url;
        std::string qdrant_url;
        const char* error_line;  // the start of each chunk's failure line
        const char* vector_rows;  // chunk_vectors rows left behind
    };
    // The last row shows the order of the stores: chunk_vectors is written before Qdrant is asked
    // and is not undone when Qdrant refuses, so 2 rows stay behind. The chunk's vector id and the
    // video's flags come after that and stay unset. A failed embedding leaves nothing anywhere.
    const Case cases[] = {
        {"embedding server down", down_url, qdrant.url(), "embed_document error for ", "0"},
        {"vector of another length", llm.url() + "/dim=512", qdrant.url(), "embed_document error for ", "0"},
        {"Qdrant refusing points", llm.url(), refusing.url(), "upsert_vector error for ", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case may have left, so each row count belongs to its own case.
        sql("DELETE FROM chunk_vectors");
        const Outcome run = vectorize(c.embed_url, c.qdrant_url);
        EXPECT_TRUE(run.outcome.failed());
        // Both chunks are tried: a failure on the first does not end the run.
        EXPECT_EQ(run.outcome.tried, 2u);
        for (const char* id : {"0", "1"}) {
            EXPECT_NE(run.err.find(std::string(c.error_line) + id + ": "), std::string::npos) << run.err;
        }
        EXPECT_NE(run.out.find(std::string("\n✗ Vectorize stage failed for ") + kUuid + "! (0 vectors stored)\n"),
                  std::string::npos) << run.out;
        // The capital S matters, since the closing report itself contains "vectors stored".
        EXPECT_EQ(run.out.find("Stored "), std::string::npos) << run.out;
        EXPECT_EQ(vector_rows(), c.vector_rows);
        EXPECT_EQ(vector_ids(), "0=- 1=-");
        EXPECT_EQ(flags(), "f,f");
    }
    // This server was used by the two cases whose embedding failed; the third case wrote to the
    // refusing one.
    EXPECT_TRUE(point_upserts(qdrant).empty()) << "no point of a failed embedding";
}

// The closing line reads as failed whenever nothing was stored, but failed() stays false when
// there was no chunk to try. Code that needs the result has to ask failed() and not read the
// report. An unregistered UUID is treated in the same way as a video without chunks.
TEST_F(VectorizeCommand, AVideoWithoutSentenceChunksIsNoFailure) {
    testing_::StandinServer llm(standin("llm"));
    testing_::StandinServer qdrant(standin("qdrant"));
    for (const char* uuid : {kOther, "not-a-registered-video"}) {
        const Outcome run = vectorize(llm.url(), qdrant.url(), uuid);
        EXPECT_FALSE(run.outcome.failed());
        EXPECT_NE(run.out.find(std::string("Found 0 sentence chunks for ") + uuid + "\n"), std::string::npos);
        EXPECT_NE(run.out.find(std::string("\n✗ Vectorize stage failed for ") + uuid), std::string::npos);
    }
    EXPECT_EQ(flags(kOther), "f,f");
}

TEST_F(VectorizeCommand, AllIsRefusedAfterTheConnectionsAreOpened) {
    testing_::StandinServer llm(standin("llm"));
    testing_::StandinServer qdrant(standin("qdrant"));
    // A chunk that could be vectorized, so that the zero rows and the missing embedding requests
    // below come from the refusal and not from an empty table.
    store_->store_chunk(sentence(kUuid, "0", json::object(), "words"));
    try {
        vectorize(llm.url(), qdrant.url(), "all");
        FAIL() << "expected an error";
    } catch (const quorvane::Error& e) {
        EXPECT_STREQ(e.what(), "vectorize all is not supported; give a video UUID");
    }
    // The refusal comes after the services are set up, so a refused run still leaves a new
    // collection behind.
    EXPECT_EQ(testing_::requests_matching(qdrant.log_path(), collection_).size(), 2u)
        << "the collection was looked up and created";
    EXPECT_TRUE(testing_::requests_matching(llm.log_path(), "embeddings").empty());
    EXPECT_EQ(vector_rows(), "0");
}

TEST_F(VectorizeCommand, ConnectionsThatCannotBeOpenedNameWhichOne) {
    testing_::StandinServer llm(standin("llm"));
    std::string down_url;
    {
        testing_::StandinServer gone(standin("qdrant"));
        down_url = gone.url();
    }
    try {
        testing_::ScopedEnv embed("QUORVANE_EMBED_URL", llm.url());
        testing_::ScopedEnv qdrant("QDRANT_URL", down_url);
        std::ostringstream out, err;
        commands::vectorize_command(kUuid, out, err, opener());
        FAIL() << "expected an error";
    } catch (const quorvane::Error& e) {
        // The front of the chain is the outermost message, the one that names the service; the
        // cause follows it, as the full chain in the second half shows.
        EXPECT_EQ(e.chain().front(), "Failed to init Qdrant") << e.what();
    }
    try {
        std::ostringstream out, err;
        // The return type has to be written out: a body that only throws would be deduced as void
        // and would not fit the opener.
        commands::vectorize_command(kUuid, out, err, []() -> std::shared_ptr<db::PostgresDb> {
            throw quorvane::Error("connection refused");
        });
        FAIL() << "expected an error";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"Failed to init PostgreSQL", "connection refused"}));
    }
}

}  // namespace
