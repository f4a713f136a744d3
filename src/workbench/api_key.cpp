/*
 * Carries out one API key command against the key store and prints the result as text.
 * api_key_command opens the store, takes the key from the arguments or standard input where the
 * action needs one, and passes both to the function for that action. Exceptions from store calls
 * are caught there and become a line on err, whereas a missing --key or a store that cannot be
 * opened reaches the caller as an exception. Validation finds a key by its hash; revocation and
 * rotation use the id extracted from it.
 */
#include "workbench/api_key.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/api_key/api_key_service.hpp"
#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/text/display.hpp"
#include "workbench/admin_text.hpp"

namespace quorvane::workbench {

namespace {

namespace db = core::db;
using core::api_key::ApiKeyService;
using core::api_key::ApiKeyType;
using core::text::pad_left;
using core::text::pad_right;

std::string_view action_word(ApiKeyAction action) {
    switch (action) {
        case ApiKeyAction::Create: return "create";
        case ApiKeyAction::List: return "list";
        case ApiKeyAction::Validate: return "validate";
        case ApiKeyAction::Revoke: return "revoke";
        case ApiKeyAction::Rotate: return "rotate";
        case ApiKeyAction::Stats: return "stats";
    }
    // Reached only by a value outside the enumeration. With no default case above, compilers can
    // warn when a new action lacks its word.
    return "";
}

// The `--key` text of an action that needs it.
std::string required_key(const ApiKeyArgs& args, std::istream& in) {
    // Checked before secret_value, so standard input is not read when the option is absent.
    if (!args.key) throw Error(fmt::format("--key required for {}", action_word(args.action)));
    return admin::secret_value(*args.key, "--key", in);
}

// The type of a stored key-type text; a text the system never writes counts as user, as an
// unknown --key-type does.
ApiKeyType stored_type(std::string_view text) {
    constexpr std::array kTypes = {ApiKeyType::system, ApiKeyType::user, ApiKeyType::service,
                                   ApiKeyType::integration, ApiKeyType::emergency};
    // The comparison is exact and uses as_str, the same text that create stores. A type missing
    // from kTypes would be treated as user and get that type's grace period.
    for (ApiKeyType type : kTypes) {
        if (core::api_key::as_str(type) == text) return type;
    }
    return ApiKeyType::user;
}

void create(const ApiKeyArgs& args, const db::PostgresDb& store, const ApiKeyService& service,
            std::ostream& out, std::ostream& err) {
    // The default applies only when no name was given; an empty name is kept as it is.
    const std::string name = args.name.value_or("unnamed-key");
    core::api_key::CreateApiKeyResponse created;
    try {
        created = service.create_key({args.key_type, args.ttl});
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to create API key: {}\n", e.what());
        return;
    }
    // Only the hash of the key goes into the row, so the plain text cannot be printed again later.
    // The permissions are the same for every key made here, whatever its type.
    const auto config =
        db::CreateApiKeyConfig(created.key_id, ApiKeyService::hash_key(created.key),
                               std::string(core::api_key::prefix(args.key_type)), name,
                               std::string(core::api_key::as_str(args.key_type)))
            .with_permissions(nlohmann::json::array({"read", "write"}))
            .with_expires_at(created.expires_at);
    try {
        store.create_api_key(config);
    } catch (const std::exception& e) {
        // A key without its row is never accepted, so it is not shown.
        err << fmt::format("\n❌ Failed to store API key: {}\n", e.what());
        return;
    }
    out << "\n✅ API Key created successfully!\n" << admin::kWideTop
        << "│  ⚠️  IMPORTANT: Save this key now - it will not be shown again!           │\n"
        << admin::kWideBottom;
    // The key is printed only at this point, after its row has been stored.
    out << fmt::format("\nKey ID:   {}\n", created.key_id)
        << fmt::format("API Key:  {}\n", created.key)
        << fmt::format("Expires:  {}\n", db::utc_text(created.expires_at));
    if (!created.warning.empty()) out << fmt::format("\n⚠️  {}\n", created.warning);
}

// One row of the list; `usage` comes aligned (the header's text to the left, counts to the
// right).
std::string list_row(std::string_view status, std::string_view name, std::string_view type,
                     std::string_view usage, std::string_view last_used) {
    // The usage column is not padded here, because the header and the counts align differently;
    // callers must pass it already 8 columns wide.
    return "│ " + pad_right(status, 8) + " │ " + pad_right(name, 20) + " │ " +
           pad_right(type, 12) + " │ " + std::string(usage) + " │ " + pad_right(last_used, 15) +
           " │\n";
}

void list(const db::PostgresDb& store, std::ostream& out, std::ostream& err) {
    std::vector<db::ApiKeyRecord> keys;
    try {
        keys = store.list_api_keys();
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to list API keys: {}\n", e.what());
        return;
    }
    out << "\n📋 API Key List\n";
    // An empty list ends here, without a table or a total line.
    if (keys.empty()) {
        out << "  (no API keys found)\n";
        return;
    }
    out << admin::kTableTop
        << list_row("Status", "Name", "Type", pad_right("Usage", 8), "Last Used")
        << admin::kTableRule;
    for (const auto& k : keys) {
        // "✓ active" is exactly 8 characters, the width of the status column; other states are
        // shown as stored. Names of up to 20 characters fit their column whole, and longer ones
        // are cut to 17.
        out << list_row(k.status == "active" ? "✓ active" : k.status,
                        admin::cut_name(k.name, 21, 17), k.key_type,
                        pad_left(std::to_string(k.usage_count), 8),
                        k.last_used_at ? admin::minute_text(*k.last_used_at) : "never");
    }
    out << admin::kTableBottom << fmt::format("\nTotal: {} key(s)\n", keys.size());
}

bool passed(const std::optional<db::UtcTimestamp>& instant,
            std::chrono::system_clock::time_point now) {
    // An absent instant never counts as passed, so a key without an expiry does not expire. The
    // comparison is strict: at the exact instant the key is still accepted.
    return instant && *instant < now;
}

void validate(const std::string& key, const db::PostgresDb& store, std::ostream& out,
              std::ostream& err) {
    std::optional<db::ApiKeyRecord> found;
    try {
        // The store holds no plain keys, so the given key is hashed the same way as in create and
        // looked up by the result.
        found = store.get_api_key_by_hash(ApiKeyService::hash_key(key));
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Validation error: {}\n", e.what());
        return;
    }
    if (!found) {
        out << "\n❌ API Key is invalid or not found\n";
        return;
    }
    // The refusals of the HTTP access layer, in its order.
    if (found->status != "active") {
        out << fmt::format("\n❌ API Key is {}\n", found->status);
        return;
    }
    // Taken once, so that expiry and grace period are judged against the same moment.
    const auto now = std::chrono::system_clock::now();
    if (passed(found->expires_at, now)) {
        out << "\n❌ API Key is expired\n";
        return;
    }
    // The grace end matters only while rotation is required. A key marked for rotation without a
    // grace end is still accepted.
    if (found->rotation_required && passed(found->grace_period_end, now)) {
        out << "\n❌ API Key rotation grace period has ended\n";
        return;
    }
    try {
        store.update_api_key_usage(found->key_id, std::nullopt);
    } catch (const std::exception&) {
        // A use that could not be counted does not make the key less valid.
    }
    // The record was read before the usage update, so one is added to include the present use.
    out << "\n✅ API Key is valid\n" << fmt::format("Key ID:  {}\n", found->key_id)
        << fmt::format("Name:    {}\n", found->name)
        << fmt::format("Type:    {}\n", found->key_type)
        << fmt::format("Usage:   {} times\n", found->usage_count + 1);
    // A key within its grace period is valid, but its holder is reminded that it must be replaced.
    if (found->rotation_required) {
        out << fmt::format("⚠️  Rotation required: {}\n",
                           found->rotation_reason.value_or("unknown"));
    }
}

void revoke(const std::string& key, const db::PostgresDb& store, std::ostream& out,
            std::ostream& err) {
    // The hash is not looked up here: the id alone selects the row.
    const std::string key_id = ApiKeyService::extract_key_id(key);
    bool changed = false;
    try {
        changed = store.revoke_api_key(key_id);
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to revoke API key: {}\n", e.what());
        return;
    }
    // The store call succeeded but changed nothing, which is reported apart from a failed call.
    if (!changed) {
        err << fmt::format("\n❌ No API key with id {} found\n", key_id);
        return;
    }
    out << fmt::format("\n🔴 API Key {} revoked successfully\n", key_id);
}

void rotate(const std::string& key, const db::PostgresDb& store, const ApiKeyService& service,
            std::ostream& out, std::ostream& err) {
    const std::string key_id = ApiKeyService::extract_key_id(key);
    // Stays false both when the key is not found and when the update changes no row, so the two
    // cases share one message below.
    bool changed = false;
    // Printed only when changed is true, and by then it has been assigned.
    db::UtcTimestamp grace_end{};
    try {
        // The grace period belongs to the key's own type, whatever --key-type says.
        if (auto found = store.get_api_key_by_key_id(key_id)) {
            // No replacement key is made here. The row is marked with a reason and a deadline, and
            // validate refuses a marked key once that deadline has passed.
            grace_end = service.calculate_grace_period_end(stored_type(found->key_type));
            changed = store.require_api_key_rotation(key_id, "manual rotation requested",
                                                     grace_end);
        }
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Rotation request failed: {}\n", e.what());
        return;
    }
    if (!changed) {
        err << fmt::format("\n❌ No API key with id {} found\n", key_id);
        return;
    }
    out << fmt::format("\n🔄 Rotation requested for key: {}\n", key_id)
        << fmt::format("Grace period ends: {}\n", db::utc_text(grace_end));
}

void stats(const db::PostgresDb& store, const ApiKeyService& service, std::ostream& out,
           std::ostream& err) {
    try {
        // Fetched before anything is printed, so a failed query leaves no half-drawn box.
        const db::ApiKeyStats s = store.get_api_key_stats();
        // The rotation label is one character longer than the others, so its number gets 4 columns
        // instead of 5 and the right edge stays in line. These widths are minimums: a longer
        // number pushes the edge out.
        out << "\n📊 API Key Statistics\n" << admin::kSmallTop
            << fmt::format("│  Total Keys:       {:5}              │\n", s.total)
            << fmt::format("│  Active Keys:      {:5}              │\n", s.active)
            << fmt::format("│  Expired Keys:     {:5}              │\n", s.expired)
            << fmt::format("│  Rotation Required: {:4}              │\n", s.rotation_required)
            << fmt::format("│  Anomalies (24h):  {:5}              │\n", s.anomalies_last_24h)
            << admin::kSmallBottom;
    } catch (const std::exception& e) {
        err << fmt::format("\n⚠️  Failed to get stats: {}\n", e.what());
    }
    // The thresholds come from the service, not the store, so they are shown even when the
    // statistics could not be read.
    const auto& c = service.get_config();
    // The error rate is held as a fraction and multiplied for display: 0.25 would appear as 25.0%.
    out << admin::kSmallTop << "│  Anomaly Detection Thresholds           │\n" << admin::kSmallRule
        << fmt::format("│  Requests/minute:    {:5}              │\n", c.requests_per_minute)
        << fmt::format("│  Requests/hour:      {:5}              │\n", c.requests_per_hour)
        << fmt::format("│  Error rate:         {:5.1f}%            │\n",
                       c.error_rate_threshold * 100.0)
        << fmt::format("│  Unique IPs/hour:    {:5}              │\n", c.unique_ips_per_hour)
        << fmt::format("│  Lockout threshold:  {:5}              │\n", c.lockout_threshold)
        << admin::kSmallBottom;
}

}  // namespace

void api_key_command(const ApiKeyArgs& args, std::ostream& out, std::ostream& err,
                     std::istream& in, const StoreOpener& open_store) {
    // Opened before the switch, so a store failure comes before any check for --key or read of
    // standard input. The opener must return a non-null pointer, since every action dereferences
    // it; holding it here keeps the store alive until the action returns.
    const std::shared_ptr<db::PostgresDb> store = open_store();
    const ApiKeyService service;
    switch (args.action) {
        case ApiKeyAction::Create: return create(args, *store, service, out, err);
        case ApiKeyAction::List: return list(*store, out, err);
        case ApiKeyAction::Validate: return validate(required_key(args, in), *store, out, err);
        case ApiKeyAction::Revoke: return revoke(required_key(args, in), *store, out, err);
        case ApiKeyAction::Rotate:
            return rotate(required_key(args, in), *store, service, out, err);
        case ApiKeyAction::Stats: return stats(*store, service, out, err);
    }
}

core::api_key::ApiKeyType parse_key_type(const std::optional<std::string>& text) {
    using core::api_key::ApiKeyType;
    if (!text) return ApiKeyType::user;
    std::string lowered;
    icu::UnicodeString::fromUTF8(*text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    constexpr ApiKeyType kTypes[] = {ApiKeyType::system, ApiKeyType::user, ApiKeyType::service,
                                     ApiKeyType::integration, ApiKeyType::emergency};
    // "Service" matches service after lowering, while an unknown word such as "svc" falls through
    // to user without an error.
    for (auto type : kTypes) {
        if (lowered == core::api_key::to_string(type)) return type;
    }
    return ApiKeyType::user;
}

}  // namespace quorvane::workbench
