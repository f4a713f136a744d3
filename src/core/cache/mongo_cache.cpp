/*
 * Stores JSON values as BSON documents in one MongoDB collection and reads them back, with one
 * pooled driver client borrowed per operation. Building a cache runs in a fixed order: driver
 * start-up, URL parsing, pool creation, then index creation, which is the first contact with the
 * server. The header's templates do the type conversion and call in here: a read goes through
 * find_entry and then record_hit, a write through store. Copies of a cache share one ClientPool,
 * which holds the connections and the flag saying that the indexes exist. Driver failures become
 * Error exceptions, except in record_hit, which logs them because the value has already been
 * found.
 */
#include "core/cache/mongo_cache.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

#include <mongoc/mongoc.h>
#include <spdlog/spdlog.h>

#include "core/config.hpp"

namespace quorvane::core::cache {
namespace {

constexpr const char* kDatabase = "quorvo";
constexpr const char* kCollection = "cache";

using Json = nlohmann::ordered_json;

// Sends the driver's own log lines to spdlog. Its informational levels are lowered to debug, and
// its debug and trace levels fall into the default case and are dropped.
void route_driver_log(mongoc_log_level_t level, const char* domain, const char* message,
                      void*) {
    switch (level) {
        case MONGOC_LOG_LEVEL_ERROR:
        case MONGOC_LOG_LEVEL_CRITICAL:
            spdlog::error("mongoc {}: {}", domain, message);
            break;
        case MONGOC_LOG_LEVEL_WARNING:
            spdlog::warn("mongoc {}: {}", domain, message);
            break;
        case MONGOC_LOG_LEVEL_MESSAGE:
        case MONGOC_LOG_LEVEL_INFO:
            spdlog::debug("mongoc {}: {}", domain, message);
            break;
        default:
            break;
    }
}

// The driver must be initialised once per process before other driver calls, however many caches
// are built. Threads that arrive during the first call wait in call_once until the handler is
// installed too.
void init_driver() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_init();
        mongoc_log_set_handler(route_driver_log, nullptr);
    });
}

// Keeps only the driver's message text; the error's domain and code numbers are dropped.
Error driver_error(const bson_error_t& error) { return Error(error.message); }

// A bson_t on the stack, destroyed on scope exit.
class Bson {
public:
    Bson() { bson_init(&doc_); }
    ~Bson() { bson_destroy(&doc_); }
    // A member-wise copy of a bson_t could leave two destructors freeing the same heap buffer once
    // the document has outgrown its inline storage.
    Bson(const Bson&) = delete;
    Bson& operator=(const Bson&) = delete;
    bson_t* get() { return &doc_; }

private:
    bson_t doc_;
};

// A client borrowed from the pool for one operation.
class PooledClient {
public:
    // The pop blocks while the pool's maximum number of clients is out, so a borrowed client
    // should be held no longer than one operation.
    explicit PooledClient(mongoc_client_pool_t* pool)
        : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
    ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
};

// The cache collection on a borrowed client.
class CacheCollection {
public:
    // The members are initialised in declaration order, so client_ must stay declared before
    // coll_, whose handle is made from it.
    explicit CacheCollection(mongoc_client_pool_t* pool)
        : client_(pool), coll_(mongoc_client_get_collection(client_.get(), kDatabase, kCollection)) {}
    // The destructor body runs before the members are destroyed, so the collection handle is
    // released while its client is still borrowed; only then does client_ go back to the pool.
    ~CacheCollection() { mongoc_collection_destroy(coll_); }
    CacheCollection(const CacheCollection&) = delete;
    CacheCollection& operator=(const CacheCollection&) = delete;
    mongoc_collection_t* get() const { return coll_; }

private:
    PooledClient client_;
    mongoc_collection_t* coll_;
};

struct CursorDeleter {
    void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};

