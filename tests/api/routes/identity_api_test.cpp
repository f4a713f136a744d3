// File and identity browsing against the local PostgreSQL, served by the in-process test server.
// test-labels: identity
#include "api/routes/identity_api.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/sql.hpp"
#include "support/api_routes_fixture.hpp"

namespace db = quorvane::core::db;
namespace ia = quorvane::api::routes::identity_api;
using nlohmann::ordered_json;
using quorvane::testing::ApiRoutesFixture;
using quorvane::testing::HttpReply;
using quorvane::testing::keys_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// These ids are spelled as the tests store them in file_uuid: 32 lowercase hexadecimal digits
// without dashes. A request may use upper case, but the replies are expected to come back in this
// spelling.
constexpr const char* kFileA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kFileB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kFileC = "cccccccccccccccccccccccccccccccc";

// ---- pure steps ----

TEST(Paging, DefaultsAndSaturatingArithmetic) {
    // Largest page number a query can carry. It drives the multiplication far past 64 bits, where
    // a plain product would wrap round.
    constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
    // An absent page or page_size differs from a zero one: absent takes the defaults 1 and 20,
    // zero is kept. The echoed pair is what the reply repeats, unsigned and unaltered, while limit
    // and offset are the signed values meant for the statement.
    struct Case {
        std::optional<std::uint64_t> page, page_size;
        std::uint64_t echoed_page, echoed_size;
        std::int32_t limit;
        std::int64_t offset;
    };
    // The offset is (page - 1) * page_size, so page 3 of size 7 skips 14 rows and page 0 of size
    // 20 gives -20. The limit keeps the low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, while
    // 2147483648 sets just the sign bit and becomes the smallest int32. For page 2^62 + 1 the
    // product with 2 is 2^63, one above the largest int64, so it saturates; page 2^62 gives 2^63 -
    // 2 and still fits.
    const Case kCases[] = {
        {std::nullopt, std::nullopt, 1, 20, 20, 0},
        {3, 7, 3, 7, 7, 14},
        {0, std::nullopt, 0, 20, 20, -20},  // refused by the database
        {0, 0, 0, 0, 0, 0},
        {1, 4294967297ULL, 1, 4294967297ULL, 1, 0},               // LIMIT modulo 2^32
        {1, 2147483648ULL, 1, 2147483648ULL, std::numeric_limits<std::int32_t>::min(), 0},
        // Past the largest offset a page is empty: the offset saturates, never wrapping round.
        {kMaxU64, 2, kMaxU64, 2, 2, std::numeric_limits<std::int64_t>::max()},
        {(1ULL << 62) + 1, 2, (1ULL << 62) + 1, 2, 2, std::numeric_limits<std::int64_t>::max()},
        {(1ULL << 62) + 1, 4, (1ULL << 62) + 1, 4, 4, std::numeric_limits<std::int64_t>::max()},  // 2^64 was page 1
        {(1ULL << 62), 2, (1ULL << 62), 2, 2, std::numeric_limits<std::int64_t>::max() - 1},       // the last exact one
    };
    for (const auto& c : kCases) {
        // 99 stands for an absent value in the failure message; no case in the table uses it as a
        // real page or size.
        SCOPED_TRACE(testing::Message() << c.page.value_or(99) << " x " << c.page_size.value_or(99));
        ia::FilesQuery q;
        q.page = c.page;
        q.page_size = c.page_size;
        // The conversion takes the parsed query and nothing else, so these extremes are checked
        // without a server or a table.
        const auto p = ia::paging(q);
        EXPECT_EQ(p.page, c.echoed_page);
        EXPECT_EQ(p.page_size, c.echoed_size);
        EXPECT_EQ(p.limit, c.limit);
        EXPECT_EQ(p.offset, c.offset);
    }
}

