/*
 * Serves the identity routes: a paged list of identities, the registration of a new one from a
 * face file, and a paged list of detected faces that have no identity yet. Both lists fill in
 * defaults, turn the page into LIMIT and OFFSET, open the store, then count and select in two
 * separate statements, so the total can differ from the rows if the table changes in between.
 * Registration checks the path and the schema name, runs a Python script to completion and then
 * reads back the row stored under that name. Bad input is thrown as BadRequest, while database
 * failures go through run_or_answer_500 with a prefix naming the step.
 */
#include "api/routes/identities.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/answer_500.hpp"
#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/table_name.hpp"
#include "core/process/child.hpp"
#include "core/processor/executor.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::api::routes::identities {

namespace fs = std::filesystem;

using server::run_or_answer_500;

namespace {

// {} identities.
constexpr const char* kCountIdentities = "SELECT COUNT(*) AS count FROM {}";
// Ordering by id keeps successive pages in one sequence, with the highest id first.
constexpr const char* kListIdentities = "SELECT id, name, metadata FROM {} ORDER BY id DESC LIMIT $1 OFFSET $2";

// {} the schema the script wrote to, quoted.
constexpr const char* kRegisteredIdentity =
    "SELECT uuid::text AS uuid, (reference_data->>'total_references')::int4 AS total_references, "
    "reference_data->'angles_covered' AS angles_covered, "
    "(reference_data->>'quality_avg')::float8 AS quality_avg "
    "FROM {}.identities WHERE name = $1 ORDER BY created_at DESC LIMIT 1";

// {} face_detections. The threshold is compared in the column's single precision, so a stored
// 0.9 is not below 0.9 once widened.
constexpr const char* kCountCandidates =
    "SELECT COUNT(*) AS count FROM {} WHERE identity_id IS NULL AND confidence >= $1::float8::real";
// The condition must stay the same as in kCandidatesOfFile, as that of kCountCandidates must match
// kCandidates; otherwise the total would not describe the pages.
constexpr const char* kCountCandidatesOfFile =
    "SELECT COUNT(*) AS count FROM {} WHERE identity_id IS NULL AND confidence >= $1::float8::real "
    "AND file_uuid = $2";
// jsonb_build_object keeps a key whose column is null and gives it a JSON null, so all four box
// keys are present in each row. The attributes column is a constant null.
constexpr const char* kCandidates =
    "SELECT id, face_id, file_uuid, frame_number, confidence, "
    "jsonb_build_object('x', x, 'y', y, 'width', width, 'height', height) as bbox, "
    "NULL::jsonb as attributes FROM {} "
    "WHERE identity_id IS NULL AND confidence >= $1::float8::real "
    "ORDER BY confidence DESC LIMIT $2 OFFSET $3";
// The file takes $2 here, which moves LIMIT and OFFSET to $3 and $4. The order in which
// list_face_candidates adds its parameters depends on this.
constexpr const char* kCandidatesOfFile =
    "SELECT id, face_id, file_uuid, frame_number, confidence, "
    "jsonb_build_object('x', x, 'y', y, 'width', width, 'height', height) as bbox, "
    "NULL::jsonb as attributes FROM {} "
    "WHERE identity_id IS NULL AND confidence >= $1::float8::real AND file_uuid = $2 "
    "ORDER BY confidence DESC LIMIT $3 OFFSET $4";

// These defaults stand in only for a parameter that is absent; an explicit 0 is kept.
constexpr std::uint64_t kDefaultPageSize = 20;
constexpr std::uint64_t kDefaultCandidatePageSize = 15;
constexpr double kDefaultMinConfidence = 0.5;

// The answer text of a failure: `prefix` and the error's own text.
auto prefixed(const char* prefix) {
    // The lambda keeps the bare pointer, so pass a string literal or something else that outlives
    // it. Wrapping what() in a std::string makes the + a concatenation, which two char pointers
    // would not allow.
    return [prefix](const std::exception& e) { return prefix + std::string(e.what()); };
}

// The LIMIT and OFFSET of a page as 64-bit values: (page - 1) x page_size in two's complement,
// so page 0 gives a negative offset that the database refuses; an offset beyond the signed
// 64-bit range saturates at its largest value (an empty page) instead of wrapping round.
struct Page {
    std::int64_t limit;
    std::int64_t offset;
};
// Page 3 of size 20 gives limit 20 and offset 40. For page 0, page - 1 wraps to the largest
// unsigned value, and multiplied by 20 and cast it becomes -20.
Page page_of(std::uint64_t page, std::uint64_t page_size) {
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Dividing the limit avoids the overflow that multiplying first would cause: at size 20 the
    // largest page - 1 let through is 461168601842738790. Page 0 is left out so that it keeps its
    // negative offset, and size 0 because it would divide by zero.
    if (page != 0 && page_size != 0 && page - 1 > kMaxOffset / page_size) {
        return {static_cast<std::int64_t>(page_size), std::numeric_limits<std::int64_t>::max()};
    }
    return {static_cast<std::int64_t>(page_size), static_cast<std::int64_t>((page - 1) * page_size)};
}

// ---- replies ----

struct IdentityResponse {
    // list_identities fills this struct by position, so the order of the members matters: id,
    // name, metadata.
    std::int32_t id = 0;
    std::string name;
    std::optional<nlohmann::json> metadata;
    static auto json_record() {
        namespace j = core::json;
        return j::record<IdentityResponse>("IdentityResponse", j::field("id", &IdentityResponse::id),
                                           j::field("name", &IdentityResponse::name),
                                           j::field("metadata", &IdentityResponse::metadata));
    }
};

// count is the number of rows in the whole table, not of those on this page; page and page_size
// repeat the values in force after the defaults.
struct IdentityListResponse {
    std::vector<IdentityResponse> identities;
    std::int64_t count = 0;
    std::uint64_t page = 1;
    std::uint64_t page_size = kDefaultPageSize;
    static auto json_record() {
        namespace j = core::json;
        return j::record<IdentityListResponse>(
            "IdentityListResponse", j::field("identities", &IdentityListResponse::identities),
            j::field("count", &IdentityListResponse::count), j::field("page", &IdentityListResponse::page),
            j::field("page_size", &IdentityListResponse::page_size));
    }
};

// Each side is optional on its own, since a detection may have any of its box columns null.
// list_face_candidates sets the members by position, so keep the order x, y, width, height.
struct Bbox {
    std::optional<std::int32_t> x, y, width, height;
    static auto json_record() {
        namespace j = core::json;
        return j::record<Bbox>("Bbox", j::field("x", &Bbox::x), j::field("y", &Bbox::y),
                               j::field("width", &Bbox::width), j::field("height", &Bbox::height));
    }
};

// attributes comes from the constant null that both candidate queries select.
struct FaceCandidate {
    std::int32_t id = 0;
    std::optional<std::string> face_id;
    std::string file_uuid;
    std::int32_t frame_number = 0;
    float confidence = 0.0f;
    Bbox bbox;
    std::optional<nlohmann::json> attributes;
    static auto json_record() {
        namespace j = core::json;
        return j::record<FaceCandidate>(
            "FaceCandidate", j::field("id", &FaceCandidate::id), j::field("face_id", &FaceCandidate::face_id),
            j::field("file_uuid", &FaceCandidate::file_uuid),
            j::field("frame_number", &FaceCandidate::frame_number),
            j::field("confidence", &FaceCandidate::confidence), j::field("bbox", &FaceCandidate::bbox),
            j::field("attributes", &FaceCandidate::attributes));
    }
};

struct FaceCandidatesResponse {
    std::vector<FaceCandidate> candidates;
    std::int64_t total = 0;
    std::uint64_t page = 1;
    std::uint64_t page_size = kDefaultCandidatePageSize;
    static auto json_record() {
        namespace j = core::json;
        return j::record<FaceCandidatesResponse>(
            "FaceCandidatesResponse", j::field("candidates", &FaceCandidatesResponse::candidates),
            j::field("total", &FaceCandidatesResponse::total), j::field("page", &FaceCandidatesResponse::page),
            j::field("page_size", &FaceCandidatesResponse::page_size));
    }
};

// A box member of the bbox object: null stays absent.
std::optional<std::int32_t> box_member(const nlohmann::json& box, const char* key) {
    // at() throws when the key is missing, unlike a null value, and the caller's run_or_answer_500
    // then reports a query error.
    const auto& v = box.at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::int32_t>();
}

// "\"name\"": the identifier quoted, as the script writes it.
std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

}  // namespace