// Milliseconds since the Unix epoch on the system clock, the unit in which BSON date-times are
// kept. The server compares expires_at with its own clock, so the two clocks need to agree
// roughly.
std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The -1 lets the driver measure the NUL-terminated key itself, while the value's length is passed
// explicitly, so the view needs no terminator.
void append_utf8(bson_t* doc, const char* key, std::string_view value) {
    bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

// The bson append calls report a document that would outgrow BSON's size limit by returning false,
// not by throwing. Passing their results through here stops the conversion instead of silently
// leaving out a member.
void check_appended(bool ok) {
    if (!ok) throw Error("the cache value is too large for a BSON document");
}

void append_json(bson_t* doc, std::string_view key, const Json& value);

// BSON keeps member names as NUL-terminated strings, so a name with a NUL inside has no faithful
// form and is refused. Members are appended in the object's iteration order, which for ordered
// JSON is insertion order.
void append_members(bson_t* doc, const Json& object) {
    for (const auto& [name, member] : object.items()) {
        if (name.find('\0') != std::string::npos) {
            throw Error("an object key with a NUL byte cannot be stored in BSON");
        }
        append_json(doc, name, member);
    }
}

// A BSON array is a document whose member names are the decimal positions, so ["a","b"] is written
// as "0": "a", "1": "b".
void append_elements(bson_t* doc, const Json& array) {
    std::uint32_t index = 0;
    // The largest 32-bit index, 4294967295, has ten digits and fits with its terminator. The
    // driver may point key at a constant string of its own instead of this buffer, hence the
    // separate pointer.
    char buffer[16];
    for (const Json& element : array) {
        const char* key = nullptr;
        bson_uint32_to_string(index++, &key, buffer, sizeof buffer);
        append_json(doc, key, element);
    }
}

// Appends the BSON form of a JSON value: objects as documents, arrays as arrays, integers as
// 64-bit integers, other numbers as doubles.
void append_json(bson_t* doc, std::string_view key, const Json& value) {
    // The name travels as pointer and length because a string_view need not end in a NUL.
    const char* k = key.data();
    const int klen = static_cast<int>(key.size());
    switch (value.type()) {
        case Json::value_t::null:
            check_appended(bson_append_null(doc, k, klen));
            break;
        case Json::value_t::boolean:
            check_appended(bson_append_bool(doc, k, klen, value.get<bool>()));
            break;
        case Json::value_t::number_integer:
            check_appended(bson_append_int64(doc, k, klen, value.get<std::int64_t>()));
            break;
        // The JSON parser gives non-negative integers this type, so an ordinary 42 comes through
        // here and is stored as a signed 64-bit integer. The limit is 9223372036854775807; one
        // more throws, since the cast would turn it negative.
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw Error("the unsigned integer " + std::to_string(u) +
                            " is beyond the signed 64-bit range of BSON");
            }
            check_appended(bson_append_int64(doc, k, klen, static_cast<std::int64_t>(u)));
            break;
        }
        case Json::value_t::number_float:
            check_appended(bson_append_double(doc, k, klen, value.get<double>()));
            break;
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            check_appended(bson_append_utf8(doc, k, klen, s.data(), static_cast<int>(s.size())));
            break;
        }
        case Json::value_t::object: {
            // The child writes into the parent's buffer, so it needs no destroy of its own, and
            // the parent must not be appended to until the matching end call has fixed up the
            // lengths.
            bson_t child;
            check_appended(bson_append_document_begin(doc, k, klen, &child));
            append_members(&child, value);
            check_appended(bson_append_document_end(doc, &child));
            break;
        }
        case Json::value_t::array: {
            bson_t child;
            check_appended(bson_append_array_begin(doc, k, klen, &child));
            append_elements(&child, value);
            check_appended(bson_append_array_end(doc, &child));
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw Error("a binary or discarded JSON value cannot be stored in the cache");
    }
}

Json json_of(const bson_iter_t* iter);

// Rebuilds a nested document or array by recursing through json_of. For an array the stored
// position names are ignored and the storage order counts; for an object a repeated name keeps its
// first place but takes the last value.
Json json_of_children(const bson_iter_t* iter, bool array) {
    bson_iter_t child;
    if (!bson_iter_recurse(iter, &child)) throw Error("a nested BSON document is malformed");
    Json out = array ? Json::array() : Json::object();
    while (bson_iter_next(&child)) {
        if (array) {
            out.push_back(json_of(&child));
        } else {
            out[bson_iter_key(&child)] = json_of(&child);
        }
    }
    return out;
}

// The JSON form of a BSON value written by set; other BSON types have none.
Json json_of(const bson_iter_t* iter) {
    switch (bson_iter_type(iter)) {
        case BSON_TYPE_DOUBLE:
            return bson_iter_double(iter);
        case BSON_TYPE_UTF8: {
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(iter, &len);
            // The final argument permits NUL characters inside the text, which JSON strings may
            // hold; the explicit length on the return keeps them.
            if (!bson_utf8_validate(s, len, true)) throw Error("a stored string is not UTF-8");
            return std::string(s, len);
        }
        case BSON_TYPE_DOCUMENT:
            return json_of_children(iter, false);
        case BSON_TYPE_ARRAY:
            return json_of_children(iter, true);
        case BSON_TYPE_BOOL:
            return bson_iter_bool(iter);
        case BSON_TYPE_NULL:
            return nullptr;
        // append_json writes 64-bit integers only, so this case serves documents written by
        // something else.
        case BSON_TYPE_INT32:
            return bson_iter_int32(iter);
        case BSON_TYPE_INT64:
            return bson_iter_int64(iter);
        default: {
            // The type is one byte, so the text is at most "0x" plus two digits and the
            // terminator. An ObjectId, type 7, is reported as 0x07.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(bson_iter_type(iter)));
            throw Error(std::string("the stored BSON type ") + hex + " has no JSON form");
        }
    }
}

}  // namespace

