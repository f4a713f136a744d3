/*
 * Answers the HTTP routes for video files, person identities, compute resources and the two
 * identity searches by turning each request into store calls or SQL and its rows into JSON. A
 * handler first reads and normalizes its input (UUID folding, paging, LIKE pattern, limit), then
 * queries the store of the request's state, then builds an ordered reply. Most handlers run store
 * work inside run_or_answer_500 and raise their 404 outside it, so that a missing row is not taken
 * for a store failure. The deletion and the searches catch failures themselves and answer a bare
 * 500. Nothing here keeps state between requests, so handlers share only the store.
 */
#include "api/routes/identity_api.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/answer_500.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/table_name.hpp"
#include "core/db/trace_bindings.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::api::routes::identity_api {

using server::run_or_answer_500;

namespace {

using nlohmann::ordered_json;

// {} the videos table.
constexpr const char* kListFiles =
    "SELECT file_uuid, file_path, file_name, status, probe_json, created_at FROM {} "
    "ORDER BY created_at DESC LIMIT $1 OFFSET $2";
// The alias matters: list_files reads the number from the column named count.
constexpr const char* kCountFiles = "SELECT COUNT(*) AS count FROM {}";
// No row means an unknown file, which get_file_detail turns into a 404. The selected names must
// match those the handler reads, since columns are fetched by name.
constexpr const char* kFileDetail =
    "SELECT file_uuid, file_path, file_name, status, probe_json, created_at FROM {} "
    "WHERE file_uuid = $1 LIMIT 1";

// The identity's row id by its canonical UUID ({} the identities table).
constexpr const char* kIdentityIdByUuid = "SELECT id FROM {} WHERE uuid = $1::uuid LIMIT 1";
// {} the face_detections table.
constexpr const char* kUnbindFaces =
    "UPDATE {} SET identity_id = NULL, identity_confidence = NULL WHERE identity_id = $1";
// {} the identities table.
constexpr const char* kDeleteIdentity = "DELETE FROM {} WHERE id = $1";

// {} chunk, face_detections, identities. $1 the video, $2 the pattern, $3 the limit.
constexpr const char* kSearchIdentityText =
    "SELECT c.file_uuid, c.chunk_id, c.start_time, c.end_time, c.text_content, "
    "fd.identity_id, i.name AS identity_name, i.source AS identity_source, "
    "fd.trace_id "
    "FROM {} c "
    "LEFT JOIN {} fd ON fd.file_uuid = c.file_uuid "
    "AND fd.frame_number BETWEEN c.start_frame AND c.end_frame "
    "AND fd.identity_id IS NOT NULL "
    "LEFT JOIN {} i ON i.id = fd.identity_id "
    "WHERE c.file_uuid = $1 AND LOWER(c.text_content) LIKE LOWER($2) "
    "ORDER BY c.start_time, c.id, fd.id "
    "LIMIT $3";

// {} identities, identity_bindings, face_detections, chunk. $1 the pattern, $2 the video or
// NULL, $3 the limit. Trace ids count within one video: a binding names the video of its trace.
constexpr const char* kSearchIdentitiesByText =
    "SELECT i.id, i.name, i.source, i.tmdb_id, "
    "fd.file_uuid, fd.trace_id, "
    "c.chunk_id, c.start_time, c.text_content "
    "FROM {} i "
    "JOIN {} ib ON ib.identity_id = i.id AND ib.identity_type = 'trace' "
    "JOIN {} fd ON fd.file_uuid = ib.file_uuid AND fd.trace_id = ib.identity_value::int "
    "JOIN {} c ON c.file_uuid = fd.file_uuid "
    "AND c.start_time <= fd.frame_number / COALESCE(c.fps, 25.0) "
    "AND c.end_time >= fd.frame_number / COALESCE(c.fps, 25.0) "
    "WHERE i.name ILIKE $1 AND ($2::text IS NULL OR fd.file_uuid = $2) "
    "ORDER BY i.name, c.start_time, i.id, c.id, fd.id "
    "LIMIT $3";

// The answer text of a failure of the store or of reading its rows: the error's own text, as a
// client may see it (server::client_error_text); the log keeps it whole.
std::string store_failure_text(const std::exception& e) {
    return server::logged_client_error_text("[identity_api] store failure", e);
}

// The pointer is dereferenced without a test, so the application state must hold a store before
// any of these handlers runs.
const core::db::PostgresDb& store(const http::RequestContext& ctx) { return *ctx.state().db; }

// The path's file UUID; a video UUID is folded to the lower case its rows are stored in, any
// other text is used as it stands.
std::string file_uuid_param(const http::RequestContext& ctx) {
    return core::storage::fold_video_uuid(http::path_param<std::string>(ctx, "file_uuid"));
}

// The path's identity UUID in its canonical form; 400 "Invalid UUID: {fault}" otherwise.
std::string identity_uuid_param(const http::RequestContext& ctx) {
    std::string fault;
    auto uuid = canonical_uuid(http::path_param<std::string>(ctx, "identity_uuid"), fault);
    if (!uuid) throw http::BadRequest("Invalid UUID: " + fault);
    return *uuid;
}

// Both branches are wrapped in ordered_json because the conditional operator needs one common
// type. An absent value becomes JSON null, which keeps its key in the reply instead of dropping
// it.
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json time_or_null(const std::optional<core::db::UtcTimestamp>& time) {
    return time ? ordered_json(rfc3339_utc(*time)) : ordered_json(nullptr);
}

// Converts between two JSON types: nlohmann::json holds object keys sorted, so a stored document
// is answered with its keys in alphabetical order, while the reply around it keeps insertion
// order.
ordered_json json_or_null(const std::optional<nlohmann::json>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The head of the paged replies: success, the echoed key, total, page and page_size.
ordered_json paged_reply(const char* key, const std::string& value, std::size_t total, const Paging& p,
                         ordered_json data) {
    // ordered_json keeps insertion order, so the sequence of these assignments is the key order
    // clients receive. Callers pass the number of rows on the page as total: a third page of 20
    // that returns 7 rows answers total 7, not 47.
    ordered_json out;
    out["success"] = true;
    out[key] = value;
    out["total"] = static_cast<std::int64_t>(total);
    out["page"] = p.page;
    out["page_size"] = p.page_size;
    out["data"] = std::move(data);
    return out;
}

// The appearance members an identity's row and a file's row both answer, in that order.
template <typename Row>
void add_appearances(ordered_json& item, const Row& row) {
    // Works for any row type that has these five optional fields. It appends to the item, so the
    // caller must set its own leading members first to keep the reply's key order.
    item["face_count"] = or_null(row.face_count);
    item["speaker_count"] = or_null(row.speaker_count);
    item["first_appearance"] = or_null(row.first_appearance);
    item["last_appearance"] = or_null(row.last_appearance);
    item["confidence"] = or_null(row.confidence);
}

// The strings are taken by value and moved into the item, so a caller that hands over temporaries,
// as list_files does with its decoded columns, pays for no second copy.
ordered_json file_item(std::string file_uuid, std::string file_name, std::string file_path, std::string status) {
    ordered_json item;
    item["file_uuid"] = std::move(file_uuid);
    item["file_name"] = std::move(file_name);
    item["file_path"] = std::move(file_path);
    item["status"] = std::move(status);
    return item;
}


// The expected text is inserted as given, so a caller adds backticks for a literal character and
// leaves them out for a description. With "`-`", 'x' and 9 the result is: invalid character:
// expected `-`, found `x` at 9.
std::string character_fault(const char* expected, char found, std::size_t position) {
    return std::string("invalid character: expected ") + expected + ", found `" + std::string(1, found) +
           "` at " + std::to_string(position);
}

// The 32 digits of an 8-4-4-4-12 text that starts at character `base` of the whole text.
std::optional<std::string> hyphenated_digits(std::string_view body, std::size_t base, std::string& fault) {
    // The length is settled first, so the loop below can treat each index as a fixed place in the
    // 8-4-4-4-12 layout. The number reported counts this body only, without a prefix or braces.
    if (body.size() != 36) {
        fault = "invalid length: expected 36 characters in the hyphenated form, found " +
                std::to_string(body.size());
        return std::nullopt;
    }
    std::string digits;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Groups of 8, 4, 4 and 4 digits, each followed by a hyphen, put the hyphens at indices 8,
        // 13, 18 and 23.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place) {
            if (body[i] != '-') {
                // Positions count from 1 in the text the client sent, hence base plus one. After
                // "urn:uuid:" the base is 9, so a wrong character at body index 8 is reported at
                // 18.
                fault = character_fault("`-`", body[i], base + i + 1);
                return std::nullopt;
            }
        } else if (core::text::hex_value(body[i]) < 0) {
            fault = character_fault("a hexadecimal digit", body[i], base + i + 1);
            return std::nullopt;
        }
        // Only digits are collected, so a body that passes yields exactly 36 - 4 = 32 lower-case
        // characters, the length canonical_uuid relies on when it cuts the groups.
        if (!hyphen_place) digits += core::text::ascii_lower(body[i]);
    }
    return digits;
}

}  // namespace