http::RouteSet identity_routes() {
    return {
        http::get("/api/v1/identities", list_identities),
        http::post("/api/v1/identity", create_identity),
        http::get("/api/v1/faces/candidates", list_face_candidates),
    };
}

// The environment is read on each call. Each variable replaces one whole path and leaves the
// others: with a project root of /srv/app, setting only QUORVANE_SCRIPTS_DIR still leaves the
// interpreter at /srv/app/venv/bin/python.
IdentitySettings IdentitySettings::from_env() {
    const fs::path root = core::processor::PythonExecutor::default_project_root();
    IdentitySettings s{root / "venv" / "bin" / "python", root / "scripts", core::config::output_dir()};
    if (auto v = core::config::read_text_env("QUORVANE_PYTHON_PATH")) s.python = *v;
    if (auto v = core::config::read_text_env("QUORVANE_SCRIPTS_DIR")) s.scripts_dir = *v;
    if (auto v = core::config::read_text_env("QUORVANE_OUTPUT_DIR")) s.output_dir = *v;
    return s;
}

// Both paths are made canonical first, which resolves symbolic links and "..", so the comparison
// is between real locations. A path that does not exist gives nullopt, as does a missing output
// directory. Callers should go on with the returned path, since that is the one that was compared.
std::optional<fs::path> face_file_under(const fs::path& path, const fs::path& output_dir) {
    std::error_code ec;
    const fs::path root = fs::canonical(output_dir, ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::canonical(path, ec);
    // A directory below the root is turned down here too; only a regular file passes.
    if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
    // Inside means below: every component of the root, then at least one more.
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f) {
        // Comparing component by component matters: for the root /data/out, the file
        // /data/out2/f.json fails at "out2", though it would pass as a string prefix. The end test
        // comes first so that f is not dereferenced past its last component.
        if (f == file.end() || *r != *f) return std::nullopt;
    }
    // The root is used up and nothing is left over, so the path is the root itself.
    if (f == file.end()) return std::nullopt;
    return file;
}

