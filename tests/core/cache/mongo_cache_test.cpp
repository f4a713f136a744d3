// test-labels: mongo
#include "core/cache/mongo_cache.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "support/mongo_standin.hpp"
#include "support/test_env.hpp"

namespace {

using quorvane::Error;
using quorvane::core::cache::CacheSettings;
using quorvane::core::cache::MongoCache;
using quorvane::testing::MongoStandIn;
using Json = nlohmann::ordered_json;

// Reads and writes the cache collection directly through the driver, to see exactly what the
// cache stored (BSON types included, as canonical extended JSON).
class RawCollection {
public:
    // Uses a client of its own, so reads here bypass the cache and do not raise hit_count.
    // Database and collection must be the ones the cache writes to; the index test checks the same
    // two names.
    explicit RawCollection(const std::string& url) {
        mongoc_init();
        client_ = mongoc_client_new(url.c_str());
        mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
        coll_ = mongoc_client_get_collection(client_, "quorvo", "cache");
    }
    // The collection handle came from the client, so it is released first.
    ~RawCollection() {
        mongoc_collection_destroy(coll_);
        mongoc_client_destroy(client_);
    }
    // A copy would hold the same two driver handles and destroy them a second time.
    RawCollection(const RawCollection&) = delete;
    RawCollection& operator=(const RawCollection&) = delete;

    // The document with this key, or null.
    Json find(const std::string& key) const {
        // BCON_NEW allocates the filter, which is freed below once the cursor is gone.
        bson_t* filter = BCON_NEW("key", BCON_UTF8(key.c_str()));
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll_, filter, nullptr, nullptr);
        const bson_t* doc = nullptr;
        Json out;
        // The document belongs to the cursor and is valid only until the cursor moves on or is
        // destroyed, so it is turned into Json here. Without a match `out` keeps its default,
        // null.
        if (mongoc_cursor_next(cursor, &doc)) {
            // The canonical form keeps number types apart: an int64 of 7 reads as {"$numberLong":
            // "7"}, an int32 as {"$numberInt": "7"}. The text is allocated by the driver and must
            // go back through bson_free.
            char* text = bson_as_canonical_extended_json(doc, nullptr);
            out = Json::parse(text);
            bson_free(text);
        }
        mongoc_cursor_destroy(cursor);
        bson_destroy(filter);
        return out;
    }

    // Inserts a document given as canonical extended JSON; returns false with `error` set
    // when the server refuses it.
    bool insert(const std::string& json, bson_error_t* error = nullptr) const {
        bson_error_t local;
        // Malformed JSON is a mistake in the test itself and throws, so that it cannot be taken
        // for a refusal by the server, which returns false.
        bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                         static_cast<ssize_t>(json.size()), &local);
        if (!doc) throw std::runtime_error(std::string("bad test JSON: ") + local.message);
        // The driver's reason goes to the caller's struct if there is one, otherwise to the local
        // one, which is dropped.
        bool ok = mongoc_collection_insert_one(coll_, doc, nullptr, nullptr,
                                               error ? error : &local);
        bson_destroy(doc);
        return ok;
    }

    // For commands that this class does not wrap. The handle stays owned by this object and must
    // not outlive it.
    mongoc_collection_t* get() const { return coll_; }

private:
    mongoc_client_t* client_ = nullptr;
    mongoc_collection_t* coll_ = nullptr;
};

// Returns milliseconds since the epoch. Canonical extended JSON writes them as a string inside two
// nested objects, and at() throws if the field is not a date of that form.
std::int64_t date_of(const Json& field) {
    return std::stoll(field.at("$date").at("$numberLong").get<std::string>());
}

// Checks the type as well: a field stored as int32 would carry $numberInt, and at() would throw.
std::int64_t long_of(const Json& field) {
    return std::stoll(field.at("$numberLong").get<std::string>());
}

// Turns the process-wide run-time cache switch to `on` and restores it afterwards.
class SwitchGuard {
public:
    // The old setting is read in the initialiser, before the body changes the switch; the other
    // way round, the destructor would restore the new value.
    explicit SwitchGuard(bool on) : before_(quorvane::core::config::runtime_cache_enabled()) {
        quorvane::core::config::set_cache_enabled(on);
    }
    ~SwitchGuard() { quorvane::core::config::set_cache_enabled(before_); }

private:
    bool before_;
};

