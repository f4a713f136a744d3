#include "api/routes/identity_binding.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/routes/identity_api.hpp"
#include "api/server/app_state.hpp"
#include "api/server/error_reply.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/table_name.hpp"
#include "core/db/trace_bindings.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::api::routes::identity_binding {

namespace {

using nlohmann::ordered_json;

// {} identities. The UUID text is cast inside the statement: a text that is no UUID fails it.
constexpr const char* kIdentityByUuid = "SELECT id, name FROM {} WHERE uuid = $1::uuid";
// {} face_detections.
constexpr const char* kBindFace = "UPDATE {} SET identity_id = $1 WHERE file_uuid = $2 AND face_id = $3";
constexpr const char* kUnbindFace = "UPDATE {} SET identity_id = NULL WHERE file_uuid = $1 AND face_id = $2";
constexpr const char* kMoveFaces = "UPDATE {} SET identity_id = $1 WHERE identity_id = $2";
// {} identities; the quoted '{}' is the empty object standing in for a null metadata.
constexpr const char* kMarkMerged =
    "UPDATE {} SET status = 'merged', metadata = COALESCE(metadata, '{}'::jsonb) || "
    "jsonb_build_object('merged_into', $1::text) WHERE id = $2";
constexpr const char* kDeleteIdentity = "DELETE FROM {} WHERE id = $1";

// An answer {"error": text} decided on the way.
struct Refusal {
    unsigned status;
    std::string text;
};

http::Response api_response(const std::string& message, ordered_json data) {
    ordered_json out;
    out["success"] = true;
    out["message"] = message;
    out["data"] = std::move(data);
    return http::json_response(out);
}

// Runs `body` in one transaction on a store opened for the request; `body` returns the reply
// and commits itself. A Refusal becomes its answer, any other failure 500 with its text; the
// transaction is rolled back in both cases.
template <typename Body>
http::Response in_transaction(const http::RequestContext& ctx, Body&& body) {
    try {
        auto db = server::request_store(ctx.state());
        core::db::Transaction tx(db->pool());
        return body(*db, tx);
    } catch (const Refusal& r) {
        return server::json_error_reply(r.status, r.text);
    } catch (const std::exception& e) {
        return server::json_error_reply(500, e.what());
    }
}

struct Identity {
    std::int32_t id;
    std::string name;
};

// Looked up by the canonical form of any UUID form the identity routes read (the URN among
// them, which the database's own cast refuses); any other text goes to the cast as it is, and
// fails the statement.
std::optional<Identity> find_identity(const core::db::PostgresDb& db, core::db::Transaction& tx,
                                      const std::string& uuid_text) {
    std::string fault;
    const std::string uuid = identity_api::canonical_uuid(uuid_text, fault).value_or(uuid_text);
    auto rows = core::db::exec(*tx, core::db::with_table(kIdentityByUuid, db.table("identities")),
                               core::db::Params().add(uuid));
    if (rows.empty()) return std::nullopt;
    return Identity{core::db::row::int32(rows[0], "id"), core::db::row::text(rows[0], "name")};
}

}  // namespace

http::RouteSet identity_binding_routes() {
    return {
        http::post("/api/v1/identity/:identity_uuid/bind", bind_identity),
        http::post("/api/v1/identity/:identity_uuid/unbind", unbind_identity),
        http::post("/api/v1/identity/:from_uuid/mergeinto", merge_identities),
    };
}

http::Response bind_identity(http::RequestContext& ctx) {
    const auto uuid_text = http::path_param<std::string>(ctx, "identity_uuid");
    const auto body = http::read_body<BindIdentityRequest>(ctx);
    const std::string file_uuid = core::storage::fold_video_uuid(body.file_uuid);
    return in_transaction(ctx, [&](const core::db::PostgresDb& db, core::db::Transaction& tx) {
        const auto identity = find_identity(db, tx, uuid_text);
        if (!identity) throw Refusal{404, "Identity not found: " + uuid_text};
        auto changed = core::db::exec(*tx, core::db::with_table(kBindFace, db.table("face_detections")),
                                      core::db::Params().add(identity->id).add(file_uuid).add(body.face_id));
        core::db::sync_video_trace_bindings(*tx, db.pool(), file_uuid);
        tx.commit();
        ordered_json data;
        data["rows_affected"] = static_cast<std::uint64_t>(changed.affected_rows());
        return api_response("Bound face " + body.face_id + " of " + file_uuid + " to " + identity->name,
                            std::move(data));
    });
}

http::Response unbind_identity(http::RequestContext& ctx) {
    const auto body = http::read_body<UnbindIdentityRequest>(ctx);
    const std::string file_uuid = core::storage::fold_video_uuid(body.file_uuid);
    return in_transaction(ctx, [&](const core::db::PostgresDb& db, core::db::Transaction& tx) {
        auto changed = core::db::exec(*tx, core::db::with_table(kUnbindFace, db.table("face_detections")),
                                      core::db::Params().add(file_uuid).add(body.face_id));
        core::db::sync_video_trace_bindings(*tx, db.pool(), file_uuid);
        tx.commit();
        ordered_json data;
        data["rows_affected"] = static_cast<std::uint64_t>(changed.affected_rows());
        return api_response("Unbound face " + body.face_id + " from " + file_uuid, std::move(data));
    });
}

http::Response merge_identities(http::RequestContext& ctx) {
    const auto from_uuid = http::path_param<std::string>(ctx, "from_uuid");
    const auto body = http::read_body<MergeIdentitiesRequest>(ctx);
    const bool keep = body.keep_history.value_or(true);
    return in_transaction(ctx, [&](const core::db::PostgresDb& db, core::db::Transaction& tx) {
        const std::string identities = db.table("identities");
        const auto source = find_identity(db, tx, from_uuid);
        if (!source) throw Refusal{404, "Source identity not found"};
        const auto target = find_identity(db, tx, body.into_uuid);
        if (!target) throw Refusal{404, "Target identity not found"};
        // Compared by row, so two spellings of one UUID are caught too. Deleting the source
        // here would leave its faces naming a row that is gone.
        if (source->id == target->id) throw Refusal{400, "Cannot merge an identity into itself"};
        auto moved = core::db::exec(*tx, core::db::with_table(kMoveFaces, db.table("face_detections")),
                                    core::db::Params().add(target->id).add(source->id));
        if (keep) {
            core::db::exec(*tx, core::db::with_table(kMarkMerged, identities),
                           core::db::Params().add(body.into_uuid).add(source->id));
        } else {
            core::db::exec(*tx, core::db::with_table(kDeleteIdentity, identities), core::db::Params().add(source->id));
        }
        core::db::sync_identity_trace_bindings(*tx, db.pool(), {source->id, target->id});
        tx.commit();
        const auto n = static_cast<std::uint64_t>(moved.affected_rows());
        ordered_json data;
        data["faces_transferred"] = n;
        return api_response("Merged '" + source->name + "' into '" + target->name + "' (" + std::to_string(n) +
                                " faces transferred, " + (keep ? "history kept" : "source deleted") + ")",
                            std::move(data));
    });
}

}  // namespace quorvane::api::routes::identity_binding