http::Response list_identities(http::RequestContext& ctx) {
    const auto query = http::read_query<ListIdentitiesQuery>(ctx);
    IdentityListResponse reply;
    // The values in force are stored in the reply first and then used for the query, so the client
    // sees which page it really got.
    reply.page = query.page.value_or(1);
    reply.page_size = query.page_size.value_or(kDefaultPageSize);
    const Page p = page_of(reply.page, reply.page_size);
    auto db = run_or_answer_500(prefixed("DB error: "), [&] { return server::request_store(ctx.state()); });
    const std::string identities = db->table("identities");
    // COUNT without grouping returns exactly one row, even for an empty table, so at(0) finds it.
    reply.count = run_or_answer_500(prefixed("Count error: "), [&] {
        return core::db::row::int64(
            core::db::exec(db->pool(), core::db::with_table(kCountIdentities, identities)).at(0), "count");
    });
    // Rows go into the reply as they are decoded; one that fails to decode ends the request, and
    // the partly filled list is not sent.
    run_or_answer_500(prefixed("Query error: "), [&] {
        for (const auto& r : core::db::exec(db->pool(), core::db::with_table(kListIdentities, identities),
                                            core::db::Params().add(p.limit).add(p.offset))) {
            reply.identities.push_back(
                {core::db::row::int32(r, "id"), core::db::row::text(r, "name"), core::db::row::opt_json(r, "metadata")});
        }
    });
    return http::json_response(reply);
}