// The macro's reader demands each listed member and throws when one is missing, which is how a
// stored value can fail to fit its type.
struct Movie {
    std::string title;
    int year = 0;
    NLOHMANN_DEFINE_TYPE_INTRUSIVE(Movie, title, year)
};

// The shape a caller's record might take after a change: a field the stored entries lack.
struct MovieV2 {
    std::string title;
    int year = 0;
    // Because the reader demands this member, an entry written from a Movie cannot be decoded as a
    // MovieV2.
    std::string studio;
    NLOHMANN_DEFINE_TYPE_INTRUSIVE(MovieV2, title, year, studio)
};

// Member order matters here. The server must run and the switch must be on before init() connects
// and creates the indexes; on the way out the clients go first and the server last.
class MongoCacheTest : public ::testing::Test {
protected:
    MongoStandIn server_;
    SwitchGuard on_{true};
    MongoCache cache_ = MongoCache::init(server_.url(), CacheSettings{});
    RawCollection raw_{server_.url()};
};

TEST_F(MongoCacheTest, InitSendsTheThreeIndexesInOneRequestOnce) {
    // The fixture has already called init(), so its request is in the server's log by now.
    auto requests = server_.commands_named("createIndexes");
    ASSERT_EQ(requests.size(), 1u) << "init must send exactly one createIndexes";
    EXPECT_EQ(requests[0]["db"], "quorvo");
    const Json& cmd = requests[0]["command"];
    EXPECT_EQ(cmd["createIndexes"], "cache");
    // With expireAfterSeconds at 0 the server may remove a document as soon as its own expires_at
    // has passed, so entries can have different lifetimes. The unique index on key prevents a
    // second document for the same key. Json keeps member order here, so the comparison covers
    // that too.
    const Json expected = Json::parse(R"([
        {"key": {"expires_at": {"$numberInt": "1"}}, "name": "expires_at_1",
         "expireAfterSeconds": {"$numberInt": "0"}},
        {"key": {"key": {"$numberInt": "1"}}, "name": "key_1", "unique": true},
        {"key": {"category": {"$numberInt": "1"}}, "name": "category_1"}
    ])");
    EXPECT_EQ(cmd["indexes"], expected) << cmd["indexes"].dump();

    // A copy shares the flag: no second request.
    MongoCache copy = cache_;
    copy.ensure_indexes();
    cache_.ensure_indexes();
    EXPECT_EQ(server_.commands_named("createIndexes").size(), 1u);

    // A second cache on the same server asks again, and the existing indexes are accepted.
    MongoCache second = MongoCache::init(server_.url(), CacheSettings{});
    EXPECT_EQ(server_.commands_named("createIndexes").size(), 2u);
}

TEST_F(MongoCacheTest, ValuesRoundTripWithTypesAndMemberOrder) {
    // The numbers include both ends of the signed 64-bit range; 9223372036854775807 starts out
    // unsigned but still fits. Larger unsigned values are covered by the test for values without a
    // BSON form.
    const Json cases[] = {
        Json::parse(R"({"z": 1, "a": [1, 2.5, "x", null, true, {"nested": []}], "m": {}})"),
        Json::parse(R"([])"),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::uint64_t{9223372036854775807ULL}),
        Json(-0.125),
        Json("text with ünïcödé and \u0000 inside"),
        Json(false),
        Json(nullptr),
    };
    int i = 0;
    for (const Json& value : cases) {
        const std::string key = "roundtrip:" + std::to_string(i++);
        cache_.set(key, value, 60, "test");
        auto back = cache_.get<Json>(key);
        ASSERT_TRUE(back.has_value()) << key;
        // Comparing the printed text is stricter than comparing values: it notices a changed
        // member order and tells 1 from 1.0, which compare equal as Json numbers.
        EXPECT_EQ(back->dump(), value.dump()) << key;
    }

    cache_.set("movie", Movie{"Heat", 1995}, 60, "test");
    auto movie = cache_.get<Movie>("movie");
    ASSERT_TRUE(movie.has_value());
    EXPECT_EQ(movie->title, "Heat");
    EXPECT_EQ(movie->year, 1995);
}