// Success returns the lowercase dashed form and leaves the fault empty; failure returns no value
// and writes the reason to the second argument. Route replies quote that reason after "Invalid
// UUID: ", so a change of wording here also changes what clients read.
TEST(CanonicalUuid, AcceptsTheFourFormsAndNamesTheFault) {
    const std::string canonical = "0123abcd-ef45-6789-abcd-ef0123456789";
    struct Case {
        std::string text;
        std::optional<std::string> uuid;
        std::string fault;
    };
    // Reported positions count from 1: the `g` that ends a 32-digit text is at 32. Length is
    // measured in bytes, which is why 34 ASCII characters and a two-byte one pass as 36 and fail
    // later, at 35, with the whole character quoted. Braces and the URN prefix admit just the
    // dashed form inside. The prefix is matched in lower case, so `URN:UUID:` is taken as part of
    // the text and 9 + 36 gives the 45 reported.
    const Case kCases[] = {
        {"0123abcdef456789abcdef0123456789", canonical, ""},
        {"0123ABCDEF456789ABCDEF0123456789", canonical, ""},
        {"0123abcd-ef45-6789-abcd-ef0123456789", canonical, ""},
        {"0123ABCD-EF45-6789-ABCD-EF0123456789", canonical, ""},
        {"{0123abcd-ef45-6789-abcd-ef0123456789}", canonical, ""},
        {"urn:uuid:0123abcd-ef45-6789-ABCD-ef0123456789", canonical, ""},
        {"", std::nullopt, "invalid length: expected 32 or 36 characters, found 0"},
        {"0123abcdef456789abcdef012345678", std::nullopt, "invalid length: expected 32 or 36 characters, found 31"},
        {"0123abcdef456789abcdef01234567890", std::nullopt, "invalid length: expected 32 or 36 characters, found 33"},
        {"0123abcdef456789abcdef012345678g", std::nullopt,
         "invalid character: expected a hexadecimal digit, found `g` at 32"},
        {"0123abcd-ef456-789-abcd-ef0123456789", std::nullopt, "invalid character: expected `-`, found `6` at 14"},
        {"0123abcd-ef45-6789-abcdef-0123456789", std::nullopt,
         "invalid character: expected `-`, found `e` at 24"},
        {"0123abcd-ef45-6789-abcd-ef012345678-", std::nullopt,
         "invalid character: expected a hexadecimal digit, found `-` at 36"},
        {"0123abcd-ef45-6789-abcd-ef01234567\xC3\xA9", std::nullopt,
         "invalid character: expected a hexadecimal digit, found `\xC3\xA9` at 35"},
        {"{0123abcdef456789abcdef0123456789}", std::nullopt,
         "invalid length: expected 36 characters in the hyphenated form, found 32"},
        {"{0123abcd-ef45-6789-abcd-ef0123456789", std::nullopt,
         "invalid braces: an opening `{` without a closing `}` at the end"},
        {"urn:uuid:0123abcdef456789abcdef0123456789", std::nullopt,
         "invalid length: expected 36 characters in the hyphenated form, found 32"},
        {"URN:UUID:0123abcd-ef45-6789-abcd-ef0123456789", std::nullopt,
         "invalid length: expected 32 or 36 characters, found 45"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Fresh for each case, so that an accepted text after a refused one is not compared with a
        // leftover message.
        std::string fault;
        // This call fills the fault that the next line compares, so the two checks have to stay in
        // this order.
        EXPECT_EQ(ia::canonical_uuid(c.text, fault), c.uuid);
        EXPECT_EQ(fault, c.fault);
    }
}

// The fraction is left out, or written with three or six digits: half a second is `.500`, not
// `.5`, and 1234 microseconds need `.001234`. The 1969 case lies 0.75 s before the epoch. Its
// count is negative, so the second has to be found by rounding down; cutting toward zero would
// land on 1970 with a negative fraction.
TEST(Rfc3339, UtcWithZAndTheShortestExactFraction) {
    using namespace std::chrono;
    // A whole second, so the fraction in a case comes from the amount added to it alone.
    const db::UtcTimestamp base = sys_days{2024y / May / 1} + 12h + 3min + 4s;
    struct Case {
        db::UtcTimestamp time;
        const char* text;
    };
    const Case kCases[] = {
        {base, "2024-05-01T12:03:04Z"},
        {base + 500ms, "2024-05-01T12:03:04.500Z"},
        {base + 1234us, "2024-05-01T12:03:04.001234Z"},
        {db::UtcTimestamp{sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms},
         "1969-12-31T23:59:59.250Z"},
    };
    for (const auto& c : kCases) EXPECT_EQ(ia::rfc3339_utc(c.time), c.text);
}

// ---- the routes on a test schema ----

class IdentityApi : public ApiRoutesFixture {
protected:

    // Path and name are derived from the uuid, which lets a test predict them. The status is
    // stored as given, so a text such as "weird" can be used to tell the routes that repeat it
    // from the one that interprets it. Without probe_json the column is NULL.
    void add_video(const std::string& uuid, const std::string& created_at, const std::string& status = "completed",
                   const std::optional<std::string>& probe_json = std::nullopt) const {
        // The text parameters are cast in the statement, so created_at may carry a UTC offset and
        // PostgreSQL converts it to the instant meant.
        run("INSERT INTO videos (file_uuid, file_path, file_name, duration, status, created_at, probe_json) "
            "VALUES ($1, $2, $3, 1.0, $4, $5::timestamptz, $6::jsonb)",
            db::Params().add(uuid).add("/videos/" + uuid + ".mp4").add(uuid + ".mp4").add(status).add(created_at)
                .add(probe_json));
    }

    // A row is known by two keys: the integer id links faces and bindings to it in the tables, and
    // the uuid names it in the routes.
    struct Identity {
        std::int32_t id;
        std::string uuid;  // canonical
        // Drops the four dashes, turning 36 characters into the 32-digit form that the routes
        // accept as well.
        std::string undashed() const {
            std::string out;
            for (char c : uuid) if (c != '-') out += c;
            return out;
        }
    };
    // Fills the columns with fixed values that the detail test expects back to the letter. The
    // insert names no uuid, so the database supplies one and RETURNING brings it back as text.
    Identity add_identity(const std::string& name) const {
        // The cast from timestamptz to timestamp goes through the session's time zone, so the
        // column holds the session's local time for 12:00:00.5 UTC. The detail test expects that
        // same UTC instant in the reply.
        auto r = run("INSERT INTO identities (name, identity_type, source, status, metadata, reference_data, "
                     "face_embedding, tmdb_id, tmdb_profile, created_at) VALUES ($1, 'people', 'tmdb', 'pending', "
                     "'{\"k\": 1}', '{\"total_references\": 3}', '[0.5,0.25]', 42, '/p.jpg', "
                     "('2024-05-01 12:00:00.5+00'::timestamptz)::timestamp) RETURNING id, uuid::text AS uuid",
                     db::Params().add(name));
        return {db::row::int32(r[0], "id"), db::row::text(r[0], "uuid")};
    }

    // Needs no videos row for the file, which some tests use to place faces in a file that is not
    // registered. The face is given an identity_confidence of 0.75 together with an identity and
    // NULL without one, so a test can see whether both columns are cleared or kept together.
    void add_face(const std::string& file_uuid, std::int32_t frame, double confidence,
                  std::optional<std::int32_t> identity_id) const {
        run("INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, identity_id, "
            "identity_confidence) VALUES ($1, $2, $3, $4, $5, $6)",
            db::Params().add("f" + std::to_string(frame)).add(file_uuid).add(frame).add(confidence).add(identity_id)
                .add(identity_id ? std::optional<double>(0.75) : std::nullopt));
    }

    // A chunk lasts one second from its start. An absent text is stored as NULL, which the chunk
    // listing has to report rather than skip.
    void add_chunk(const std::string& file_uuid, const std::string& chunk_id, double start,
                   const std::optional<std::string>& text) const {
        run("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, text_content, content) "
            "VALUES ($1, $2, 'sentence', $3, $4, $5, '{\"rule\": 1}')",
            db::Params().add(file_uuid).add(chunk_id).add(start).add(start + 1.0).add(text));
    }

    // Sends no key: the reading routes are public, and a test that needs a key calls the server
    // directly.
    HttpReply get(const std::string& target) const { return server_->request("GET", target); }
    // Google Test's fatal assertions work in void functions alone, so a bad status is recorded
    // with EXPECT and a null value is returned. Leaving early keeps a plain-text error body out of
    // the JSON parser, whose exception would hide the real status.
    ordered_json get_json(const std::string& target) const {
        auto reply = get(target);
        EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
        if (reply.status != 200) return {};
        EXPECT_EQ(reply.header("content-type"), "application/json");
        return ordered_json::parse(reply.body);
    }

};

// Keeps the reply's order, so comparing the result checks the sorting as well as the membership.
std::vector<std::string> file_uuids(const ordered_json& reply) {
    std::vector<std::string> out;
    for (const auto& item : reply["data"]) out.push_back(item["file_uuid"]);
    return out;
}

// The rows go in as January, March, February, so neither the order of insertion nor its reverse
// gives the expected March, February, January.
TEST_F(IdentityApi, ListsFilesNewestFirstWithTheWholeTableCounted) {
    add_video(kFileA, "2024-01-01 00:00:00+00");
    add_video(kFileC, "2024-03-01 00:00:00+00", "weird");
    add_video(kFileB, "2024-02-01 00:00:00+00", "processing");

    auto all = get_json("/api/v1/files");
    // ordered_json keeps the keys as they were parsed, so this fixes their order in the reply too.
    EXPECT_EQ(keys_of(all), (std::vector<std::string>{"success", "total", "page", "page_size", "data"}));
    EXPECT_EQ(all["success"], true);
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(all["page"], 1);
    EXPECT_EQ(all["page_size"], 20);
    EXPECT_EQ(file_uuids(all), (std::vector<std::string>{kFileC, kFileB, kFileA}));
    ASSERT_EQ(all["data"].size(), 3u);
    // Comparing the dumped text rules out extra fields and a changed order. The list repeats the
    // stored status "weird", while the lookup of a single file reports the same text as pending.
    EXPECT_EQ(all["data"][0].dump(),
              ordered_json({{"file_uuid", kFileC}, {"file_name", std::string(kFileC) + ".mp4"},
                            {"file_path", "/videos/" + std::string(kFileC) + ".mp4"}, {"status", "weird"}})
                  .dump());

    // With one item on the page the total is still 3: it counts the table, not the page.
    auto one = get_json("/api/v1/files?page_size=1");
    EXPECT_EQ(one["total"], 3);
    EXPECT_EQ(one["page_size"], 1);
    EXPECT_EQ(file_uuids(one), (std::vector<std::string>{kFileC}));

    // Page 2 of size 2 skips (2 - 1) * 2 = 2 rows and leaves the oldest. The unknown parameter
    // `other` is ignored rather than refused.
    auto second = get_json("/api/v1/files?page=2&page_size=2&other=x");
    EXPECT_EQ(second["total"], 3);
    EXPECT_EQ(second["page"], 2);
    EXPECT_EQ(file_uuids(second), (std::vector<std::string>{kFileA}));
}

TEST_F(IdentityApi, ListPagingEdges) {
    add_video(kFileA, "2024-01-01 00:00:00+00");
    add_video(kFileB, "2024-02-01 00:00:00+00");
    // The items count is compared for status 200 and the message for the others; the field that
    // does not apply is left at 0 or empty.
    struct Case {
        std::string query;
        unsigned status;
        std::size_t items;    // on 200
        std::string message;  // part of the body otherwise
    };
    // A zero size is valid and yields no rows, and with it page 0 passes too, since the offset is
    // -1 * 0. Page 0 with the default size gives -20, which PostgreSQL refuses when the statement
    // runs, hence 500. A page of -1 does not fit the unsigned field and a repeated field is
    // ambiguous, so these stop at the query string with 400.
    const Case kCases[] = {
        {"page_size=0", 200, 0, ""},
        {"page=0&page_size=0", 200, 0, ""},
        {"page=0", 500, 0, "OFFSET must not be negative"},
        {"page_size=4294967297", 200, 1, ""},  // LIMIT 1
        {"page_size=2147483648", 500, 0, "LIMIT must not be negative"},
        {"page=-1", 400, 0, "Failed to deserialize query string: invalid value for field `page`"},
        {"page=1&page=2", 400, 0, "Failed to deserialize query string: duplicate field `page`"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto reply = get("/api/v1/files?" + c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200) {
            auto body = ordered_json::parse(reply.body);
            // Both rows are counted even where the page holds none or one of them.
            EXPECT_EQ(body["total"], 2);
            EXPECT_EQ(body["data"].size(), c.items);
        } else {
            // An error carries its reason as plain text here, whether the query string or the
            // database refused the request.
            EXPECT_THAT(reply.body, HasSubstr(c.message));
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

// A uuid in the query turns the listing into a lookup: page 0 would fail in the listing with a
// negative offset, yet here it has no effect.
TEST_F(IdentityApi, OneFileFormIgnoresThePaging) {
    add_video(kFileA, "2024-01-01 00:00:00+00", "weird");
    add_video(kFileB, "2024-02-01 00:00:00+00");
    struct Case {
        std::string query;
        std::vector<std::string> files;
        std::string status;
    };
    // Upper case finds the row stored in lower case. An id without a row and a text that is no
    // UUID both give an empty list with 200, neither 404 nor 400.
    const Case kCases[] = {
        // The record's status: an unknown stored text reads as pending.
        {"uuid=" + std::string(kFileA), {kFileA}, "pending"},
        {"uuid=" + std::string(kFileA) + "&page=0&page_size=0", {kFileA}, "pending"},
        {"uuid=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB&page=7", {kFileB}, "completed"},
        {"uuid=" + std::string(kFileC), {}, ""},
        {"uuid=not-a-uuid", {}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto body = get_json("/api/v1/files?" + c.query);
        // The table holds two rows, but in this form the total is the number of files found, 0 or
        // 1.
        EXPECT_EQ(body["total"], c.files.size());
        EXPECT_EQ(file_uuids(body), c.files);
        // An empty result has no first item to index, so the status is compared just where a file
        // is expected.
        if (!c.files.empty()) {
            EXPECT_EQ(body["data"][0]["status"], c.status);
        }
    }
    // Although paging is ignored, the reply still repeats the numbers it was given.
    auto echoed = get_json("/api/v1/files?uuid=" + std::string(kFileA) + "&page=0&page_size=0");
    EXPECT_EQ(echoed["page"], 0);
    EXPECT_EQ(echoed["page_size"], 0);
}

TEST_F(IdentityApi, FileDetail) {
    // 14:00:00.5 at offset +02 is 12:00:00.5 UTC, so the reply must show the converted hour and a
    // three-digit fraction.
    add_video(kFileA, "2024-05-01 14:00:00.5+02", "completed", R"({"format": {"duration": "1.0"}})");
    add_video(kFileB, "2024-05-01 12:00:00+00");

    auto reply = get("/api/v1/file/" + std::string(kFileA));
    EXPECT_EQ(reply.status, 200u);
    // The body is compared as raw text, which fixes the field order and shows that the probe JSON
    // is nested as an object under `metadata`, not quoted as a string.
    EXPECT_EQ(reply.body, std::string(R"({"success":true,"file_uuid":")") + kFileA + R"(","file_name":")" + kFileA +
                              R"(.mp4","file_path":"/videos/)" + kFileA +
                              R"(.mp4","metadata":{"format":{"duration":"1.0"}},"created_at":"2024-05-01T12:00:00.500Z"})");

    // A file without probe data reports null metadata, and a whole second is written without a
    // fraction.
    auto upper = get_json("/api/v1/file/BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
    EXPECT_EQ(upper["file_uuid"], kFileB);
    EXPECT_TRUE(upper["metadata"].is_null());
    EXPECT_EQ(upper["created_at"], "2024-05-01T12:00:00Z");

    struct Missing {
        std::string path;
        std::string body;
    };
    // Text that is no UUID is repeated as sent, while a valid one is put in the stored lowercase
    // spelling before it is looked up and quoted. Both answer 404; this route has no 400 for a
    // malformed id.
    const Missing kMissing[] = {
        {"nope", "File not found: nope"},
        {"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", std::string("File not found: ") + kFileC},
    };
    for (const auto& m : kMissing) {
        auto missing = get("/api/v1/file/" + m.path);
        EXPECT_EQ(missing.status, 404u);
        EXPECT_EQ(missing.body, m.body);
    }
}

// The expected means are (0.9 + 0.7) / 2 = 0.8 for x and 0.95 for y. So y comes first although x
// was created earlier and has more faces.
TEST_F(IdentityApi, FileIdentitiesCountedAndAveragedHighestMeanFirst) {
    add_video(kFileA, "2024-01-01 00:00:00+00");
    const auto x = add_identity("x");
    const auto y = add_identity("y");
    add_face(kFileA, 1, 0.9, x.id);
    add_face(kFileA, 2, 0.7, x.id);
    add_face(kFileA, 3, 0.95, y.id);
    add_face(kFileA, 4, 0.99, std::nullopt);  // unassigned
    // Counting this face would give x three faces and a mean of about 0.57 instead of 0.8.
    add_face(kFileB, 5, 0.1, x.id);           // another file

    // The uuid in the query names another file and must not replace the one in the path.
    auto body = get_json("/api/v1/file/" + std::string(kFileA) + "/identities?uuid=" + kFileB);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"success", "file_uuid", "total", "page", "page_size", "data"}));
    EXPECT_EQ(body["file_uuid"], kFileA);
    EXPECT_EQ(body["total"], 2);
    ASSERT_EQ(body["data"].size(), 2u);
    const auto& first = body["data"][0];
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"identity_id", "name", "metadata", "face_count", "speaker_count",
                                                        "first_appearance", "last_appearance", "confidence"}));
    EXPECT_EQ(first["identity_id"], y.id);
    EXPECT_EQ(first["name"], "y");
    EXPECT_EQ(first["metadata"], ordered_json({{"k", 1}}));
    EXPECT_EQ(first["face_count"], 1);
    // The small tolerance absorbs rounding in storing and averaging the confidences.
    EXPECT_NEAR(first["confidence"].get<double>(), 0.95, 1e-6);
    const auto& second = body["data"][1];
    EXPECT_EQ(second["identity_id"], x.id);
    EXPECT_EQ(second["face_count"], 2);
    EXPECT_NEAR(second["confidence"].get<double>(), 0.8, 1e-6);
    // The fields for speakers and appearances are present in each item but hold just 0 and null,
    // even though the faces have frame numbers.
    for (const auto& item : body["data"]) {
        EXPECT_EQ(item["speaker_count"], 0);
        EXPECT_TRUE(item["first_appearance"].is_null());
        EXPECT_TRUE(item["last_appearance"].is_null());
    }

    // Two identities match, yet the total is 1: this route reports the number of items on the
    // page, unlike the file list, which counts the whole table.
    auto page = get_json("/api/v1/file/" + std::string(kFileA) + "/identities?page=2&page_size=1");
    EXPECT_EQ(page["total"], 1);
    ASSERT_EQ(page["data"].size(), 1u);
    EXPECT_EQ(page["data"][0]["identity_id"], x.id);
    // Page 0 gives a negative offset here as well, which the database refuses.
    EXPECT_EQ(get("/api/v1/file/" + std::string(kFileA) + "/identities?page=0").status, 500u);
}