http::Response create_identity(http::RequestContext& ctx) {
    const auto request = http::read_body<CreateIdentityRequest>(ctx);
    // The settings are built anew for each request and handed in, so register_identity can also be
    // called with other paths.
    return register_identity(ctx.state(), request, IdentitySettings::from_env());
}

http::Response register_identity(const server::AppState& state, const CreateIdentityRequest& request,
                                 const IdentitySettings& settings) {
    // Path and schema are both checked before the process starts, so a refused request has
    // registered nothing.
    const auto face_file = face_file_under(request.face_json_path, settings.output_dir);
    if (!face_file) throw http::BadRequest("face_json_path must be a file under the output directory");
    const std::string schema = request.schema.value_or(kDefaultRegistrationSchema);
    // The name later becomes part of the SQL text, where an identifier cannot be a bound
    // parameter, and quoted() escapes nothing. This check is what that step relies on.
    if (!core::db::is_sql_identifier(schema)) {
        throw http::BadRequest("Invalid schema name: " + core::json::valid_utf8(schema));
    }
    // This lossy form is for the log line only; the script is given the path's own bytes through
    // string().
    const std::string face_path = core::text::to_utf8_lossy(face_file->native());
    spdlog::info("Registering identity '{}' from face.json: {}", request.identity_name, face_path);

    core::process::Command command;
    // Each element is one argument of its own, so a name such as "Ada Lovelace" reaches the script
    // whole without any quoting.
    command.argv = {settings.python.string(),
                    (settings.scripts_dir / kRegistrationScript).string(),
                    "--face-json",
                    face_file->string(),
                    "--identity-name",
                    request.identity_name,
                    "--register",
                    "--schema",
                    schema};
    // Without this, a script that reads its input could wait on the server's own; now it meets end
    // of file at once.
    command.stdin_mode = core::process::Stdin::Null;
    core::process::Result result;
    try {
        result = core::process::run(command);
    } catch (const std::exception& e) {
        throw http::InternalError(std::string("Failed to execute script: ") + e.what());
    }
    // A process that could not be run is handled by the catch above. This is the other case, a
    // script that ran and reported failure, and its error output becomes part of the answer.
    if (!result.success()) throw http::InternalError("Script failed: " + result.err);

    // The script has already done its work here, so a failure from this point on answers 500
    // although the identity may be stored.
    auto db = run_or_answer_500(prefixed("DB error: "), [&] { return server::request_store(state); });
    CreateIdentityResponse reply;
    reply.identity_name = request.identity_name;
    // The lambda fills the reply by reference and returns whether a row was there. No row is an
    // expected outcome, not an error, and is dealt with after the call.
    const bool found = run_or_answer_500(prefixed("Query error: "), [&] {
        // If the name was registered more than once, the query's order by created_at picks the
        // latest row.
        auto rows = core::db::exec(db->pool(), core::db::with_table(kRegisteredIdentity, quoted(schema)),
                                   core::db::Params().add(request.identity_name));
        if (rows.empty()) return false;
        const auto& r = rows[0];
        reply.identity_uuid = core::db::row::text(r, "uuid");
        // In the query, ->> yields SQL NULL for a key that reference_data lacks, so these figures
        // are read as optional.
        reply.total_vectors = core::db::row::opt_int32(r, "total_references");
        reply.quality_avg = core::db::row::opt_float64(r, "quality_avg");
        auto angles = core::db::row::opt_json(r, "angles_covered");
        // Absence has two forms: a missing key arrives as SQL NULL and leaves the optional empty,
        // while a stored JSON null arrives as a value. Both leave angle_coverage unset.
        if (angles && !angles->is_null()) {
            // Anything but a list of texts is a row that does not decode.
            if (!angles->is_array()) throw Error("angles_covered is not a list");
            std::vector<std::string> texts;
            for (const auto& a : *angles) {
                if (!a.is_string()) throw Error("angles_covered holds a value that is not a text");
                texts.push_back(a.get<std::string>());
            }
            reply.angle_coverage = std::move(texts);
        }
        return true;
    });
    // The answer is still a success without the row; the uuid and the figures then keep their
    // defaults and only the message tells the difference.
    if (!found) {
        reply.message = "Identity '" + request.identity_name + "' registered, but details not found";
    } else {
        // A missing total is worded as 0 in the message, while total_vectors itself stays unset.
        reply.message = "Successfully registered identity '" + request.identity_name + "' with " +
                        std::to_string(reply.total_vectors.value_or(0)) + " reference vectors";
    }
    return http::json_response(reply);
}