TEST_F(MongoCacheTest, SetWritesTheDocumentFieldsWithTheirBsonTypes) {
    cache_.set("k1", Json::parse(R"({"n": 7, "f": 1.5})"), 120, "videos");
    Json doc = raw_.find("k1");
    ASSERT_FALSE(doc.is_null());
    EXPECT_TRUE(doc["_id"].contains("$oid"));
    EXPECT_EQ(doc["key"], "k1");
    EXPECT_EQ(doc["category"], "videos");
    EXPECT_EQ(doc["value"]["n"], Json::parse(R"({"$numberLong": "7"})")) << "integers as int64";
    EXPECT_EQ(doc["value"]["f"], Json::parse(R"({"$numberDouble": "1.5"})"));
    EXPECT_EQ(long_of(doc["hit_count"]), 0);
    // One clock reading has to serve all three dates, since the checks below demand equality to
    // the millisecond. Dates are in milliseconds and the lifetime in seconds, so 120 seconds adds
    // 120000.
    const std::int64_t written = date_of(doc["last_access"]);
    EXPECT_EQ(date_of(doc["created_at"]), written);
    EXPECT_EQ(date_of(doc["expires_at"]), written + 120 * 1000);
}

TEST_F(MongoCacheTest, HitsCountAndRewritesKeepCreatedAtAndHitCount) {
    cache_.set("k", Json("first"), 60, "c1");
    const Json first = raw_.find("k");

    ASSERT_EQ(cache_.get<Json>("k"), Json("first"));
    ASSERT_EQ(cache_.get<Json>("k"), Json("first"));
    EXPECT_FALSE(cache_.get<Json>("other").has_value());
    Json after_hits = raw_.find("k");
    EXPECT_EQ(long_of(after_hits["hit_count"]), 2) << "each get hit counts once, misses not";
    // Not strictly greater, because the write and the hits can fall within the same millisecond.
    EXPECT_GE(date_of(after_hits["last_access"]), date_of(first["last_access"]));

    // Without the pause a created_at wrongly written anew could land on the same millisecond, and
    // the equality check below would not notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cache_.set("k", Json("second"), 600, "c2");
    Json rewritten = raw_.find("k");
    EXPECT_EQ(rewritten["_id"], first["_id"]) << "a rewrite updates the same document";
    EXPECT_EQ(rewritten["created_at"], first["created_at"]) << "$setOnInsert keeps created_at";
    EXPECT_EQ(long_of(rewritten["hit_count"]), 2) << "a rewrite is no hit and keeps the count";
    EXPECT_EQ(rewritten["category"], "c2");
    // The new lifetime counts from the rewrite, so 600 seconds replaces the old 60 and moves the
    // expiry later.
    EXPECT_GT(date_of(rewritten["expires_at"]), date_of(first["expires_at"]));
    EXPECT_EQ(cache_.get<Json>("k"), Json("second"));
}

TEST_F(MongoCacheTest, GetOrFetchFetchesOnceThenServesTheStoredValue) {
    int calls = 0;
    // Counts its calls, as the returned value alone would not show whether it was fetched or read
    // from the cache.
    auto fetch = [&] {
        ++calls;
        return Movie{"Ran", 1985};
    };
    Movie a = cache_.get_or_fetch("search:visual:x", 300, "visual_search", fetch);
    Movie b = cache_.get_or_fetch("search:visual:x", 300, "visual_search", fetch);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a.title, "Ran");
    EXPECT_EQ(b.title, "Ran");
    EXPECT_EQ(b.year, 1985);
    Json doc = raw_.find("search:visual:x");
    EXPECT_EQ(doc["category"], "visual_search");
    // The look-up of the first call was a miss and the one of the second a hit, so the count is 1
    // and not 2.
    EXPECT_EQ(long_of(doc["hit_count"]), 1);
}

TEST_F(MongoCacheTest, FailedFetchPropagatesAndStoresNothing) {
    // A type of its own shows that the caller's exception passes through as it is and is not
    // wrapped in an Error.
    struct SearchFailed : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    auto failing = []() -> Json { throw SearchFailed("search backend down"); };
    EXPECT_THROW(cache_.get_or_fetch("f", 60, "c", failing), SearchFailed);
    EXPECT_TRUE(raw_.find("f").is_null()) << "a failed fetch must not write an entry";

    int calls = 0;
    Json v = cache_.get_or_fetch("f", 60, "c", [&] {
        ++calls;
        return Json(42);
    });
    EXPECT_EQ(calls, 1) << "the next call fetches again";
    EXPECT_EQ(v, Json(42));
}