// The names after the colons are the ones the handlers pass to path_param ("file_uuid",
// "identity_uuid"), so a rename has to be made in both places.
http::RouteSet identity_routes() {
    return {
        http::get("/api/v1/files", list_files),
        http::get("/api/v1/file/:file_uuid", get_file_detail),
        http::get("/api/v1/file/:file_uuid/identities", get_file_identities),
        http::get("/api/v1/identity/:identity_uuid", get_identity_detail),
        http::del("/api/v1/identity/:identity_uuid", delete_identity),
        http::get("/api/v1/identity/:identity_uuid/files", get_identity_files),
        http::get("/api/v1/identity/:identity_uuid/chunks", get_identity_chunks),
        http::post("/api/v1/resource/register", register_resource),
        http::post("/api/v1/resource/heartbeat", heartbeat_resource),
        http::get("/api/v1/resources", list_resources),
        http::get("/api/v1/search/identity_text", search_identity_text),
        http::get("/api/v1/identities/search", search_identities_by_text),
    };
}

// Absent values take the defaults, while given values are kept as they are, since the replies echo
// page and page_size. Page 3 with page_size 20 gives limit 20 and offset 40.
Paging paging(const FilesQuery& query) {
    Paging p;
    p.page = query.page.value_or(kDefaultPage);
    p.page_size = query.page_size.value_or(kDefaultPageSize);
    if (p.page == 0) {
        // Page 0 stays the negative offset the database refuses (modular conversion).
        p.offset = static_cast<std::int64_t>((p.page - 1) * p.page_size);
    } else {
        // Past the largest OFFSET every page is empty: the offset saturates there, so a huge
        // page can never wrap round to an early one.
        constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const std::uint64_t before = p.page - 1;
        // Dividing the limit instead of multiplying first tests for overflow without causing it.
        // With page_size 20 the quotient is 461168601842738790: that many pages before give offset
        // 9223372036854775800, and one more saturates. The test for zero comes first to avoid a
        // division by zero, and a page_size of 0 then gives offset 0.
        p.offset = p.page_size != 0 && before > kMaxOffset / p.page_size
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(before * p.page_size);
    }
    // The inner cast keeps the low 32 bits and the outer one reads them as signed, so a page_size
    // of 3000000000 becomes -1294967296.
    p.limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.page_size));
    return p;
}

