// test-labels: mongo
// The MongoDB stand-in as the C driver sees it: the behaviours the cache's tests rely on.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>

#include "support/mongo_standin.hpp"

namespace {

using quorvane::testing::MongoStandIn;
using Json = nlohmann::ordered_json;

// Parses JSON, extended JSON included, into a new document that the caller must free with
// bson_destroy. Malformed text throws, so a typing error in a test shows up as such and not as a
// server reply.
bson_t* bson_of(const std::string& json) {
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &error);
    if (!doc) throw std::runtime_error(std::string("bad test JSON: ") + error.message);
    return doc;
}

// Canonical extended JSON keeps the BSON types visible: an int32 2 becomes {"$numberInt": "2"}, an
// int64 5 {"$numberLong": "5"}. Expected values in the tests are therefore written in that form.
// The document stays the caller's; only the text made here is freed.
Json json_of(const bson_t* doc) {
    char* text = bson_as_canonical_extended_json(doc, nullptr);
    Json out = Json::parse(text);
    bson_free(text);
    return out;
}

class MongoStandInTest : public ::testing::Test {
protected:
    MongoStandInTest() {
        // Has to run before other driver calls. The fixture is built anew for each test, and
        // repeated calls have no effect.
        mongoc_init();
        client_ = mongoc_client_new(server_.url().c_str());
        // With version 2 the driver reports server errors under MONGOC_ERROR_SERVER with the
        // server's own code, which the unique index test checks.
        mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
        coll_ = mongoc_client_get_collection(client_, "quorvo", "things");
    }
    ~MongoStandInTest() override {
        // The collection handle works through the client, so it goes first.
        mongoc_collection_destroy(coll_);
        mongoc_client_destroy(client_);
    }

    // Runs a command on "quorvo"; returns the reply, with `error` set when it failed.
    Json command(const std::string& json, bson_error_t* error) {
        bson_t* cmd = bson_of(json);
        bson_t reply;
        // The driver initialises the reply on failure as well, so it can be converted and must be
        // destroyed in both cases.
        bool ok = mongoc_client_command_simple(client_, "quorvo", cmd, nullptr, &reply, error);
        Json out = json_of(&reply);
        bson_destroy(&reply);
        bson_destroy(cmd);
        // Callers pass an uninitialised error and test its code, so success has to set it to zero
        // explicitly.
        if (ok) error->code = 0;
        return out;
    }

    bool insert(const std::string& json, bson_error_t* error) {
        bson_t* doc = bson_of(json);
        bool ok = mongoc_collection_insert_one(coll_, doc, nullptr, nullptr, error);
        bson_destroy(doc);
        return ok;
    }

    // With upsert true, a filter that matches nothing inserts a new document; with false, it
    // changes nothing. The error is meaningful only when the result is false.
    bool update(const std::string& filter, const std::string& update, bool upsert,
                bson_error_t* error) {
        bson_t* f = bson_of(filter);
        bson_t* u = bson_of(update);
        bson_t* opts = BCON_NEW("upsert", BCON_BOOL(upsert));
        bool ok = mongoc_collection_update_one(coll_, f, u, opts, nullptr, error);
        bson_destroy(opts);
        bson_destroy(u);
        bson_destroy(f);
        return ok;
    }

    std::vector<Json> find(const std::string& filter) {
        bson_t* f = bson_of(filter);
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll_, f, nullptr, nullptr);
        std::vector<Json> out;
        const bson_t* doc = nullptr;
        // The document belongs to the cursor and is valid only until the next step, so it is
        // converted at once.
        while (mongoc_cursor_next(cursor, &doc)) {
            Json j = json_of(doc);
            // The generated _id differs from run to run; without it whole documents can be
            // compared.
            j.erase("_id");
            out.push_back(j);
        }
        bson_error_t error;
        // The loop ends in the same way after the last document and after an error, so only this
        // check tells a failed query from an empty result.
        if (mongoc_cursor_error(cursor, &error)) ADD_FAILURE() << error.message;
        mongoc_cursor_destroy(cursor);
        bson_destroy(f);
        return out;
    }

    // Declared first and so destroyed last: the server is up before the client connects and
    // outlives both handles.
    MongoStandIn server_;
    mongoc_client_t* client_ = nullptr;
    mongoc_collection_t* coll_ = nullptr;
};

TEST_F(MongoStandInTest, UniqueIndexRefusesASecondDocumentWithError11000) {
    bson_error_t error;
    command(R"({"createIndexes": "things", "indexes": [{"key": {"k": 1}, "name": "k_1",
               "unique": true}]})",
            &error);
    ASSERT_EQ(error.code, 0u) << error.message;
    ASSERT_TRUE(insert(R"({"k": "a"})", &error)) << error.message;
    EXPECT_FALSE(insert(R"({"k": "a"})", &error));
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER));
    EXPECT_EQ(error.code, 11000u) << error.message;
    // The filter matches nothing, so the upsert tries to insert a document whose k is set to the
    // "a" already stored.
    EXPECT_FALSE(update(R"({"k": "b"})", R"({"$set": {"k": "a"}})", true, &error))
        << "an upsert that would duplicate the key is refused too";
    EXPECT_EQ(error.code, 11000u);
    // Neither refused write may leave a document behind.
    EXPECT_EQ(find("{}").size(), 1u);
}