TEST_F(MongoCacheTest, ValueWithoutBsonFormIsReturnedButNotStored) {
    // BSON has no unsigned 64-bit integer. This value, 18446744073709551615, is above the signed
    // maximum of 9223372036854775807 and cannot be stored as an integer without changing it.
    const Json huge = Json(std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(cache_.set("u", huge, 60, "c"), Error);
    // A plain set() throws for this value, but here the caller already has a fetched result, so
    // failing to store it must not lose it.
    Json v = cache_.get_or_fetch("u", 60, "c", [&] { return huge; });
    EXPECT_EQ(v, huge) << "a store failure after the fetch only logs";
    EXPECT_TRUE(raw_.find("u").is_null());
}

TEST_F(MongoCacheTest, RuntimeSwitchTurnsTheCacheOffAndOnAgain) {
    cache_.set("kept", Json("v"), 60, "videos");
    {
        // The inner guard acts on a cache that already exists, so the switch must be read at each
        // operation and not just in init(). When the block ends, the guard turns it back on.
        SwitchGuard off(false);
        EXPECT_FALSE(cache_.is_enabled());
        EXPECT_FALSE(cache_.get<Json>("kept").has_value()) << "off: get finds nothing";
        cache_.set("new", Json("n"), 60, "videos");
        EXPECT_TRUE(raw_.find("new").is_null()) << "off: set stores nothing";
        EXPECT_EQ(cache_.invalidate_category("videos"), 0u) << "off: nothing is removed";
        EXPECT_FALSE(raw_.find("kept").is_null());
        int calls = 0;
        for (int i = 0; i < 2; ++i) {
            cache_.get_or_fetch("kept", 60, "videos", [&] {
                ++calls;
                return Json("fetched");
            });
        }
        EXPECT_EQ(calls, 2) << "off: every get_or_fetch fetches";
        // The fetches returned "fetched", so finding "v" shows that the old document was left
        // alone.
        EXPECT_EQ(raw_.find("kept")["value"], "v") << "off: the fetch is not stored";
        EXPECT_TRUE(cache_.health_check()) << "off: health check still pings";
    }
    EXPECT_TRUE(cache_.is_enabled());
    EXPECT_EQ(cache_.get<Json>("kept"), Json("v")) << "back on: the entry is served again";
    // Only the get just above counts; the look-ups made while the switch was off left the counter
    // at 0.
    EXPECT_EQ(long_of(raw_.find("kept")["hit_count"]), 1);
}

TEST_F(MongoCacheTest, UndecodableEntriesAreMisses) {
    cache_.set("movie", Movie{"Heat", 1995}, 60, "c");
    EXPECT_FALSE(cache_.get<MovieV2>("movie").has_value())
        << "a value that no longer fits the caller's type is a miss, not an error";
    // A hit may be counted only once the value has been decoded, not as soon as the document is
    // found.
    EXPECT_EQ(long_of(raw_.find("movie")["hit_count"]), 0) << "a miss is no hit";

    int calls = 0;
    // Since the old entry reads as a miss, get_or_fetch runs the fetch and overwrites it. A
    // changed record type thus repairs its entries on first use, without a clearing step.
    MovieV2 fresh = cache_.get_or_fetch("movie", 60, "c", [&] {
        ++calls;
        return MovieV2{"Heat", 1995, "Warner"};
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fresh.studio, "Warner");
    auto again = cache_.get<MovieV2>("movie");
    ASSERT_TRUE(again.has_value()) << "the refetch rewrote the entry in the new shape";
    EXPECT_EQ(again->studio, "Warner");

    // Documents the cache did not write: no "value" at all, and a value with no JSON form.
    ASSERT_TRUE(raw_.insert(R"({"key": "novalue", "category": "c"})"));
    // A BSON date has no JSON counterpart, so the entry must read as a miss and neither throw nor
    // give some substitute value.
    ASSERT_TRUE(raw_.insert(
        R"({"key": "date", "value": {"$date": {"$numberLong": "0"}}, "category": "c"})"));
    EXPECT_FALSE(cache_.get<Json>("novalue").has_value());
    EXPECT_FALSE(cache_.get<Json>("date").has_value());
}

TEST_F(MongoCacheTest, InvalidateRemovesOnlyThatCategory) {
    cache_.set("v1", Json(1), 60, "videos");
    cache_.set("v2", Json(2), 60, "videos");
    cache_.set("s1", Json(3), 60, "visual_search");
    // Returns the number of documents removed from the category "videos"; the entry under
    // visual_search must survive.
    EXPECT_EQ(cache_.invalidate_videos_list(), 2u);
    EXPECT_TRUE(raw_.find("v1").is_null());
    EXPECT_TRUE(raw_.find("v2").is_null());
    EXPECT_FALSE(raw_.find("s1").is_null());
    EXPECT_EQ(cache_.invalidate_videos_list(), 0u) << "only visual_search entries are left";
    EXPECT_EQ(cache_.invalidate_category("visual_search"), 1u);
}

TEST_F(MongoCacheTest, ExpiredEntryIsServedUntilTheServerSweeps) {
    // This stand-in sweeps once an hour, so the expired entry is still there.
    cache_.set("zero", Json("still here"), 0, "c");
    // A lifetime of 0 puts the expiry at the moment of writing, so the entry has expired by the
    // time it is read.
    Json doc = raw_.find("zero");
    EXPECT_EQ(date_of(doc["expires_at"]), date_of(doc["last_access"]));
    // The look-up does not compare expires_at with the clock. Removal is left to the server's
    // index on that field, so callers can get an entry somewhat past its lifetime.
    EXPECT_EQ(cache_.get<Json>("zero"), Json("still here"));
}

TEST(MongoCacheExpiry, TheServerRemovesExpiredEntriesAndKeepsLiveOnes) {
    SwitchGuard on(true);
    MongoStandIn server(0.2);
    MongoCache cache = MongoCache::init(server.url(), CacheSettings{});
    cache.set("short", Json(1), 0, "c");
    cache.set("long", Json(2), 3600, "c");
    bool gone = false;
    // Polls because the moment of the sweep is not known: at most 200 rounds of 50 ms, about 10
    // seconds of waiting, ending as soon as the entry is gone.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !cache.get<Json>("short").has_value();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the entry with TTL 0 was never removed by the server's sweep";
    // Shows that the sweep picks by expiry and does not simply empty the collection.
    EXPECT_EQ(cache.get<Json>("long"), Json(2));
}

TEST(MongoCacheInit, FailuresCarryTheirMessages) {
    SwitchGuard on(true);
    MongoStandIn conflicting;
    {
        // An index named key_1 that is not unique makes the server refuse the cache's.
        RawCollection raw(conflicting.url());
        bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8("cache"), "indexes", "[", "{", "key",
                               "{", "key", BCON_INT32(1), "}", "name", BCON_UTF8("key_1"), "}",
                               "]");
        bson_error_t error;
        // Checked at once, since without this index in place the conflicting case below would let
        // init() succeed.
        ASSERT_TRUE(mongoc_collection_write_command_with_opts(raw.get(), cmd, nullptr, nullptr,
                                                              &error))
            << error.message;
        bson_destroy(cmd);
    }
    struct Case {
        std::string url;
        std::string prefix;
    };
    // The first address fails when it is parsed. The second is well formed, and because the driver
    // connects only when a command needs it, the failure shows up at index creation; its short
    // selection timeout keeps the test quick. The third server answers but refuses the index.
    const Case cases[] = {
        {"not a url", "Failed to connect to MongoDB: "},
        {"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300", "Failed to create cache indexes: "},
        {conflicting.url(), "Failed to create cache indexes: "},
    };
    for (const Case& c : cases) {
        try {
            MongoCache::init(c.url, CacheSettings{});
            ADD_FAILURE() << "init succeeded for " << c.url;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u)
                << c.url << " gave: " << e.what();
            // The chain begins with the context added by the cache and goes on with the underlying
            // cause, so a length of 1 would mean that the cause was lost.
            EXPECT_GT(e.chain().size(), 1u) << "the driver's reason follows the context";
        }
    }
}