// The detail, files and chunks routes are put through the same spellings, so they have to agree on
// what they accept and on the canonical uuid they answer with.
TEST_F(IdentityApi, IdentityUuidForms) {
    add_video(kFileA, "2024-01-01 00:00:00+00");
    const auto x = add_identity("x");
    add_face(kFileA, 1, 0.9, x.id);
    std::string upper = x.uuid;
    // toupper is defined for values of unsigned char and EOF, hence the cast before the call.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string undashed = x.undashed();

    // Braces are percent-encoded to be valid in a path, once with upper and once with lower
    // hexadecimal digits, so the path must be decoded before the UUID is read.
    const std::string accepted[] = {x.uuid, upper, "%7B" + x.uuid + "%7D", "%7b" + upper + "%7d", "urn:uuid:" + x.uuid,
                                    undashed};
    for (const auto& form : accepted) {
        SCOPED_TRACE(form);
        EXPECT_EQ(get_json("/api/v1/identity/" + form)["uuid"], x.uuid);
        auto files = get_json("/api/v1/identity/" + form + "/files");
        EXPECT_EQ(files["identity_uuid"], x.uuid);
        EXPECT_EQ(file_uuids(files), (std::vector<std::string>{kFileA}));
        EXPECT_EQ(get_json("/api/v1/identity/" + form + "/chunks")["identity_uuid"], x.uuid);
    }

    // Exchanging the first dash with the digit after it keeps the length at 36, so the text passes
    // the length check and has to be refused for the dash's position.
    std::string misplaced = x.uuid;
    std::swap(misplaced[8], misplaced[9]);
    // These are a text one digit short, one with a letter outside the hexadecimal range, a moved
    // dash, a plain word, and a URN around the undashed form, which is valid only without the
    // prefix.
    const std::string refused[] = {undashed.substr(1), "g" + undashed.substr(1), misplaced, "not-a-uuid",
                                   "urn:uuid:" + undashed};
    for (const auto& form : refused) {
        for (const std::string suffix : {"", "/files", "/chunks"}) {
            SCOPED_TRACE(form + suffix);
            auto reply = get("/api/v1/identity/" + form + suffix);
            EXPECT_EQ(reply.status, 400u);
            EXPECT_THAT(reply.body, StartsWith("Invalid UUID: "));
        }
    }
    EXPECT_EQ(get("/api/v1/identity/" + undashed.substr(1)).body,
              "Invalid UUID: invalid length: expected 32 or 36 characters, found 31");
    // The query is read before the path: a bad query string wins over a bad UUID.
    EXPECT_THAT(get("/api/v1/identity/not-a-uuid/files?page=x").body, StartsWith("Failed to deserialize query string"));
}

