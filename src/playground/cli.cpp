/*
 * Declares the workbench's sub-commands and turns the arguments of one run into a typed record.
 * parse builds a fresh Table, whose constructor registers the commands with CLI11, giving each one
 * storage for its raw values and a function that builds its record. Table::parse lets CLI11 check
 * and fill that storage, then calls the builder of the command that was parsed; when the command
 * line ends the run itself, an exit is returned instead. The action words work both ways: a word's
 * position gives the enumerator, and to_string reads the word back by that position.
 */
#include "playground/cli.hpp"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text/number.hpp"
#include "cli/command_line.hpp"

namespace quorvane::playground::cli {
namespace {

// The order is part of the meaning: a word's position is cast to ApiKeyAction and back, so
// "revoke", at position 3, stands for the enumerator of value 3. Reordering the words or the
// enumeration alone would silently swap actions.
constexpr std::array<std::string_view, 6> kApiKeyActions = {"create", "list",   "validate",
                                                            "revoke", "rotate", "stats"};
// Shared by GiteaAction and N8nAction, so both enumerations must number their values in this
// order. A word added for one of them is accepted for the other too.
constexpr std::array<std::string_view, 4> kTokenActions = {"create", "list", "delete", "verify"};

// Linear search for an exact match. The result N means that the word is absent; the builders cast
// the result without testing for N, and rely on the one_of check on the same argument to have
// refused such a word during parsing.
template <std::size_t N>
std::size_t index_of(const std::array<std::string_view, N>& words, const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) return i;
    }
    return N;
}

template <std::size_t N>
CLI::Validator one_of(const std::array<std::string_view, N>& words) {
    // Takes its words from the array that index_of searches, so the accepted words and the
    // positions come from one list.
    return quorvane::cli::word_check({words.begin(), words.end()});
}

// A check of a numeric value through the number readers; `what` names the type in the error.
template <typename Reader>
CLI::Validator number(Reader reader, const std::string& what) {
    // The number read here is thrown away; only success counts. The builder reads the same text
    // again, so an option's check and its builder must use the same reader, or a text that passes
    // here could give an empty optional there.
    return quorvane::cli::number_check([reader](std::string_view v) { return reader(v).has_value(); }, what);
}

const auto kU16 = [](std::string_view s) { return core::text::parse_u16(s); };
const auto kU32 = [](std::string_view s) { return core::text::parse_u32(s); };
const auto kU64 = [](std::string_view s) { return core::text::parse_u64(s); };
const auto kI32 = [](std::string_view s) { return core::text::parse_i32(s); };
const auto kI64 = [](std::string_view s) { return core::text::parse_i64(s); };

// The raw values of every argument. CLI11 writes into these while parsing; they are turned into
// the typed records afterwards.
struct Raw {
    // Positional texts. What a slot holds depends on the command: text2 is DAYS for backup and
    // NAME for api-key. A declaration and its builder have to agree on the slot.
    std::string text1, text2;
    std::vector<std::string> list1, list2;
    bool flag1 = false, flag2 = false;
    // Values of the named options, by key. CLI11 keeps references to the mapped strings, which
    // std::map leaves in place when further keys are inserted; a container that relocates its
    // elements would break them.
    std::map<std::string, std::string> options;
};

// One sub-command: its CLI11 app, its raw values and the function that builds its record.
struct Entry {
    // Not owned: the sub-command belongs to the CLI11 app that created it, so it lives as long as
    // the table's command line.
    CLI::App* app = nullptr;
    // Held on the heap because CLI11 keeps references into it. Moving an Entry, as the vector does
    // when it grows, moves just the pointer and leaves the values at their address.
    std::unique_ptr<Raw> raw = std::make_unique<Raw>();
    // Receives the entry as an argument instead of capturing it, since a captured reference would
    // dangle once the vector of entries grows.
    std::function<Commands(const Entry&)> build;