// Rules out non-ASCII bytes, then picks the form by prefix, brace or length, reduces it to 32
// lower-case digits and puts the hyphens back. All accepted spellings of one UUID therefore give
// the same string. The fault is written only on failure, so callers read it only when the result
// is empty.
std::optional<std::string> canonical_uuid(std::string_view text, std::string& fault) {
    // Only ASCII can be part of a UUID; past this, one byte is one character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass the
        // ASCII test below. The cast prevents that.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) continue;
        // The lead byte tells how long the UTF-8 sequence is, so the fault can quote the whole
        // character: 0xC3 starts one of 2 bytes. A stray continuation byte counts as 1. Everything
        // before it was ASCII, so the byte index plus one is also the character position.
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        fault = "invalid character: expected a hexadecimal digit, found `" +
                core::json::valid_utf8(text.substr(i, length)) + "` at " + std::to_string(i + 1);
        return std::nullopt;
    }
    constexpr std::string_view kUrn = "urn:uuid:";
    std::optional<std::string> digits;
    // The prefix is matched in lower case only; "URN:UUID:" with 36 characters after it falls
    // through to the length fault with 45. For a text shorter than the prefix, substr just returns
    // what there is.
    if (text.substr(0, kUrn.size()) == kUrn) {
        digits = hyphenated_digits(text.substr(kUrn.size()), kUrn.size(), fault);
    } else if (!text.empty() && text.front() == '{') {
        if (text.size() < 2 || text.back() != '}') {
            fault = "invalid braces: an opening `{` without a closing `}` at the end";
            return std::nullopt;
        }
        // Only the hyphenated form is read inside braces: 32 plain digits there fail with a found
        // length of 32, and "{}" fails with 0. The base of 1 accounts for the opening brace in
        // reported positions.
        digits = hyphenated_digits(text.substr(1, text.size() - 2), 1, fault);
    } else if (text.size() == 32) {
        // Puts an empty string into the optional first, since the loop appends through it and
        // dereferencing an empty optional is undefined.
        digits.emplace();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (core::text::hex_value(text[i]) < 0) {
                fault = character_fault("a hexadecimal digit", text[i], i + 1);
                return std::nullopt;
            }
            *digits += core::text::ascii_lower(text[i]);
        }
    } else if (text.size() == 36) {
        digits = hyphenated_digits(text, 0, fault);
    } else {
        // An empty text ends here too, with a found length of 0, because each branch above needs
        // some characters.
        fault = "invalid length: expected 32 or 36 characters, found " + std::to_string(text.size());
        return std::nullopt;
    }
    // hyphenated_digits has already written the fault, so there is nothing to add.
    if (!digits) return std::nullopt;
    const std::string& d = *digits;
    // The 32 digits are cut at 0, 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12.
    return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" +
           d.substr(20);
}