// The identity was stored with a face embedding, and comparing the complete body shows that it is
// not in the reply.
TEST_F(IdentityApi, IdentityDetailLeavesOutEmbeddingsWithUpdatedAtNull) {
    const auto x = add_identity("x");
    auto reply = get("/api/v1/identity/" + x.uuid);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"success":true,"uuid":")" + x.uuid +
                              R"(","name":"x","identity_type":"people","source":"tmdb","status":"pending",)"
                              R"("metadata":{"k":1},"reference_data":{"total_references":3},"tmdb_id":42,)"
                              R"("tmdb_profile":"/p.jpg","created_at":"2024-05-01T12:00:00.500Z","updated_at":null})");

    // created_at is set to NULL explicitly because a column left out of the insert would take its
    // default, if it has one. The other columns checked below are simply left out.
    run("INSERT INTO identities (name, created_at) VALUES ('bare', NULL)");
    auto bare_uuid = db::row::text(run("SELECT uuid::text AS uuid FROM identities WHERE name = 'bare'")[0], "uuid");
    auto bare_reply = get_json("/api/v1/identity/" + bare_uuid);
    for (const char* key : {"identity_type", "source", "status", "tmdb_id", "tmdb_profile", "created_at", "updated_at"}) {
        EXPECT_TRUE(bare_reply[key].is_null()) << key;
    }

    // Well formed but not in the table, so the answer is 404 rather than 400, and the message
    // quotes the lowercase form instead of the text sent.
    const std::string unknown = "0123ABCD-EF45-6789-ABCD-EF0123456789";
    auto missing = get("/api/v1/identity/" + unknown);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "Identity not found: 0123abcd-ef45-6789-abcd-ef0123456789");
}

