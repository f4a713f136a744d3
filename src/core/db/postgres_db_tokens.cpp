/*
 * Keeps local records of n8n API keys and Gitea tokens: the id of each on its service, its last
 * eight characters and an optional link to an API key of this system. An n8n key is found and
 * deleted by label, a Gitea token by user and token name together. The methods touch only the
 * database, so creating or revoking the key on the service itself is a separate step for the
 * caller.
 */
#include <fmt/format.h>

#include "core/db/postgres_db.hpp"
#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/db/time_text.hpp"

namespace quorvane::core::db {
namespace {

// last_verified and created_at are not in the insert, so a new row gets the table's defaults for
// them.
constexpr const char* kCreateN8nApiKey =
    "INSERT INTO {} (n8n_key_id, label, api_key_last_eight, quorvane_api_key_id, expires_at) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING id";
constexpr const char* kGetN8nApiKeyByLabel =
    "SELECT id, n8n_key_id, label, api_key_last_eight, quorvane_api_key_id, expires_at, "
    "last_verified, created_at FROM {} WHERE label = $1";
constexpr const char* kDeleteN8nApiKey = "DELETE FROM {} WHERE label = $1";

// scopes is sent as text and cast to jsonb by the statement.
constexpr const char* kCreateGiteaToken =
    "INSERT INTO {} (gitea_token_id, gitea_user, token_name, token_last_eight, scopes, "
    "api_key_id) VALUES ($1, $2, $3, $4, $5::jsonb, $6) RETURNING id";
constexpr const char* kGetGiteaTokenByName =
    "SELECT id, gitea_token_id, gitea_user, token_name, token_last_eight, scopes, api_key_id, "
    "last_verified, created_at FROM {} WHERE gitea_user = $1 AND token_name = $2";
constexpr const char* kDeleteGiteaToken =
    "DELETE FROM {} WHERE gitea_user = $1 AND token_name = $2";

}  // namespace

// api_key_last_eight is stored as given: the method neither shortens it nor checks its length, so
// the caller must not pass the whole key.
std::int32_t PostgresDb::create_n8n_api_key(const std::string& n8n_key_id,
                                            const std::string& label,
                                            const std::string& api_key_last_eight,
                                            const std::optional<std::string>& quorvane_api_key_id,
                                            const std::optional<UtcTimestamp>& expires_at) const {
    Params p;
    p.add(n8n_key_id).add(label).add(api_key_last_eight).add(quorvane_api_key_id);
    // A key without an expiry is stored with NULL. The value is still bound, because the statement
    // expects $5 in either case.
    if (expires_at) {
        p.add(timestamp_param(*expires_at));
    } else {
        p.add(std::nullopt);
    }
    pqxx::result rows = exec(*pool_, fmt::format(kCreateN8nApiKey, table("n8n_api_keys")), p);
    // The insert has no conflict clause, so it either returns one row or fails with a database
    // error; at(0) would throw on an empty result.
    return row::int32(rows.at(0), "id");
}

std::optional<N8nApiKeyRecord> PostgresDb::get_n8n_api_key_by_label(const std::string& label) const {
    pqxx::result rows = exec(*pool_, fmt::format(kGetN8nApiKeyByLabel, table("n8n_api_keys")),
                             Params().add(label));
    // An unknown label is an ordinary outcome and gives nullopt, not an error.
    if (rows.empty()) return std::nullopt;
    const pqxx::row r = rows[0];
    N8nApiKeyRecord k;
    k.id = row::int32(r, "id");
    k.n8n_key_id = row::text(r, "n8n_key_id");
    k.label = row::text(r, "label");
    k.api_key_last_eight = row::text(r, "api_key_last_eight");
    k.quorvane_api_key_id = row::opt_text(r, "quorvane_api_key_id");
    k.expires_at = row::opt_timestamp(r, "expires_at");
    k.last_verified = row::opt_timestamp(r, "last_verified");
    k.created_at = row::timestamp(r, "created_at");
    return k;
}

// Deleting a label that has no row succeeds silently, so a repeated call does no harm.
void PostgresDb::delete_n8n_api_key(const std::string& label) const {
    exec(*pool_, fmt::format(kDeleteN8nApiKey, table("n8n_api_keys")), Params().add(label));
}

std::int32_t PostgresDb::create_gitea_token(std::int64_t gitea_token_id,
                                            const std::string& gitea_user,
                                            const std::string& token_name,
                                            const std::string& token_last_eight,
                                            const nlohmann::json& scopes,
                                            const std::optional<std::string>& api_key_id) const {
    // Bound in the column order of the insert. The user and the token name are both strings, so
    // swapping them would compile and store a row that lookups by name miss.
    Params p;
    p.add(gitea_token_id).add(gitea_user).add(token_name).add(token_last_eight);
    p.add_json(scopes).add(api_key_id);
    pqxx::result rows = exec(*pool_, fmt::format(kCreateGiteaToken, table("gitea_tokens")), p);
    return row::int32(rows.at(0), "id");
}

// The name alone is not enough: two users may each have a token called "ci", and the user tells
// them apart.
std::optional<GiteaTokenRecord> PostgresDb::get_gitea_token_by_name(
    const std::string& gitea_user, const std::string& token_name) const {
    pqxx::result rows = exec(*pool_, fmt::format(kGetGiteaTokenByName, table("gitea_tokens")),
                             Params().add(gitea_user).add(token_name));
    if (rows.empty()) return std::nullopt;
    const pqxx::row r = rows[0];
    GiteaTokenRecord t;
    t.id = row::int32(r, "id");
    t.gitea_token_id = row::int64(r, "gitea_token_id");
    t.gitea_user = row::text(r, "gitea_user");
    t.token_name = row::text(r, "token_name");
    t.token_last_eight = row::text(r, "token_last_eight");
    // Read as a required value, unlike api_key_id and last_verified, which may be NULL.
    t.scopes = row::json(r, "scopes");
    t.api_key_id = row::opt_text(r, "api_key_id");
    t.last_verified = row::opt_timestamp(r, "last_verified");
    t.created_at = row::timestamp(r, "created_at");
    return t;
}

// Both parts have to match, so tokens of the same name that belong to other users stay.
void PostgresDb::delete_gitea_token(const std::string& gitea_user,
                                    const std::string& token_name) const {
    exec(*pool_, fmt::format(kDeleteGiteaToken, table("gitea_tokens")),
         Params().add(gitea_user).add(token_name));
}

}  // namespace quorvane::core::db