TEST_F(MongoStandInTest, UnknownCommandGetsCommandNotFound) {
    bson_error_t error;
    Json reply = command(R"({"dropDatabase": 1})", &error);
    EXPECT_EQ(error.code, 59u);
    EXPECT_STREQ(error.message, "no such command: 'dropDatabase'");
    EXPECT_EQ(reply["codeName"], "CommandNotFound");
    // The reply went through canonical extended JSON, so the double 0 appears as a wrapped string.
    EXPECT_EQ(reply["ok"], Json::parse(R"({"$numberDouble": "0.0"})"));
}

TEST_F(MongoStandInTest, UpdateOperatorsAndUpsertFollowTheServer) {
    bson_error_t error;
    ASSERT_TRUE(update(R"({"k": "x"})",
                       R"({"$set": {"v": 1}, "$setOnInsert": {"born": 1, "n": {"$numberLong": "0"}}})",
                       true, &error))
        << error.message;
    // This time the document exists: v becomes 2, born stays 1, n goes from 0 to 5 as an int64,
    // and the absent i starts at 3 as an int32.
    ASSERT_TRUE(update(R"({"k": "x"})",
                       R"({"$set": {"v": 2}, "$setOnInsert": {"born": 2}, "$inc": {"n": {"$numberLong": "5"}, "i": 3}})",
                       true, &error))
        << error.message;
    auto docs = find(R"({"k": "x"})");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], Json::parse(R"({"k": "x", "v": {"$numberInt": "2"},
        "born": {"$numberInt": "1"}, "n": {"$numberLong": "5"}, "i": {"$numberInt": "3"}})"))
        << "the upsert takes k from the filter; $setOnInsert only on insert; $inc keeps types";

    EXPECT_FALSE(update(R"({"k": "x"})", R"({"$inc": {"k": 1}})", false, &error));
    EXPECT_EQ(error.code, 14u) << "$inc on a string is a type mismatch";
    EXPECT_FALSE(update(R"({"k": "x"})", R"({"$set": {"v": 1}, "$inc": {"v": 1}})", false, &error));
    EXPECT_EQ(error.code, 40u) << "two operators on one path conflict";
}

TEST_F(MongoStandInTest, FindFiltersWithTheComparisonOperators) {
    bson_error_t error;
    for (int i = 1; i <= 4; ++i) {
        // The tag is the parity of n: 1 and 3 get "t1", 2 and 4 get "t0".
        ASSERT_TRUE(insert(R"({"n": )" + std::to_string(i) + R"(, "tags": ["t)" +
                               std::to_string(i % 2) + R"("]})",
                           &error));
    }
    struct Case {
        const char* filter;
        size_t count;
    };
    // Numbers compare by value across types, so 2.0 finds 2, but true does not find 1. A plain
    // value also matches an element of an array, and null matches a field that is absent, hence
    // all four documents.
    const Case cases[] = {
        {R"({"n": 2})", 1},
        {R"({"n": 2.0})", 1},
        {R"({"n": true})", 0},
        {R"({"n": {"$gt": 2}})", 2},
        {R"({"n": {"$gte": 2, "$lt": 4}})", 2},
        {R"({"n": {"$in": [1, 4, 9]}})", 2},
        {R"({"n": {"$ne": 1}})", 3},
        {R"({"tags": "t0"})", 2},
        {R"({"missing": null})", 4},
        {R"({"missing": {"$exists": true}})", 0},
        {R"({"$or": [{"n": 1}, {"n": 3}]})", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find(c.filter).size(), c.count) << c.filter;
    }
}

TEST_F(MongoStandInTest, LogsEachCommandWithItsDocumentSequences) {
    bson_error_t error;
    ASSERT_TRUE(insert(R"({"k": "logged"})", &error));
    auto inserts = server_.commands_named("insert");
    // One insert_one must arrive as a single command; the fixture's server has seen no other
    // insert.
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(inserts[0]["db"], "quorvo");
    EXPECT_EQ(inserts[0]["command"]["documents"][0]["k"], "logged")
        << "the documents sent as an OP_MSG sequence are merged into the command";
    auto hellos = server_.commands();
    ASSERT_FALSE(hellos.empty());
    EXPECT_EQ(hellos[0]["op"], "OP_QUERY") << "the driver's handshake is a legacy OP_QUERY";
}

}  // namespace