// File A's latest frame for x is 20 and file B's is 15, so A leads. Sorting by mean confidence
// (0.6 against 0.9) or by creation date would put B first.
TEST_F(IdentityApi, IdentityFilesLatestFrameFirst) {
    add_video(kFileA, "2024-01-01 00:00:00+00", "weird");
    add_video(kFileB, "2024-02-01 00:00:00+00");
    const auto x = add_identity("x");
    const auto y = add_identity("y");
    add_face(kFileA, 10, 0.5, x.id);
    add_face(kFileA, 20, 0.7, x.id);
    add_face(kFileB, 15, 0.9, x.id);
    add_face(kFileC, 99, 0.9, x.id);  // no videos row: not listed
    // Another identity's face: if frame 900 were counted for x, file B would move to the front.
    add_face(kFileB, 900, 0.9, y.id);

    auto body = get_json("/api/v1/identity/" + x.uuid + "/files");
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"success", "identity_uuid", "total", "page", "page_size", "data"}));
    EXPECT_EQ(body["total"], 2);
    EXPECT_EQ(file_uuids(body), (std::vector<std::string>{kFileA, kFileB}));
    ASSERT_EQ(body["data"].size(), 2u);
    const auto& a = body["data"][0];
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"file_uuid", "file_name", "file_path", "status", "face_count",
                                                    "speaker_count", "first_appearance", "last_appearance",
                                                    "confidence"}));
    EXPECT_EQ(a["status"], "weird");
    EXPECT_EQ(a["face_count"], 2);
    EXPECT_EQ(a["speaker_count"], 0);
    EXPECT_TRUE(a["first_appearance"].is_null());
    EXPECT_TRUE(a["last_appearance"].is_null());
    // The mean of 0.5 and 0.7, the two faces of x in this file.
    EXPECT_NEAR(a["confidence"].get<double>(), 0.6, 1e-6);

    // An unknown identity is an empty list with 200 here, where the detail route answers 404.
    auto unknown = get_json("/api/v1/identity/0123abcd-ef45-6789-abcd-ef0123456789/files");
    EXPECT_EQ(unknown["total"], 0);
    EXPECT_TRUE(unknown["data"].empty());
}