// The state shared by a cache and its copies. The shared_ptr destroys the pool with the last of
// them, by which time all borrowed clients must have been returned.
struct MongoCache::ClientPool {
    explicit ClientPool(mongoc_client_pool_t* p) : pool(p) {}
    ~ClientPool() { mongoc_client_pool_destroy(pool); }
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    mongoc_client_pool_t* pool;
    std::mutex index_mutex;  // held for a whole index creation
    // Read and written under index_mutex; once true it stays true for the life of the pool.
    bool indexes_ready = false;
};

CacheSettings CacheSettings::from_config() {
    CacheSettings s;
    s.enabled = config::cache::mongodb_cache_enabled();
    s.ttl_videos = config::cache::mongodb_cache_ttl_videos();
    s.ttl_search = config::cache::mongodb_cache_ttl_search();
    s.ttl_hybrid_search = config::cache::mongodb_cache_ttl_hybrid_search();
    s.ttl_video_meta = config::cache::mongodb_cache_ttl_video_meta();
    return s;
}

MongoCache::MongoCache(std::shared_ptr<ClientPool> shared, CacheSettings settings)
    : shared_(std::move(shared)), settings_(settings) {}

MongoCache MongoCache::init() { return init(config::mongodb_url(), CacheSettings::from_config()); }

MongoCache MongoCache::init(const std::string& url, const CacheSettings& settings) {
    init_driver();
    std::shared_ptr<ClientPool> shared = with_context("Failed to connect to MongoDB", [&] {
        // c_str() hands the driver a NUL-terminated string, so without this check the URL would be
        // silently cut at the NUL.
        if (url.find('\0') != std::string::npos) {
            throw Error("the connection string contains a NUL byte");
        }
        bson_error_t error;
        mongoc_uri_t* uri = mongoc_uri_new_with_error(url.c_str(), &error);
        if (!uri) throw driver_error(error);
        mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
        // The pool keeps its own copy of the URI, so ours is released here, before the null check,
        // which covers the failure path as well.
        mongoc_uri_destroy(uri);
        if (!pool) throw driver_error(error);
        // This has to be set before the first client is popped. Version 2 gives server errors
        // their own error domain.
        mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
        return std::make_shared<ClientPool>(pool);
    });
    MongoCache cache(std::move(shared), settings);
    // Creating the pool does not connect, so an unreachable server first shows up here, under the
    // index error text rather than the connection one.
    cache.ensure_indexes();
    return cache;
}

// Holding the mutex through the server call makes concurrent callers wait and then return early on
// the flag. A repeat in another process is harmless, because createIndexes leaves identical
// existing indexes as they are.
void MongoCache::ensure_indexes() const {
    std::lock_guard lock(shared_->index_mutex);
    if (shared_->indexes_ready) return;
    with_context("Failed to create cache indexes", [&] {
        Bson command;
        // model and keys are reused for the three indexes, which works because each is closed
        // before it is begun again. Closing must go from the inside out: keys, model, then the
        // array.
        bson_t indexes, model, keys;
        append_utf8(command.get(), "createIndexes", kCollection);
        bson_append_array_begin(command.get(), "indexes", -1, &indexes);

        bson_append_document_begin(&indexes, "0", -1, &model);
        bson_append_document_begin(&model, "key", -1, &keys);
        bson_append_int32(&keys, "expires_at", -1, 1);
        bson_append_document_end(&model, &keys);
        append_utf8(&model, "name", "expires_at_1");
        // With zero seconds a document falls due at the very instant in its expires_at field, so
        // each entry carries its own lifetime.
        bson_append_int32(&model, "expireAfterSeconds", -1, 0);
        bson_append_document_end(&indexes, &model);

        bson_append_document_begin(&indexes, "1", -1, &model);
        bson_append_document_begin(&model, "key", -1, &keys);
        bson_append_int32(&keys, "key", -1, 1);
        bson_append_document_end(&model, &keys);
        append_utf8(&model, "name", "key_1");
        // Uniqueness keeps two simultaneous upserts of a new key from both inserting a document.
        bson_append_bool(&model, "unique", -1, true);
        bson_append_document_end(&indexes, &model);

        bson_append_document_begin(&indexes, "2", -1, &model);
        bson_append_document_begin(&model, "key", -1, &keys);
        // Serves the filter of invalidate_category, which would otherwise scan the whole
        // collection.
        bson_append_int32(&keys, "category", -1, 1);
        bson_append_document_end(&model, &keys);
        append_utf8(&model, "name", "category_1");
        bson_append_document_end(&indexes, &model);

        bson_append_array_end(command.get(), &indexes);

        CacheCollection coll(shared_->pool);
        Bson reply;
        bson_error_t error;
        if (!mongoc_collection_write_command_with_opts(coll.get(), command.get(), nullptr,
                                                       reply.get(), &error)) {
            throw driver_error(error);
        }
    });
    // An exception from the block above skips this line, so the flag stays false and a later call
    // makes a new attempt.
    shared_->indexes_ready = true;
    spdlog::info("MongoDB cache indexes ensured");
}