http::Response list_face_candidates(http::RequestContext& ctx) {
    const auto query = http::read_query<FaceCandidatesQuery>(ctx);
    FaceCandidatesResponse reply;
    reply.page = query.page.value_or(1);
    // A larger page size is cut to the maximum without an error, and the reply carries the reduced
    // value. The offset is computed from it as well, so pages follow on without gaps.
    reply.page_size = std::min(query.page_size.value_or(kDefaultCandidatePageSize), kMaxCandidatePageSize);
    const Page p = page_of(reply.page, reply.page_size);
    const double min_confidence = query.min_confidence.value_or(kDefaultMinConfidence);
    std::optional<std::string> file_uuid;
    // Folded once, ahead of both statements, so the count and the rows filter on the same value.
    if (query.file_uuid) file_uuid = core::storage::fold_video_uuid(*query.file_uuid);

    auto db = run_or_answer_500(prefixed("Failed to connect to database: "), [&] {
        return server::request_store(ctx.state());
    });
    const std::string faces = db->table("face_detections");
    reply.total = run_or_answer_500(prefixed("Count error: "), [&] {
        core::db::Params params;
        params.add(min_confidence);
        // Added only when the chosen statement has a $2 for it, because PostgreSQL refuses a
        // parameter count that does not fit the statement.
        if (file_uuid) params.add(*file_uuid);
        auto rows = core::db::exec(
            db->pool(), core::db::with_table(file_uuid ? kCountCandidatesOfFile : kCountCandidates, faces), params);
        return core::db::row::int64(rows.at(0), "count");
    });
    run_or_answer_500(prefixed("Query error: "), [&] {
        core::db::Params params;
        params.add(min_confidence);
        if (file_uuid) params.add(*file_uuid);
        // With a file these become $3 and $4, without one $2 and $3, matching the two query texts.
        params.add(p.limit).add(p.offset);
        auto rows = core::db::exec(
            db->pool(), core::db::with_table(file_uuid ? kCandidatesOfFile : kCandidates, faces), params);
        for (const auto& r : rows) {
            FaceCandidate c;
            c.id = core::db::row::int32(r, "id");
            c.face_id = core::db::row::opt_text(r, "face_id");
            c.file_uuid = core::db::row::text(r, "file_uuid");
            c.frame_number = core::db::row::int32(r, "frame_number");
            // The column is single precision, so narrowing the double gives back the stored value.
            c.confidence = static_cast<float>(core::db::row::float64(r, "confidence"));
            // Read as a required value: jsonb_build_object returns an object even when all four
            // columns are null.
            const auto box = core::db::row::json(r, "bbox");
            c.bbox = {box_member(box, "x"), box_member(box, "y"), box_member(box, "width"), box_member(box, "height")};
            c.attributes = core::db::row::opt_json(r, "attributes");
            reply.candidates.push_back(std::move(c));
        }
    });
    return http::json_response(reply);
}

}  // namespace quorvane::api::routes::identities
