/*
 * Manages a Gitea user's access tokens from the command line and keeps a local row for tokens it
 * creates. gitea_command opens the store, builds the client and passes both by reference to one
 * handler per action. Handlers check their options first and let that error escape, then call
 * Gitea, and touch the table only after Gitea has succeeded. A failed remote call is printed on
 * `err` and leaves the table as it was.
 */
#include "workbench/gitea.hpp"

#include <exception>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/text/display.hpp"
#include "workbench/admin_text.hpp"

namespace quorvane::workbench {

namespace {

namespace db = core::db;
using core::api_key::GiteaClient;
using core::api_key::GiteaScope;
using core::text::pad_left;
using core::text::pad_right;

// Supplies the last word of the "required for" message. The switch has no default, so a compiler
// can point out an enumerator added without a word; the return after it serves values outside the
// enumeration.
std::string_view action_word(GiteaAction action) {
    switch (action) {
        case GiteaAction::Create: return "create";
        case GiteaAction::List: return "list";
        case GiteaAction::Delete: return "delete";
        case GiteaAction::Verify: return "verify";
    }
    return "";
}

// Tests presence only: an option given as an empty string passes. The result refers into the
// caller's arguments, so they must outlive it. A missing token name under create gives
// "--token-name required for create".
const std::string& required(const std::optional<std::string>& value, std::string_view option,
                            GiteaAction action) {
    if (!value) throw Error(fmt::format("--{} required for {}", option, action_word(action)));
    return *value;
}

// Returns a view into the same characters, valid only as long as they are. For " a b " the first
// kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3 and the inner space stays.
// Text of nothing but space gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The user name, password and token name of create and delete, checked in that order.
struct Credentials {
    std::string username;
    std::string password;
};

// The user name is tested before the password, which fixes which missing option gets reported. A
// password of "-" is read from `in` here, so create and remove may have consumed that line before
// they find the token name missing.
Credentials credentials(const GiteaArgs& args, std::istream& in) {
    Credentials c;
    c.username = required(args.username, "username", args.action);
    c.password = admin::secret_value(required(args.password, "password", args.action),
                                     "--password", in);
    return c;
}

// Option errors leave by exception before Gitea is contacted. The two remote and local steps have
// separate try blocks because their failures end differently: the first returns, the second goes
// on.
void create(const GiteaArgs& args, const db::PostgresDb& store, const GiteaClient& client,
            std::ostream& out, std::ostream& err, std::istream& in) {
    const Credentials c = credentials(args, in);
    const std::string& token_name = required(args.token_name, "token-name", args.action);

    const std::vector<GiteaScope> scopes = parse_scopes(args.scopes);
    core::api_key::GiteaTokenResponse token;
    try {
        token = client.create_token({c.username, c.password, token_name, scopes});
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to create Gitea token: {}\n", e.what());
        return;
    }
    // Built from the parsed scopes, not from the option's text, so pieces that parse_scopes
    // dropped are not recorded. The default scopes become ["read:repository","write:repository"].
    nlohmann::json scope_texts = nlohmann::json::array();
    for (const GiteaScope& s : scopes) scope_texts.push_back(std::string(s.as_str()));
    // A store failure warns and falls through on purpose: the token already exists at Gitea, and
    // returning here would lose the only printing of its SHA1.
    try {
        store.create_gitea_token(token.id, c.username, token_name, token.token_last_eight,
                                 scope_texts, std::nullopt);
    } catch (const std::exception& e) {
        err << fmt::format("\n⚠️  Token created but failed to store: {}\n", e.what());
    }
    out << "\n✅ Gitea Token created successfully!\n" << admin::kWideTop
        << "│  ⚠️  IMPORTANT: Save this token now - it will not be shown again!         │\n"
        << admin::kWideBottom;
    out << fmt::format("\nToken ID:   {}\n", token.id)
        << fmt::format("Token Name: {}\n", token.name)
        << fmt::format("SHA1:       {}\n", token.sha1)
        << fmt::format("Last 8:     {}\n", token.token_last_eight)
        << "\nAuthorization Header:\n"
        << fmt::format("  Authorization: token {}\n", token.sha1);
}

// The rows come from Gitea; the table contributes only the last column, with one lookup per token
// by user and token name.
void list(const GiteaArgs& args, const db::PostgresDb& store, const GiteaClient& client,
          std::ostream& out, std::ostream& err, std::istream& in) {
    const Credentials c = credentials(args, in);
    std::vector<core::api_key::GiteaTokenInfo> tokens;
    try {
        tokens = client.list_tokens(c.username, c.password);
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to list Gitea tokens: {}\n", e.what());
        return;
    }
    out << fmt::format("\n📋 Gitea Tokens for user: {}\n", c.username);
    if (tokens.empty()) {
        out << "  (no tokens found)\n";
        return;
    }
    out << admin::kTableTop
        << "│ ID       │ Name                 │ Last 8    │ Registered                  │\n"
        << admin::kTableRule;
    for (const auto& t : tokens) {
        bool registered = false;
        try {
            registered = store.get_gitea_token_by_name(c.username, t.name).has_value();
        } catch (const std::exception&) {
            // Shown as not registered: the list is Gitea's, the mark only a hint.
        }
        // The widths 8, 20, 9 and 27 match the cells of the heading above; change both together or
        // the columns drift apart.
        out << "│ " << pad_left(std::to_string(t.id), 8) << " │ "
            << pad_right(admin::cut_name(t.name, 21, 17), 20) << " │ "
            << pad_right(t.token_last_eight, 9) << " │ " << pad_right(registered ? "✓" : "-", 27)
            << " │\n";
    }
    out << admin::kTableBottom << fmt::format("\nTotal: {} token(s)\n", tokens.size());
}

// Gitea is asked first. In the reverse order a refused remote deletion would leave a live token
// without its local record.
void remove(const GiteaArgs& args, const db::PostgresDb& store, const GiteaClient& client,
            std::ostream& out, std::ostream& err, std::istream& in) {
    const Credentials c = credentials(args, in);
    const std::string& token_name = required(args.token_name, "token-name", args.action);
    try {
        client.delete_token(c.username, c.password, token_name);
    } catch (const std::exception& e) {
        err << fmt::format("\n❌ Failed to delete Gitea token: {}\n", e.what());
        return;
    }
    // No row is no failure: a token made elsewhere was never recorded.
    try {
        store.delete_gitea_token(c.username, token_name);
    } catch (const std::exception& e) {
        err << fmt::format(
            "\n⚠️  Deleted remotely, but the local record could not be removed: {}\n", e.what());
        return;
    }
    out << fmt::format("\n🗑️  Token '{}' deleted successfully\n", token_name);
}

// Answers from the local row alone: it takes no client and asks for no password. A missing row is
// reported on `out` and is no error to the caller.
void verify(const GiteaArgs& args, const db::PostgresDb& store, std::ostream& out) {
    const std::string& token_name = required(args.token_name, "token-name", args.action);
    const std::string username = args.username.value_or("unknown");
    const auto row = store.get_gitea_token_by_name(username, token_name);
    if (!row) {
        out << "\n❌ Token not found in local database\n";
        return;
    }
    out << fmt::format("\n📋 Gitea Token: {}\n", token_name)
        << fmt::format("  User:         {}\n", row->gitea_user)
        << fmt::format("  Token ID:     {}\n", row->gitea_token_id)
        << fmt::format("  Last 8:       {}\n", row->token_last_eight)
        << fmt::format("  Scopes:       {}\n", row->scopes.dump())
        << fmt::format("  Created:      {}\n", db::utc_text(row->created_at));
    if (row->last_verified) {
        out << fmt::format("  Last Verified: {}\n", db::utc_text(*row->last_verified));
    } else {
        out << "  Last Verified: never\n";
    }
}

}  // namespace

std::vector<GiteaScope> parse_scopes(const std::optional<std::string>& text) {
    if (!text) return {GiteaScope::ReadRepository, GiteaScope::WriteRepository};
    std::vector<GiteaScope> scopes;
    std::string_view rest = *text;
    // The piece is handled before the end test, so text without a comma still gets one pass and
    // the part after the last comma is not lost. With no comma left, substr(0, npos) takes the
    // whole rest.
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trimmed(rest.substr(0, comma));
        // Copies the matching entry of the known scopes. A scope named twice is pushed twice, and
        // when no piece matches the result is empty; the default pair applies only to an absent
        // option.
        for (const GiteaScope& s : GiteaScope::all()) {
            if (s.as_str() == piece) {
                scopes.push_back(s);
                break;
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return scopes;
}

void gitea_command(const GiteaArgs& args, std::ostream& out, std::ostream& err,
                   std::istream& in, const StoreOpener& open_store) {
    // This pointer keeps the store alive for the whole call, since the handlers receive plain
    // references.
    const std::shared_ptr<db::PostgresDb> store = open_store();
    const GiteaClient client;
    switch (args.action) {
        case GiteaAction::Create: return create(args, *store, client, out, err, in);
        case GiteaAction::List: return list(args, *store, client, out, err, in);
        case GiteaAction::Delete: return remove(args, *store, client, out, err, in);
        case GiteaAction::Verify: return verify(args, *store, out);
    }
}

}  // namespace quorvane::workbench