TEST(MongoCacheServerGone, OperationsFailWithTheDriversErrors) {
    SwitchGuard on(true);
    MongoStandIn server;
    MongoCache cache = MongoCache::init(server.url(500), CacheSettings{});
    // Stored while the server is up, which shows that the failures below come from its stopping
    // and not from the setup.
    cache.set("k", Json(1), 60, "c");
    server.stop();

    EXPECT_THROW(cache.get<Json>("k"), Error);
    EXPECT_THROW(cache.invalidate_category("c"), Error);
    EXPECT_THROW(cache.health_check(), Error);
    try {
        cache.set("k", Json(2), 60, "c");
        ADD_FAILURE() << "set succeeded without a server";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "Failed to set cache entry");
    }
    bool fetched = false;
    // A failed look-up is not treated as a miss: the error reaches the caller and no fetch is
    // made. Failing to store after a successful fetch is different and is only logged, so the two
    // paths must stay separate.
    EXPECT_THROW(cache.get_or_fetch("k", 60, "c", [&] {
        fetched = true;
        return Json(3);
    }),
                 Error);
    EXPECT_FALSE(fetched) << "a failed look-up ends get_or_fetch before the fetch";
}

TEST(MongoCacheConcurrency, CopiesShareThePoolAcrossThreads) {
    SwitchGuard on(true);
    MongoStandIn server;
    MongoCache cache = MongoCache::init(server.url(), CacheSettings{});
    std::atomic<int> fetches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread owns a copy of the cache, while the counter is shared by reference and so
        // has to be atomic and outlive the join. The lambda is not mutable, so get_or_fetch must
        // be callable on a const cache.
        threads.emplace_back([copy = cache, t, &fetches] {
            for (int i = 0; i < 10; ++i) {
                // The threads share four keys and start at different ones, so they meet on the
                // same entries: thread 5 in round 2 uses 7 % 4, which is k3.
                const std::string key = "k" + std::to_string((t + i) % 4);
                Json v = copy.get_or_fetch(key, 60, "c", [&] {
                    ++fetches;
                    return Json(key);
                });
                if (v != Json(key)) ADD_FAILURE() << "wrong value for " << key;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Only a lower bound holds. Each key needs one fetch, but threads that miss the same key at
    // the same time may each run their own.
    EXPECT_GE(fetches.load(), 4);
    EXPECT_EQ(cache.invalidate_category("c"), 4u) << "one entry per key, however many wrote it";
}

TEST(MongoCacheSettings, FromConfigReadsTheCacheSettings) {
    // Compared with the configuration functions and not with fixed numbers, so the test also holds
    // where the environment changes the settings.
    CacheSettings s = CacheSettings::from_config();
    EXPECT_EQ(s.enabled, quorvane::core::config::cache::mongodb_cache_enabled());
    EXPECT_EQ(s.ttl_search, quorvane::core::config::cache::mongodb_cache_ttl_search());
    EXPECT_EQ(s.ttl_videos, quorvane::core::config::cache::mongodb_cache_ttl_videos());
    EXPECT_EQ(s.ttl_hybrid_search,
              quorvane::core::config::cache::mongodb_cache_ttl_hybrid_search());
    EXPECT_EQ(s.ttl_video_meta, quorvane::core::config::cache::mongodb_cache_ttl_video_meta());
}

// The stand-in started by tools/services.sh, through the settings the programs use.
TEST(MongoCacheServices, WorksAgainstTheConfiguredServer) {
    QV_REQUIRE_SERVICE(url, "MONGODB_URL");
    SwitchGuard on(true);
    // Without arguments init() takes the address and settings from the configuration, unlike the
    // other tests, which pass both.
    MongoCache cache = MongoCache::init();
    EXPECT_TRUE(cache.health_check());
    EXPECT_EQ(cache.ttl_visual_search(), quorvane::core::config::cache::mongodb_cache_ttl_search());
    // This server may be shared with other runs, so process id and clock count together keep the
    // key and category apart from theirs.
    const std::string tag = std::to_string(::getpid()) + ":" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    cache.set("services:" + tag, Json("ok"), 60, "services_test:" + tag);
    EXPECT_EQ(cache.get<Json>("services:" + tag), Json("ok"));
    // Expecting exactly one removal shows that the category is this run's own, and it also cleans
    // up; if the test stops earlier, the 60-second lifetime lets the server remove the entry.
    EXPECT_EQ(cache.invalidate_category("services_test:" + tag), 1u);
}

}  // namespace