bool MongoCache::is_enabled() const { return config::runtime_cache_enabled(); }

// Distinguishes a miss (nullopt) from a failed look-up (an exception). The switch is tested first,
// so a disabled cache does not even borrow a client.
std::optional<MongoCache::Entry> MongoCache::find_entry(const std::string& key) const {
    if (!is_enabled()) return std::nullopt;
    CacheCollection coll(shared_->pool);
    Bson filter, opts;
    append_utf8(filter.get(), "key", key);
    // At most one document can match the unique key; together with singleBatch the server answers
    // in one reply and leaves no cursor open.
    bson_append_int64(opts.get(), "limit", -1, 1);
    bson_append_bool(opts.get(), "singleBatch", -1, true);
    // Declared after coll, so the cursor is destroyed before its client returns to the pool.
    std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
        mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    // A false return means either no match or a failure; only mongoc_cursor_error tells them
    // apart.
    if (!mongoc_cursor_next(cursor.get(), &doc)) {
        bson_error_t error;
        if (mongoc_cursor_error(cursor.get(), &error)) throw driver_error(error);
        return std::nullopt;
    }
    // The document belongs to the cursor, so whatever the caller needs is copied into entry before
    // the cursor goes out of scope.
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, doc, "value")) return std::nullopt;
    Entry entry;
    try {
        entry.value = json_of(&iter);
    } catch (const std::exception& e) {
        // Reported as a miss rather than an error, so that get_or_fetch fetches again and
        // overwrites the unreadable value.
        log_undecodable(key, e.what());
        return std::nullopt;
    }
    // An entry whose _id is not an ObjectId is still a hit; it merely has no id, and record_hit
    // then skips it. The raw twelve bytes keep driver types out of the header.
    if (bson_iter_init_find(&iter, doc, "_id") && BSON_ITER_HOLDS_OID(&iter)) {
        std::array<std::uint8_t, 12> id{};
        std::memcpy(id.data(), bson_iter_oid(&iter)->bytes, id.size());
        entry.id = id;
    }
    return entry;
}

// Filters on _id, not on the key, so an entry deleted and inserted anew since the read does not
// receive this hit. Matching nothing is not an error. The server applies $inc itself, so
// simultaneous hits all count.
void MongoCache::record_hit(const Entry& entry) const noexcept {
    if (!entry.id) return;
    try {
        bson_oid_t oid;
        std::memcpy(oid.bytes, entry.id->data(), entry.id->size());
        Bson filter, update;
        bson_t inc, set;
        bson_append_oid(filter.get(), "_id", -1, &oid);
        bson_append_document_begin(update.get(), "$inc", -1, &inc);
        bson_append_int64(&inc, "hit_count", -1, 1);
        bson_append_document_end(update.get(), &inc);
        bson_append_document_begin(update.get(), "$set", -1, &set);
        bson_append_date_time(&set, "last_access", -1, now_millis());
        bson_append_document_end(update.get(), &set);

        CacheCollection coll(shared_->pool);
        bson_error_t error;
        if (!mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr,
                                          nullptr, &error)) {
            spdlog::warn("Failed to update cache hit count: {}", error.message);
        }
    } catch (const std::exception& e) {
        spdlog::warn("Failed to update cache hit count: {}", e.what());
    } catch (...) {
        spdlog::warn("Failed to update cache hit count: unknown error");
    }
}