    // Adds an option taking one text value, given at most once.
    CLI::Option* option(const std::string& names, const std::string& key,
                        const std::string& value_name, const std::string& help) {
        // Indexing creates the empty string that CLI11 will fill. The key therefore exists from
        // declaration on, and text can use at() whether or not the option is given. The Throw
        // policy makes a repeated option a parse error instead of letting one of the values win.
        return app->add_option(names, raw->options[key], help)
            ->type_name(value_name)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    // The target must be a member of this entry's raw values, because CLI11 writes to it later,
    // during parsing.
    CLI::Option* flag(const std::string& names, bool& target, const std::string& help) {
        return app->add_flag(names, target, help)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    CLI::Option* positional(const std::string& name, std::string& target,
                            const std::string& help, bool required) {
        // The empty type name keeps CLI11 from showing a value type next to the argument in the
        // help.
        auto* opt = app->add_option(name, target, help)->type_name("");
        if (required) opt->required();
        return opt;
    }

    // Accepts any one of an argument's declared names, so "--count" finds the option declared as
    // "-c,--count"; a positional is found by its name, such as "UUID". CLI11 throws for a name
    // that was not declared, so a rename must reach the builder too.
    bool given(const std::string& names) const { return app->count(names) > 0; }
    // Absence is decided by the count and not by an empty string, so the default that help shows
    // for an option is never returned as if the user had typed it.
    std::optional<std::string> text(const std::string& names, const std::string& key) const {
        if (!given(names)) return std::nullopt;
        return raw->options.at(key);
    }
};

using quorvane::cli::comma_pieces;

// Holds the whole command line for one parse. CLI11 writes through references into the entries'
// raw values, so the entries have to outlive the call to line_.parse.
class Table {
public:
    Table() : line_(kProgramName, "Quorvane Development Server", kVersion) {
        define();
        line_.add_help_command();
    }

    ParseOutcome parse(const std::vector<std::string>& args) {
        // A value here means the run ends without a command, so no builder is called; builders may
        // rely on the checks having passed.
        if (auto exit = line_.parse(args)) return *exit;
        // Entries are tried in the order of define, and the first one that CLI11 marked as parsed
        // supplies the record.
        for (const auto& entry : entries_) {
            if (entry.app->parsed()) return Cli{entry.build(entry)};
        }
        return line_.usage_error("a subcommand is required");
    }

private:
    // Registers a sub-command and returns its entry for adding arguments. The reference holds only
    // until the next add, which may make the vector reallocate; that is why each block in define
    // keeps its own and lets it go at the closing brace.
    Entry& add(const std::string& name, const std::string& about,
               std::function<Commands(const Entry&)> build) {
        Entry entry;
        entry.app = line_.app().add_subcommand(name, about);
        entry.build = std::move(build);
        // The app pointer and the address of the raw values survive this move, so arguments can be
        // attached afterwards.
        entries_.push_back(std::move(entry));
        return entries_.back();
    }

    // Each block pairs a builder with the arguments it reads. Inside a builder, e is its own
    // parameter and not the block's variable. Builders run after a successful parse, whereas the
    // calls below them run now.
    void define() {
        {
            auto& e = add("register", "Register a video file",
                          [](const Entry& e) { return Register{e.raw->text1}; });
            e.positional("PATH", e.raw->text1, "Video file path or URL", true);
        }
        {
            auto& e = add("process", "Process video (generate all JSON files)", [](const Entry& e) {
                Process p;
                p.target = e.raw->text1;
                // The list is set only when the option was given, so a handler can tell no choice
                // from a list.
                if (e.given("--modules")) p.modules = comma_pieces(e.raw->list1);
                if (e.given("--cloud")) p.cloud = comma_pieces(e.raw->list2);
                p.force = e.raw->flag1;
                p.resume = e.raw->flag2;
                return p;
            });
            e.positional("TARGET", e.raw->text1, "UUID or path", true);
            // Each occurrence takes exactly one value, so in "-m asr video.mp4" the path is left
            // for TARGET. TakeAll gathers repeats: "-m asr,cut -m ocr" stores "asr,cut" and "ocr",
            // and the builder passes both to comma_pieces.
            e.app->add_option("-m,--modules", e.raw->list1,
                              "Modules to process (comma separated: "
                              "asr,cut,asrx,yolo,ocr,face,pose,story,caption) If not specified, "
                              "processes all modules")
                ->type_name("MODULES")
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            // Same one-value and gathering rules as --modules, stored in the second list so that
            // the two choices stay apart.
            e.app->add_option("--cloud", e.raw->list2,
                              "Modules to process via cloud (comma separated) Example: --cloud "
                              "asr,yolo")
                ->type_name("CLOUD")
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            e.flag("--force", e.raw->flag1,
                   "Force reprocess even if JSON exists (skip completeness check)");
            e.flag("--resume", e.raw->flag2,
                   "Resume from last checkpoint if processing was interrupted");
        }
        {
            auto& e = add("chunk", "Generate chunks and store in database",
                          [](const Entry& e) { return Chunk{e.raw->text1}; });
            e.positional("UUID", e.raw->text1, "UUID", true);
        }
        {
            auto& e = add("story", "Generate story for cut scenes",
                          [](const Entry& e) { return Story{e.raw->text1}; });
            e.positional("UUID", e.raw->text1, "UUID", true);
        }
        {
            auto& e = add("vectorize", "Vectorize chunks",
                          [](const Entry& e) { return Vectorize{e.raw->text1}; });
            e.positional("UUID", e.raw->text1, "UUID (or 'all' for all)", true);
        }
        {
            auto& e = add("play", "Play video with overlays",
                          [](const Entry& e) { return Play{e.raw->text1}; });
            e.positional("TARGET", e.raw->text1, "Video path or UUID", true);
        }
        {
            auto& e = add("watch", "Start watching directories", [](const Entry& e) {
                Watch w;
                // Handed on as one text; the commas are not split here.
                if (e.given("DIRECTORIES")) w.directories = e.raw->text1;
                return w;
            });
            e.positional("DIRECTORIES", e.raw->text1, "Directories to watch (comma separated)",
                         false);
        }
        {
            auto& e = add("system", "Check system resources and recommend processing strategy",
                          [](const Entry& e) { return System{e.raw->flag1}; });
            e.flag("--gpu", e.raw->flag1, "Show detailed GPU info (NVIDIA/MPS)");
        }
        {
            auto& e = add("server", "Start API server", [](const Entry& e) {
                Server s;
                if (auto host = e.text("--host", "host")) s.host = *host;
                // Left unset without --port, so the setting named in the help can be applied
                // later, outside the parser.
                if (auto port = e.text("--port", "port")) s.port = core::text::parse_u16(*port);
                return s;
            });
            // default_str changes only the help text. Without --host the value is the one Server
            // starts with, so a changed default has to be changed in both places.
            e.option("--host", "host", "HOST", "Host")->default_str("127.0.0.1");
            e.option("--port", "port", "PORT",
                     "Port (defaults to QUORVANE_SERVER_PORT env var, or 3002)")
                ->check(number(kU16, "an integer from 0 to 65535"));
        }
        {
            auto& e = add("worker", "Start job worker", [](const Entry& e) {
                Worker w;
                if (auto v = e.text("--max-concurrent", "max_concurrent")) {
                    // Dereferencing is sound because the kU64 check on this option has already
                    // refused any text that parse_u64 cannot read.
                    w.max_concurrent = static_cast<std::size_t>(*core::text::parse_u64(*v));
                }
                if (auto v = e.text("--poll-interval", "poll_interval")) {
                    w.poll_interval = core::text::parse_u64(*v);
                }
                if (auto v = e.text("--batch-size", "batch_size")) {
                    // Read as signed, so the parser itself does not exclude zero or negative
                    // sizes.
                    w.batch_size = core::text::parse_i32(*v);
                }
                return w;
            });
            e.option("--max-concurrent", "max_concurrent", "MAX_CONCURRENT",
                     "Max concurrent processors")
                ->check(number(kU64, "an unsigned integer"));
            e.option("--poll-interval", "poll_interval", "POLL_INTERVAL",
                     "Poll interval in seconds")
                ->check(number(kU64, "an unsigned 64-bit integer"));
            e.option("--batch-size", "batch_size", "BATCH_SIZE", "Batch size")
                ->check(number(kI32, "a signed 32-bit integer"));
        }
        {
            auto& e = add("query", "Query using RAG",
                          [](const Entry& e) { return Query{e.raw->text1}; });
            e.positional("QUERY", e.raw->text1, "Query text", true);
        }
        {
            auto& e = add("lookup", "Lookup UUID from path",
                          [](const Entry& e) { return Lookup{e.raw->text1}; });
            e.positional("PATH", e.raw->text1, "File path", true);
        }
        {
            auto& e = add("resolve", "Resolve path from UUID",
                          [](const Entry& e) { return Resolve{e.raw->text1}; });
            e.positional("UUID", e.raw->text1, "UUID", true);
        }
        {
            auto& e = add("thumbnails", "Generate thumbnails for videos", [](const Entry& e) {
                Thumbnails t;
                if (e.given("UUID")) t.uuid = e.raw->text1;
                // Without --count the record keeps its own initial count; the "6" below is only
                // what help shows, and the two must be kept equal.
                if (auto c = e.text("--count", "count")) t.count = *core::text::parse_u32(*c);
                return t;
            });
            e.positional("UUID", e.raw->text1,
                         "UUID (optional, generates for all if not specified)", false);
            e.option("-c,--count", "count", "COUNT", "Number of thumbnails per video")
                ->default_str("6")
                ->check(number(kU32, "an unsigned 32-bit integer"));
        }
        {
            auto& e = add("status", "Show storage status report", [](const Entry& e) {
                Status s;
                if (e.given("UUID")) s.uuid = e.raw->text1;
                return s;
            });
            e.positional("UUID", e.raw->text1, "UUID (optional, shows all if not specified)",
                         false);
        }
        {
            auto& e = add("backup", "Manage output backups", [](const Entry& e) {
                Backup b;
                // Kept as text and not mapped to an enumerator, so parsing accepts any word here,
                // unlike the actions of the token commands.
                b.action = e.raw->text1;
                // DAYS is a positional, so it comes from text2 and not from the options map; its
                // kU32 check is declared below.
                if (e.given("DAYS")) b.days = core::text::parse_u32(e.raw->text2);
                return b;
            });
            e.positional("ACTION", e.raw->text1, "Action: list, cleanup, verify", true);
            e.positional("DAYS", e.raw->text2, "Days to keep (for cleanup)", false)
                ->check(number(kU32, "an unsigned 32-bit integer"));
        }
        {
            auto& e = add("api-key", "Manage API keys", [](const Entry& e) {
                ApiKey k;
                // For "rotate" index_of gives 4, which becomes the enumerator of value 4. The
                // one_of check below keeps the not-found result 6 from reaching the cast.
                k.action = static_cast<ApiKeyAction>(index_of(kApiKeyActions, e.raw->text1));
                if (e.given("NAME")) k.name = e.raw->text2;
                // Stays text in the record; parse_key_type does the mapping to a type, and an
                // unknown word is no usage error.
                k.key_type = e.text("--key-type", "key_type");
                if (auto t = e.text("--ttl", "ttl")) k.ttl = core::text::parse_i64(*t);
                k.key = e.text("--key", "key");
                return k;
            });
            e.positional("ACTION", e.raw->text1,
                         "Action: create, list, validate, revoke, rotate, stats", true)
                ->check(one_of(kApiKeyActions));
            e.positional("NAME", e.raw->text2, "Key name (for create)", false);
            e.option("--key-type", "key_type", "KEY_TYPE",
                     "Key type (system, user, service, integration, emergency)");
            e.option("--ttl", "ttl", "TTL", "TTL in days (for create)")
                ->check(number(kI64, "a signed 64-bit integer"));
            // A value of "-" is stored as that text; standard input is not read during parsing.
            e.option("--key", "key", "KEY",
                     "API key to validate/revoke ('-': read from standard input)");
        }
        {
            auto& e = add("gitea", "Manage Gitea API tokens", [](const Entry& e) {
                Gitea g;
                // Uses the four token words: "delete" is at position 2, so GiteaAction must give
                // its matching enumerator that value.
                g.action = static_cast<GiteaAction>(index_of(kTokenActions, e.raw->text1));
                g.username = e.text("--username", "username");
                g.password = e.text("--password", "password");
                g.token_name = e.text("--token-name", "token_name");
                g.scopes = e.text("--scopes", "scopes");
                return g;
            });
            e.positional("ACTION", e.raw->text1, "Action: create, list, delete, verify", true)
                ->check(one_of(kTokenActions));
            e.option("--username", "username", "USERNAME", "Gitea username");
            e.option("--password", "password", "PASSWORD",
                     "Gitea password (for create/list/delete; '-': read from standard input)");
            e.option("--token-name", "token_name", "TOKEN_NAME",
                     "Token name (for create/delete)");
            e.option("--scopes", "scopes", "SCOPES",
                     "Token scopes (comma separated: read:repository,write:issue)");
        }
        {
            auto& e = add("n8n", "Manage n8n API keys", [](const Entry& e) {
                N8n n;
                // Same word list and cast as for Gitea, but into a separate enumeration with its
                // own numbering to keep in step.
                n.action = static_cast<N8nAction>(index_of(kTokenActions, e.raw->text1));
                n.api_key = e.text("--api-key", "api_key");
                n.label = e.text("--label", "label");
                if (auto d = e.text("--expires-in-days", "expires_in_days")) {
                    // Assigned as an optional, with no dereference; the kI64 check admits negative
                    // numbers, so a limit on the range is left to the handler.
                    n.expires_in_days = core::text::parse_i64(*d);
                }
                return n;
            });
            e.positional("ACTION", e.raw->text1, "Action: create, list, delete, verify", true)
                ->check(one_of(kTokenActions));
            e.option("--api-key", "api_key", "API_KEY",
                     "n8n API key (for create/list/delete; '-': read from standard input)");
            e.option("--label", "label", "LABEL", "API key label (for create/delete)");
            e.option("--expires-in-days", "expires_in_days", "EXPIRES_IN_DAYS",
                     "Expiration days (for create)")
                ->check(number(kI64, "a signed 64-bit integer"));
        }
    }

    quorvane::cli::CommandLine line_;
    std::vector<Entry> entries_;
};

}  // namespace

// Inverse of the cast in the api-key builder. The value must be one of 0 to 5, as the array access
// is not range-checked. The view points at a string literal, so it stays valid for the whole run.
std::string_view to_string(ApiKeyAction action) noexcept {
    return kApiKeyActions[static_cast<std::size_t>(action)];
}
// Needs a value from 0 to 3, the positions in the token words.
std::string_view to_string(GiteaAction action) noexcept {
    return kTokenActions[static_cast<std::size_t>(action)];
}
// Reads the same array as the Gitea overload, so both print the same word for the same value.
std::string_view to_string(N8nAction action) noexcept {
    return kTokenActions[static_cast<std::size_t>(action)];
}

ParseOutcome parse(const std::vector<std::string>& args) {
    // Built anew for each call, so no values or counts from an earlier parse can show up in this
    // one.
    Table table;
    return table.parse(args);
}

// Maps the text of --key-type to a type, ignoring case and never failing: "SERVICE" is compared as
// "service", while a missing or unknown word gives user. A caller that must refuse unknown words
// has to test the text itself.
core::api_key::ApiKeyType parse_key_type(const std::optional<std::string>& text) {
    using core::api_key::ApiKeyType;
    if (!text) return ApiKeyType::user;
    std::string lowered;
    icu::UnicodeString::fromUTF8(*text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    // A type missing from this list can't be chosen by name and would fall through to user.
    constexpr ApiKeyType kTypes[] = {ApiKeyType::system, ApiKeyType::user, ApiKeyType::service,
                                     ApiKeyType::integration, ApiKeyType::emergency};
    for (auto type : kTypes) {
        if (lowered == core::api_key::to_string(type)) return type;
    }
    return ApiKeyType::user;
}

}  // namespace quorvane::playground::cli