// The link from identity to chunk is the file alone: chunks are listed whether or not a face falls
// within their time. No videos rows are inserted, so the listing must not depend on them.
TEST_F(IdentityApi, IdentityChunksListEveryChunkOfItsFilesByStartTime) {
    const auto x = add_identity("x");
    add_face(kFileA, 10, 0.5, x.id);
    // A second face in the same file must not list its chunks twice: the total below stays 3, not
    // 6.
    add_face(kFileA, 11, 0.5, x.id);
    add_chunk(kFileA, "late", 5.0, "seen");
    add_chunk(kFileA, "early", 1.0, std::nullopt);
    add_chunk(kFileA, "middle", 3.0, "not seen here");
    // File B has no face of x, so this chunk must be missing, although its start of 0.5 would put
    // it first.
    add_chunk(kFileB, "other", 0.5, "another file");

    auto body = get_json("/api/v1/identity/" + x.undashed() + "/chunks");
    EXPECT_EQ(body["identity_uuid"], x.uuid);
    EXPECT_EQ(body["total"], 3);
    std::vector<std::string> ids;
    for (const auto& item : body["data"]) ids.push_back(item["chunk_id"]);
    // The chunks were inserted as late, early, middle; this is the order of their start times 1, 3
    // and 5.
    EXPECT_EQ(ids, (std::vector<std::string>{"early", "middle", "late"}));
    ASSERT_EQ(body["data"].size(), 3u);
    const auto& early = body["data"][0];
    EXPECT_EQ(keys_of(early), (std::vector<std::string>{"id", "file_uuid", "chunk_id", "chunk_type", "start_time",
                                                        "end_time", "text_content"}));
    EXPECT_EQ(early["id"], db::row::int32(run("SELECT id FROM chunk WHERE chunk_id = 'early'")[0], "id"));
    EXPECT_EQ(early["file_uuid"], kFileA);
    EXPECT_EQ(early["chunk_type"], "sentence");
    EXPECT_EQ(early["start_time"], 1.0);
    EXPECT_EQ(early["end_time"], 2.0);
    EXPECT_TRUE(early["text_content"].is_null());

    // Page 2 of size 2 skips "early" and "middle". The total is again the number of items on the
    // page, 1 of the 3.
    auto page = get_json("/api/v1/identity/" + x.uuid + "/chunks?page=2&page_size=2");
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["page"], 2);
    ASSERT_EQ(page["data"].size(), 1u);
    EXPECT_EQ(page["data"][0]["chunk_id"], "late");
}