// Writes the entry with a single upsert, so a reader sees either the old value or the new one
// together with its category and expiry.
void MongoCache::store(const std::string& key, const Json& value, std::uint64_t ttl,
                       const std::string& category) const {
    const std::int64_t now = now_millis();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Dividing the remaining range keeps the multiplication below from overflowing. With now at
    // 1700000000000 the largest ttl accepted is 9223370336854775; a ttl of 300 gives an expiry of
    // 1700000300000.
    if (ttl > static_cast<std::uint64_t>((kMax - now) / 1000)) {
        throw Error("a cache TTL of " + std::to_string(ttl) + " seconds is out of range");
    }
    const std::int64_t expires_at = now + static_cast<std::int64_t>(ttl) * 1000;

    Bson filter, update, opts;
    append_utf8(filter.get(), "key", key);

    bson_t set, on_insert;
    bson_append_document_begin(update.get(), "$set", -1, &set);
    append_json(&set, "value", value);
    append_utf8(&set, "category", category);
    bson_append_date_time(&set, "expires_at", -1, expires_at);
    bson_append_date_time(&set, "last_access", -1, now);
    check_appended(bson_append_document_end(update.get(), &set));
    // These fields apply only when the upsert inserts, which is how created_at and hit_count
    // survive a rewrite. MongoDB rejects an update that names one field under both operators, so
    // keep the two lists disjoint.
    bson_append_document_begin(update.get(), "$setOnInsert", -1, &on_insert);
    append_utf8(&on_insert, "key", key);
    bson_append_date_time(&on_insert, "created_at", -1, now);
    bson_append_int64(&on_insert, "hit_count", -1, 0);
    check_appended(bson_append_document_end(update.get(), &on_insert));
    bson_append_bool(opts.get(), "upsert", -1, true);

    CacheCollection coll(shared_->pool);
    bson_error_t error;
    if (!mongoc_collection_update_one(coll.get(), filter.get(), update.get(), opts.get(), nullptr,
                                      &error)) {
        throw driver_error(error).with_context("Failed to set cache entry");
    }
}

// Removes the matches with one delete command, expired entries not yet swept included, so the
// count can exceed the number of live ones.
std::uint64_t MongoCache::invalidate_category(const std::string& category) const {
    if (!is_enabled()) return 0;
    CacheCollection coll(shared_->pool);
    Bson filter, reply;
    append_utf8(filter.get(), "category", category);
    bson_error_t error;
    if (!mongoc_collection_delete_many(coll.get(), filter.get(), nullptr, reply.get(), &error)) {
        throw driver_error(error);
    }
    std::uint64_t count = 0;
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, reply.get(), "deletedCount")) {
        // The conversion accepts whichever integer width the reply uses; without the field the
        // count stays 0.
        count = static_cast<std::uint64_t>(bson_iter_as_int64(&iter));
    }
    spdlog::debug("Invalidated {} entries in category: {}", count, category);
    return count;
}

std::uint64_t MongoCache::invalidate_videos_list() const { return invalidate_category("videos"); }

// Failure is reported only by exception; false is never returned. The run-time switch is not
// consulted.
bool MongoCache::health_check() const {
    PooledClient client(shared_->pool);
    Bson command, reply;
    bson_append_int32(command.get(), "ping", -1, 1);
    bson_error_t error;
    if (!mongoc_client_command_simple(client.get(), kDatabase, command.get(), nullptr,
                                      reply.get(), &error)) {
        throw driver_error(error);
    }
    return true;
}

// This and the log helpers below swallow any exception from formatting or logging, so that a
// logging problem cannot turn a usable result into a failure.
void MongoCache::log_undecodable(const std::string& key, const char* reason) noexcept {
    try {
        spdlog::warn("Cached value for key {} no longer decodes, treating it as a miss: {}", key,
                     reason);
    } catch (...) {
    }
}

void MongoCache::log_hit(const std::string& key) noexcept {
    try {
        spdlog::debug("Cache hit for key: {}", key);
    } catch (...) {
    }
}

void MongoCache::log_miss(const std::string& key) noexcept {
    try {
        spdlog::debug("Cache miss for key: {}", key);
    } catch (...) {
    }
}

// Called by get_or_fetch after the value has been fetched, when the caller still gets its result
// and only the caching was lost.
void MongoCache::log_store_failure(const char* reason) noexcept {
    try {
        spdlog::warn("Failed to cache value: {}", reason);
    } catch (...) {
    }
}

}  // namespace quorvane::core::cache
