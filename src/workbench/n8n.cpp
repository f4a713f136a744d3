/*
 * Manages API keys of an n8n server and keeps a local row per label for keys it creates.
 * n8n_command opens the store and dispatches to one handler per action. The label ties the two
 * sides together: create refuses one already in the table, and delete uses the row to turn it into
 * the id n8n expects. Remote changes come before the matching local ones, so a failed remote call
 * leaves the table untouched.
 */
#include "workbench/n8n.hpp"

#include <chrono>
#include <exception>
#include <ostream>

#include <fmt/format.h>

#include "core/api_key/n8n_client.hpp"
#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/text/display.hpp"
#include "workbench/admin_text.hpp"

namespace quorvane::workbench {

namespace {

namespace db = core::db;
using core::api_key::N8nClient;
using core::text::pad_right;

// Takes the whole message, so each caller can word its own hint. Only absence throws, an empty
// value passes, and the reference returned points into the arguments.
const std::string& required(const std::optional<std::string>& value, std::string_view message) {
    if (!value) throw Error(std::string(message));
    return *value;
}

// Presence is checked first, so a missing option throws without anything being read from `in`.
std::string caller_key(const N8nArgs& args, std::string_view message, std::istream& in) {
    return admin::secret_value(required(args.api_key, message), "--api-key", in);
}

// The store keeps microseconds; n8n's times may carry nanoseconds.
std::optional<db::UtcTimestamp> to_store_time(const std::optional<core::api_key::UtcTime>& t) {
    if (!t) return std::nullopt;
    // Floor rounds towards the earlier instant on both sides of 1970, so the stored expiry is
    // never later than n8n's. A fraction of .123456789 s becomes .123456 s.
    return std::chrono::floor<std::chrono::microseconds>(*t);
}

// Now plus `days` whole days. Throws quorvane::Error when that lies outside the instants the
// client can send (about the years 1678 to 2262), rather than wrapping around.
core::api_key::UtcTime expiry_after(std::int64_t days) {
    using namespace std::chrono;
    using core::api_key::UtcTime;
    const UtcTime now = time_point_cast<nanoseconds>(system_clock::now());
    // Whole days since 1970, rounded down, so instants before 1970 fall on the day that contains
    // them and not on the one after.
    const auto day_of = [](UtcTime t) {
        return floor<std::chrono::days>(t).time_since_epoch().count();
    };
    // A day's margin on each side keeps the sum inside the range whatever the time of day.
    const std::int64_t latest = day_of(UtcTime::max()) - day_of(now) - 1;
    // The offset is 2 here against 1 above because rounding down puts the minimum on day -106752,
    // while the maximum is on day 106751. With today as day 20000 the limits are -126750 and
    // 86750, so the sums land on days -106750 and 106750, both wholly inside the range.
    const std::int64_t earliest = day_of(UtcTime::min()) - day_of(now) + 2;
    // Has to come before the addition: turning a huge day count into nanoseconds would already
    // overflow. Negative counts within the limit are accepted and give an expiry in the past.
    if (days > latest || days < earliest) {
        throw Error(fmt::format(
            "--expires-in-days {} puts the expiry outside the years 1678 to 2262", days));
    }
    // The qualified name is needed because the parameter `days` hides the duration type of the
    // same name.
    return now + std::chrono::days(days);
}

// Resolves the key, then the label, then looks for a local duplicate, and only then builds a
// client. Errors up to the request leave by exception; from the request on they are printed.
void create(const N8nArgs& args, const db::PostgresDb& store, std::ostream& out,
            std::ostream& err, std::istream& in) {
    const std::string key =
        caller_key(args, "--api-key required for create (existing n8n API key)", in);
    const std::string& label = required(args.label, "--label required for create");

    // One label, one key: delete removes every row of a label.
    if (store.get_n8n_api_key_by_label(label)) {
        err << fmt::format("\n❌ API key '{}' already exists in local database\n", label);
        return;
    }

    const N8nClient client(key);
    core::api_key::CreateN8nApiKeyRequest request{label, std::nullopt};
    // Outside the try block, so an expiry out of range is thrown before n8n is asked for anything.
    // Without the option the request carries no expiry.
    if (args.expires_in_days) request.expires_at = expiry_after(*args.expires_in_days);
    core::api_key::N8nApiKeyResponse created;
    try {
        created = client.create_api_key(request);
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to create n8n API key: {}\n", e.what());
        return;
    }
    // Only warns on failure and carries on, because n8n has already issued the key and the lines
    // below are the one place it is shown.
    try {
        store.create_n8n_api_key(created.id, label,
                                 core::api_key::extract_last_eight(created.api_key),
                                 std::nullopt, to_store_time(created.expires_at));
    } catch (const std::exception& e) {
        err << fmt::format("\n⚠️  API key created but failed to store: {}\n", e.what());
    }
    out << "\n✅ n8n API Key created successfully!\n" << admin::kWideTop
        << "│  ⚠️  IMPORTANT: Save this API key now - it will not be shown again!       │\n"
        << admin::kWideBottom;
    // The label shown is the one n8n returned, while the row above is filed under the label that
    // was asked for.
    out << fmt::format("\nKey ID:    {}\n", created.id)
        << fmt::format("Label:     {}\n", created.label)
        << fmt::format("API Key:   {}\n", created.api_key);
    out << "\nUsage:\n"
        << fmt::format("  curl -H 'X-N8N-API-KEY: {}' {}/api/v1/workflows\n", created.api_key,
                       client.base_url());
}

// Works without the store: everything shown comes from n8n, so keys made elsewhere appear too.
void list(const N8nArgs& args, std::ostream& out, std::ostream& err, std::istream& in) {
    const N8nClient client(caller_key(args, "--api-key required for list", in));
    std::vector<core::api_key::N8nApiKeyInfo> keys;
    try {
        keys = client.list_api_keys();
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to list n8n API keys: {}\n", e.what());
        return;
    }
    out << "\n📋 n8n API Keys\n";
    if (keys.empty()) {
        out << "  (no API keys found)\n";
        return;
    }
    out << admin::kTableTop
        << "│ Label                       │ ID                                      │\n"
        << admin::kTableRule;
    // The padded widths 27 and 39 match the heading cells above and must change with them.
    for (const auto& k : keys) {
        out << "│ " << pad_right(admin::cut_name(k.label, 28, 24), 27) << " │ "
            << pad_right(k.id, 39) << " │\n";
    }
    out << admin::kTableBottom << fmt::format("\nTotal: {} key(s)\n", keys.size());
}

// n8n deletes by id, and the id is taken from the local row, so a label without a row ends here
// with no request sent.
void remove(const N8nArgs& args, const db::PostgresDb& store, std::ostream& out,
            std::ostream& err, std::istream& in) {
    const std::string key = caller_key(args, "--api-key required for delete", in);
    const std::string& label = required(args.label, "--label required for delete");
    const auto row = store.get_n8n_api_key_by_label(label);
    if (!row) {
        out << fmt::format("\n❌ API key '{}' not found in local database\n", label);
        return;
    }
    try {
        // The client is made inside the try block, so a failure to construct it is also reported
        // as a failed deletion. The row stays in place then, and the command can be run again.
        N8nClient(key).delete_api_key(row->n8n_key_id);
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to delete n8n API key: {}\n", e.what());
        return;
    }
    try {
        store.delete_n8n_api_key(label);
    } catch (const std::exception& e) {
        err << fmt::format(
            "\n⚠️  Deleted remotely, but the local record could not be removed: {}\n", e.what());
        return;
    }
    out << fmt::format("\n🗑️  API key '{}' deleted successfully\n", label);
}

// Reads the local row only and needs no API key; n8n is not contacted.
void verify(const N8nArgs& args, const db::PostgresDb& store, std::ostream& out) {
    const std::string& label = required(args.label, "--label required for verify");
    const auto row = store.get_n8n_api_key_by_label(label);
    if (!row) {
        out << "\n❌ API key not found in local database\n";
        return;
    }
    out << fmt::format("\n📋 n8n API Key: {}\n", label)
        << fmt::format("  Key ID:        {}\n", row->n8n_key_id)
        << fmt::format("  Last 8:        {}\n", row->api_key_last_eight)
        << fmt::format("  Created:       {}\n", db::utc_text(row->created_at));
    // An absent expiry prints no line at all, whereas an absent verification time below prints
    // "never".
    if (row->expires_at) {
        out << fmt::format("  Expires:       {}\n", db::utc_text(*row->expires_at));
    }
    if (row->last_verified) {
        out << fmt::format("  Last Verified: {}\n", db::utc_text(*row->last_verified));
    } else {
        out << "  Last Verified: never\n";
    }
}

}  // namespace

void n8n_command(const N8nArgs& args, std::ostream& out, std::ostream& err, std::istream& in,
                 const StoreOpener& open_store) {
    // Opened for list as well, which does not use it, so an unreachable database stops that action
    // too.
    const std::shared_ptr<db::PostgresDb> store = open_store();
    switch (args.action) {
        case N8nAction::Create: return create(args, *store, out, err, in);
        case N8nAction::List: return list(args, out, err, in);
        case N8nAction::Delete: return remove(args, *store, out, err, in);
        case N8nAction::Verify: return verify(args, *store, out);
    }
}

}  // namespace quorvane::workbench