TEST_F(IdentityApi, DeleteNeedsAKey) {
    const auto x = add_identity("x");
    add_face(kFileA, 1, 0.9, x.id);
    const std::string path = "/api/v1/identity/" + x.uuid;
    // Without a key (or with a wrong one) the layer answers and nothing changes.
    EXPECT_EQ(server_->request("DELETE", path).status, 401u);
    EXPECT_EQ(server_->request("DELETE", path, {{"X-API-Key", "wrong"}}).status, 401u);
    // scalar hands the result back as text, so the count is compared with a string. The face still
    // bound to x shows that the refused requests changed nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_detections WHERE identity_id = " + std::to_string(x.id)), "1");
    // GET on the same path stays public.
    EXPECT_EQ(get(path).status, 200u);
}

// The dashed form every answer carries deletes the identity, as every other form of its UUID
// does; with it go its faces' identity and its trace bindings, and nothing of any other.
TEST_F(IdentityApi, DeleteTakesEveryFormOfTheUuid) {
    // One stored key serves the whole test.
    const std::vector<std::pair<std::string, std::string>> key = {{"X-API-Key", store_user_key()}};
    const auto y = add_identity("y");
    add_face(kFileA, 100, 0.9, y.id);
    // y's face shares trace 7 and the file with the faces of the identities deleted below, so a
    // deletion that went by trace instead of by identity would be noticed here.
    run("UPDATE face_detections SET trace_id = 7 WHERE identity_id = $1", db::Params().add(y.id));
    // The binding's value is the trace id as text, and it belongs to one file.
    const auto bind_trace_of = [&](std::int32_t identity) {
        run("INSERT INTO identity_bindings (identity_id, identity_type, identity_value, file_uuid) "
            "VALUES ($1, 'trace', '7', $2)",
            db::Params().add(identity).add(kFileA));
    };
    bind_trace_of(y.id);
    // The form is a plain function pointer, to which the lambdas below convert because they
    // capture nothing.
    struct Case {
        const char* name;
        std::string (*form)(const Identity&);
    };
    const Case kCases[] = {
        {"dashed, as answered", [](const Identity& i) { return i.uuid; }},
        {"undashed", [](const Identity& i) { return i.undashed(); }},
        {"upper case",
         [](const Identity& i) {
             std::string out = i.uuid;
             for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return out;
         }},
        {"in braces", [](const Identity& i) { return "%7B" + i.uuid + "%7D"; }},
        {"a URN", [](const Identity& i) { return "urn:uuid:" + i.uuid; }},
    };
    // Five cases with two faces each use frames 1 to 10, clear of y's face at frame 100. A case
    // can thus find its own faces again after their identity has been cleared.
    std::int32_t frame = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto x = add_identity("x");
        add_face(kFileA, ++frame, 0.9, x.id);
        add_face(kFileA, ++frame, 0.9, x.id);
        run("UPDATE face_detections SET trace_id = 7 WHERE identity_id = $1", db::Params().add(x.id));
        bind_trace_of(x.id);
        // A speaker binding without a file, there to show which kinds of binding the deletion
        // removes.
        run("INSERT INTO identity_bindings (identity_id, identity_type, identity_value) VALUES ($1, 'speaker', "
            "'SPEAKER_00')",
            db::Params().add(x.id));

        const std::string path = "/api/v1/identity/" + c.form(x);
        // The deletion goes through the spelling under test, but the check after it uses the
        // canonical uuid, so both must name the same row.
        auto deleted = server_->request("DELETE", path, key);
        EXPECT_EQ(deleted.status, 204u);
        EXPECT_EQ(deleted.body, "");
        auto gone = get("/api/v1/identity/" + x.uuid);
        EXPECT_EQ(gone.status, 404u);
        EXPECT_EQ(gone.body, "Identity not found: " + x.uuid);
        // The faces can no longer be found by identity, so they are picked by frame: the rows must
        // survive with both the identity and its confidence set to NULL.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_detections WHERE frame_number IN (" + std::to_string(frame - 1) +
                         ", " + std::to_string(frame) + ") AND identity_id IS NULL AND identity_confidence IS NULL"),
                  "2");
        // string_agg joins the types of the rows left, so the single word "speaker" proves that
        // exactly one binding remains and that it is not the trace.
        EXPECT_EQ(scalar("SELECT string_agg(identity_type, ',') FROM identity_bindings WHERE identity_id = " +
                         std::to_string(x.id)),
                  "speaker")
            << "its trace bindings go, its speaker binding stays";
        // Repeating the request finds no row and answers 404, which also shows that the spelling
        // still parses; a malformed one would give 400.
        EXPECT_EQ(server_->request("DELETE", path, key).status, 404u);
    }
    // The other identity of the same trace keeps its face and its binding.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_detections WHERE identity_id = " + std::to_string(y.id) +
                     " AND identity_confidence IS NOT NULL"),
              "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM identity_bindings WHERE identity_type = 'trace' AND identity_id = " +
                     std::to_string(y.id)),
              "1");

    // The second text is a dashed UUID without its first digit, 35 characters long. Unlike the
    // reading routes, DELETE reports a malformed UUID with an empty body.
    for (const std::string& other : {std::string("not-a-uuid"), y.uuid.substr(1)}) {
        SCOPED_TRACE(other);
        auto refused = server_->request("DELETE", "/api/v1/identity/" + other, key);
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(refused.body, "");
    }
    auto unknown = server_->request("DELETE", "/api/v1/identity/0123abcd-ef45-6789-abcd-ef0123456789", key);
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "");
    EXPECT_EQ(get("/api/v1/identity/" + y.uuid).status, 200u);
}

// Unbinding the faces and deleting the identity have to succeed or fail as one. If the unbinding
// were committed on its own, the count below would be 0 instead of 2.
TEST_F(IdentityApi, FailedDeletionLeavesTheFacesBound) {
    const auto x = add_identity("x");
    add_face(kFileA, 1, 0.9, x.id);
    add_face(kFileA, 2, 0.8, x.id);
    sql("CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'deletion refused'; END $$");
    // A BEFORE DELETE trigger that raises makes PostgreSQL abort the statement, a failure that
    // comes from inside the database and not from the request.
    sql("CREATE TRIGGER refuse_identity_delete BEFORE DELETE ON identities "
        "FOR EACH ROW EXECUTE FUNCTION refuse_delete()");

    auto reply = server_->request("DELETE", "/api/v1/identity/" + x.undashed(), {{"X-API-Key", store_user_key()}});
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");
    // 0.75 is exact in binary floating point, so comparing with equality is sound, and it proves
    // the confidence was kept along with the identity.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_detections WHERE identity_id = " + std::to_string(x.id) +
                     " AND identity_confidence = 0.75"),
              "2");
    EXPECT_EQ(get("/api/v1/identity/" + x.uuid).status, 200u);
}

}  // namespace