// For example, 50%_a becomes %50\%\_a%, which finds that literal text anywhere in the column. An
// empty text gives %%, which matches every value that is not NULL.
std::string like_pattern(std::string_view q) {
    std::string out = "%";
    for (char c : q) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

// No limit gives 50, 500 is cut to 100, 30 stays 30, and 0 stays 0 and so asks for no rows.
std::int64_t search_limit(std::optional<std::int64_t> limit) {
    return limit ? std::min(*limit, kMaxSearchLimit) : kDefaultSearchLimit;
}

std::string rfc3339_utc(core::db::UtcTimestamp time) {
    using namespace std::chrono;
    // floor rounds towards the past, so the rest of the day is not negative even before 1970. One
    // second before the epoch gives 1969-12-31 and 23:59:59, where truncation would give
    // 1970-01-01 and a negative clock.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> clock{time - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string out = buf;
    const long long micros = clock.subseconds().count();
    if (micros != 0) {
        char frac[16];
        // Whole milliseconds print three digits, anything finer six: 500000 microseconds give .500
        // and 1500 give .001500. The zero padding is essential, as 1500 would otherwise read as
        // .1500.
        if (micros % 1000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03lld", micros / 1000);
        } else {
            std::snprintf(frac, sizeof frac, ".%06lld", micros);
        }
        out += frac;
    }
    return out + "Z";
}

// ---- handlers ----

http::Response list_files(http::RequestContext& ctx) {
    const auto query = http::read_query<FilesQuery>(ctx);
    const Paging p = paging(query);
    const auto& db = store(ctx);
    // Starts as an explicit array because a default ordered_json is null: with no rows the reply
    // must carry [] and not null. Both branches below fill it.
    ordered_json data = ordered_json::array();
    std::int64_t total = 0;
    if (query.uuid) {
        // The store's cache may answer, so the status is that of the cached record.
        auto video = run_or_answer_500(store_failure_text, [&] {
            return db.get_video_by_uuid(core::storage::fold_video_uuid(*query.uuid));
        });
        if (video) {
            // The record's status is an enumeration here and goes through as_str, while the page
            // branch answers the column's text directly.
            data.push_back(file_item(video->file_uuid, video->file_name, video->file_path,
                                     std::string(core::db::as_str(video->status))));
            total = 1;
        }
    } else {
        run_or_answer_500(store_failure_text, [&] {
            // Parameters are numbered in the order they are added, so limit must come before
            // offset to match $1 and $2.
            auto rows = core::db::exec(db.pool(), core::db::with_table(kListFiles, db.table("videos")),
                                       core::db::Params().add(p.limit).add(p.offset));
            for (const auto& r : rows) {
                // A NULL status is answered as an empty string, not as null, so the member is a
                // string in both branches.
                data.push_back(file_item(core::db::row::text(r, "file_uuid"), core::db::row::text(r, "file_name"),
                                         core::db::row::text(r, "file_path"),
                                         core::db::row::opt_text(r, "status").value_or("")));
            }
        });
        // Counted apart from the page: files registered in between may make the two differ.
        total = run_or_answer_500(store_failure_text, [&] {
            // COUNT without GROUP BY returns one row even for an empty table, so at(0) finds its
            // row whenever the statement succeeds.
            return core::db::row::int64(
                core::db::exec(db.pool(), core::db::with_table(kCountFiles, db.table("videos"))).at(0), "count");
        });
    }
    ordered_json out;
    out["success"] = true;
    out["total"] = total;
    out["page"] = p.page;
    out["page_size"] = p.page_size;
    out["data"] = std::move(data);
    return http::json_response(out);
}

http::Response get_file_detail(http::RequestContext& ctx) {
    const std::string file_uuid = file_uuid_param(ctx);
    const auto& db = store(ctx);
    auto reply = run_or_answer_500(store_failure_text, [&]() -> std::optional<ordered_json> {
        auto rows = core::db::exec(db.pool(), core::db::with_table(kFileDetail, db.table("videos")),
                                   core::db::Params().add(file_uuid));
        // Absence leaves the lambda as an empty optional, and the 404 is thrown after
        // run_or_answer_500 has returned, apart from the handling of store failures.
        if (rows.empty()) return std::nullopt;
        const auto& r = rows[0];
        ordered_json out;
        out["success"] = true;
        out["file_uuid"] = core::db::row::text(r, "file_uuid");
        out["file_name"] = core::db::row::text(r, "file_name");
        out["file_path"] = core::db::row::text(r, "file_path");
        out["metadata"] = json_or_null(core::db::row::opt_json(r, "probe_json"));
        out["created_at"] = time_or_null(core::db::row::opt_timestamp(r, "created_at"));
        return out;
    });
    if (!reply) throw http::NotFound("File not found: " + file_uuid);
    return http::json_response(*reply);
}

http::Response get_file_identities(http::RequestContext& ctx) {
    // The file's existence is not checked: when the store returns no rows the answer is 200 with
    // data [] and total 0, not a 404.
    const std::string file_uuid = file_uuid_param(ctx);
    const Paging p = paging(http::read_query<FilesQuery>(ctx));
    auto rows = run_or_answer_500(store_failure_text, [&] {
        return store(ctx).get_file_identities(file_uuid, p.limit, p.offset);
    });
    ordered_json data = ordered_json::array();
    for (const auto& row : rows) {
        ordered_json item;
        item["identity_id"] = row.identity_id;
        item["name"] = row.name;
        item["metadata"] = row.metadata;
        add_appearances(item, row);
        data.push_back(std::move(item));
    }
    return http::json_response(paged_reply("file_uuid", file_uuid, rows.size(), p, std::move(data)));
}

http::Response get_identity_detail(http::RequestContext& ctx) {
    const std::string uuid = identity_uuid_param(ctx);
    auto identity = run_or_answer_500(store_failure_text, [&] { return store(ctx).get_identity_by_uuid(uuid); });
    if (!identity) throw http::NotFound("Identity not found: " + uuid);
    ordered_json out;
    out["success"] = true;
    out["uuid"] = identity->uuid;
    out["name"] = identity->name;
    out["identity_type"] = or_null(identity->identity_type);
    out["source"] = or_null(identity->source);
    out["status"] = or_null(identity->status);
    out["metadata"] = identity->metadata;
    out["reference_data"] = identity->reference_data;
    out["tmdb_id"] = or_null(identity->tmdb_id);
    out["tmdb_profile"] = or_null(identity->tmdb_profile);
    out["created_at"] = time_or_null(identity->created_at);
    out["updated_at"] = time_or_null(identity->updated_at);
    return http::json_response(out);
}

http::Response delete_identity(http::RequestContext& ctx) {
    std::string fault;
    // Calls canonical_uuid directly because identity_uuid_param would throw a 400 with text, and
    // this route answers bare status codes. The fault text is therefore dropped.
    const auto uuid = canonical_uuid(http::path_param<std::string>(ctx, "identity_uuid"), fault);
    if (!uuid) return http::empty_response(400);
    const auto& db = store(ctx);
    const std::string identities = db.table("identities");
    const std::string faces = db.table("face_detections");
    // Set inside the lambda and read after it, to tell 204 from 404. It turns true before the
    // commit, which does no harm: if a later step throws, the catch answers 500 and the flag is
    // not read.
    bool found = false;
    try {
        // One transaction: a deletion that fails leaves every face bound as it was.
        core::db::translate_db_errors([&] {
            core::db::Transaction tx(db.pool());
            auto rows = core::db::exec(*tx, core::db::with_table(kIdentityIdByUuid, identities),
                                       core::db::Params().add(*uuid));
            // Leaves before any write and without a commit, so an unknown identity changes nothing
            // and ends as a 404.
            if (rows.empty()) return;
            found = true;
            // The statements below work by row id, not UUID, so the id has to be read before the
            // row is deleted. Faces are unbound first, then the row goes, and the bindings are
            // brought into line last, all before the one commit.
            const std::int32_t id = core::db::row::int32(rows[0], "id");
            core::db::exec(*tx, core::db::with_table(kUnbindFaces, faces), core::db::Params().add(id));
            core::db::exec(*tx, core::db::with_table(kDeleteIdentity, identities), core::db::Params().add(id));
            core::db::sync_identity_trace_bindings(*tx, db.pool(), {id});
            tx.commit();
        });
    } catch (const std::exception&) {
        // Acquiring the transaction also lies inside the try, so a failed connection gets the same
        // bare 500 as a failed statement.
        return http::empty_response(500);
    }
    return http::empty_response(found ? 204 : 404);
}

http::Response get_identity_files(http::RequestContext& ctx) {
    // The query is read before the path's UUID, so a request with faults in both is answered for
    // its query.
    const auto query = http::read_query<FilesQuery>(ctx);
    const std::string uuid = identity_uuid_param(ctx);
    const Paging p = paging(query);
    auto rows = run_or_answer_500(store_failure_text, [&] {
        return store(ctx).get_identity_files(uuid, p.limit, p.offset);
    });
    ordered_json data = ordered_json::array();
    for (const auto& row : rows) {
        ordered_json item = file_item(row.file_uuid, row.file_name, row.file_path, row.status);
        add_appearances(item, row);
        data.push_back(std::move(item));
    }
    return http::json_response(paged_reply("identity_uuid", uuid, rows.size(), p, std::move(data)));
}

http::Response get_identity_chunks(http::RequestContext& ctx) {
    const auto query = http::read_query<FilesQuery>(ctx);
    const std::string uuid = identity_uuid_param(ctx);
    const Paging p = paging(query);
    auto rows = run_or_answer_500(store_failure_text, [&] {
        return store(ctx).get_identity_chunks(uuid, p.limit, p.offset);
    });
    ordered_json data = ordered_json::array();
    for (const auto& row : rows) {
        ordered_json item;
        item["id"] = static_cast<std::int64_t>(row.id);
        item["file_uuid"] = row.file_uuid;
        item["chunk_id"] = row.chunk_id;
        item["chunk_type"] = row.chunk_type;
        item["start_time"] = or_null(row.start_time);
        item["end_time"] = or_null(row.end_time);
        item["text_content"] = or_null(row.text_content);
        data.push_back(std::move(item));
    }
    return http::json_response(paged_reply("identity_uuid", uuid, rows.size(), p, std::move(data)));
}

// ---- compute-resource registry ----

namespace {

// The default argument becomes JSON null, so replies without a payload still carry the data key.
ordered_json resource_reply(const char* message, ordered_json data = nullptr) {
    ordered_json out;
    out["success"] = true;
    out["message"] = message;
    out["data"] = std::move(data);
    return out;
}

}  // namespace

http::Response register_resource(http::RequestContext& ctx) {
    const auto body = http::read_body<RegisterResourceRequest>(ctx);
    run_or_answer_500(store_failure_text, [&] {
        // The status comes from the constant, as the request body has no such field. A resource
        // registered again is therefore handed to the store as online, whatever its last heartbeat
        // said.
        store(ctx).register_resource(body.resource_id, body.resource_type, body.category, body.capabilities,
                                     body.config, body.metadata, kDefaultResourceStatus);
    });
    return http::json_response(resource_reply("Resource registered successfully"));
}

http::Response heartbeat_resource(http::RequestContext& ctx) {
    const auto body = http::read_body<HeartbeatRequest>(ctx);
    // The number of rows changed is not looked at: an unknown id is no failure.
    run_or_answer_500(store_failure_text, [&] {
        store(ctx).heartbeat_resource(body.resource_id, body.status.value_or(kDefaultResourceStatus));
    });
    return http::json_response(resource_reply("Heartbeat received"));
}

http::Response list_resources(http::RequestContext& ctx) {
    auto rows = run_or_answer_500(store_failure_text, [&] { return store(ctx).list_resources(); });
    // Made an array up front so that an empty registry answers [] and not null.
    ordered_json items = ordered_json::array();
    for (const auto& row : rows) {
        // config, metadata and created_at stay in the store.
        ordered_json item;
        item["resource_id"] = row.resource_id;
        item["resource_type"] = row.resource_type;
        item["category"] = row.category;
        item["capabilities"] = json_or_null(row.capabilities);
        item["status"] = row.status;
        item["last_heartbeat"] = time_or_null(row.last_heartbeat);
        items.push_back(std::move(item));
    }
    return http::json_response(resource_reply("Resources listed", std::move(items)));
}

// ---- identity text search ----

namespace {

// Runs one search statement and answers its rows as {success, total, results}; any failure of
// the statement or of a row's decoding is a bare 500.
template <typename Hit>
http::Response search_reply(const http::RequestContext& ctx, const std::string& statement,
                            const core::db::Params& params, Hit&& hit) {
    ordered_json results = ordered_json::array();
    try {
        // The wrapper covers running the statement and decoding each row through hit. If a later
        // row fails, the results gathered so far are dropped with the bare 500, so no partial list
        // is sent.
        core::db::translate_db_errors([&] {
            for (const auto& r : core::db::exec(store(ctx).pool(), statement, params)) results.push_back(hit(r));
        });
    } catch (const std::exception&) {
        return http::empty_response(500);
    }
    ordered_json out;
    out["success"] = true;
    // The size must be taken before the next line moves the array away. It counts the rows
    // returned, which the statement's LIMIT has already capped.
    out["total"] = static_cast<std::int64_t>(results.size());
    out["results"] = std::move(results);
    return http::json_response(out);
}

}  // namespace

http::Response search_identity_text(http::RequestContext& ctx) {
    const auto query = http::read_query<IdentityTextQuery>(ctx);
    const auto& db = store(ctx);
    // The table names fill the {} places from left to right, so their order must follow the FROM
    // and JOIN clauses of the statement.
    const std::string statement =
        core::db::with_tables(kSearchIdentityText,
                              {db.table("chunk"), db.table("face_detections"), db.table("identities")});
    // Added in the order of $1, $2 and $3. The limit counts joined rows, not chunks: a chunk with
    // 30 identified detections uses 30 of the default 50.
    const auto params = core::db::Params()
                            .add(core::storage::fold_video_uuid(query.uuid))
                            .add(like_pattern(query.q))
                            .add(search_limit(query.limit));
    return search_reply(ctx, statement, params, [](const pqxx::row& r) {
        namespace row = core::db::row;
        ordered_json hit;
        hit["file_uuid"] = row::text(r, "file_uuid");
        hit["chunk_id"] = row::text(r, "chunk_id");
        hit["start_time"] = row::float64(r, "start_time");
        hit["end_time"] = row::float64(r, "end_time");
        hit["text_content"] = row::text(r, "text_content");
        // These four columns come from LEFT JOINs and are NULL for a chunk without an identified
        // face, so they need the optional readers.
        hit["identity_id"] = or_null(row::opt_int32(r, "identity_id"));
        hit["identity_name"] = or_null(row::opt_text(r, "identity_name"));
        hit["identity_source"] = or_null(row::opt_text(r, "identity_source"));
        hit["trace_id"] = or_null(row::opt_int32(r, "trace_id"));
        return hit;
    });
}

// A detection's time is its frame divided by the chunk's fps: frame 250 without an fps falls at
// 250 / 25.0 = 10 seconds. Both ends of a chunk are inclusive, so if one chunk ends and another
// starts at 10, that detection gives two rows.
http::Response search_identities_by_text(http::RequestContext& ctx) {
    const auto query = http::read_query<IdentitySearchQuery>(ctx);
    const auto& db = store(ctx);
    const std::string statement =
        core::db::with_tables(kSearchIdentitiesByText, {db.table("identities"), db.table("identity_bindings"),
                                                        db.table("face_detections"), db.table("chunk")});
    // Stays empty when no video is given and is then bound as NULL, which makes the statement's
    // $2::text IS NULL true and switches the video filter off. One statement thus serves both
    // cases.
    std::optional<std::string> uuid;
    if (query.uuid) uuid = core::storage::fold_video_uuid(*query.uuid);
    const auto params = core::db::Params().add(like_pattern(query.q)).add(uuid).add(search_limit(query.limit));
    return search_reply(ctx, statement, params, [](const pqxx::row& r) {
        namespace row = core::db::row;
        ordered_json hit;
        hit["identity_id"] = row::int32(r, "id");
        hit["name"] = row::text(r, "name");
        hit["source"] = or_null(row::opt_text(r, "source"));
        hit["tmdb_id"] = or_null(row::opt_int32(r, "tmdb_id"));
        hit["file_uuid"] = row::text(r, "file_uuid");
        hit["trace_id"] = or_null(row::opt_int32(r, "trace_id"));
        hit["chunk_id"] = row::text(r, "chunk_id");
        hit["start_time"] = row::float64(r, "start_time");
        hit["text_content"] = row::text(r, "text_content");
        return hit;
    });
}

}  // namespace quorvane::api::routes::identity_api
