/*
 * Turns a command line into one typed command record, driven by a table instead of code for each
 * option. Four functions list the sub-commands with their argument rows and a build function;
 * Parser registers the rows with CLI11 and gives each a Slot to write into. After a successful
 * parse, the sub-command that was used passes its slots, by field name, to its build function,
 * which makes the record. Numbers are held as text and read twice by the same reader, once to
 * check them and once to convert them. The two programs differ only in their Program texts and one
 * switch.
 */
#include "cli/args.hpp"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "cli/command_line.hpp"
#include "core/text/number.hpp"

namespace quorvane::cli {
namespace {

// The action words as typed, in the order of their enums.
constexpr std::array<std::string_view, 6> kApiKeyWords = {"create", "list",   "validate",
                                                          "revoke", "rotate", "stats"};
// The actions of `gitea` and `n8n`.
constexpr std::array<std::string_view, 4> kTokenWords = {"create", "list", "delete", "verify"};
// Parallel to kApiKeyWords: one index picks the typed word, the enum value and this name, so a new
// action takes the same place in all three.
constexpr std::array<std::string_view, 6> kApiKeyNames = {"Create", "List",   "Validate",
                                                          "Revoke", "Rotate", "Stats"};
// Serves both GiteaAction and N8nAction, so both enums have to keep this order.
constexpr std::array<std::string_view, 4> kTokenNames = {"Create", "List", "Delete", "Verify"};

// What an argument takes and how its value is checked.
enum class Kind {
    Text,        // one text
    Flag,        // no value
    List,        // repeatable; every value split at commas
    U16,
    U32,
    U64,
    Size,        // the machine's size type, 64 bits here; the program words its error
    I32,
    I64,
    ApiKeyWord,  // one of kApiKeyWords
    TokenWord,   // one of kTokenWords
};

// One row of a sub-command's argument table.
struct ArgSpec {
    const char* field;       // the record's field; the key its value is read back by
    const char* flags;       // "-m,--modules"; nullptr for a positional
    const char* value_name;  // what help and usage show; a positional's name
    Kind kind = Kind::Text;
    bool required = false;
    // For help only. The value used when the option is absent is set by the build function or the
    // record, so a change of default has to be made in both places.
    const char* default_shown = nullptr;
    const char* help = "";
};

// What one argument received while parsing. CLI11 writes into `text`, `list` or `flag`.
struct Slot {
    const ArgSpec* spec = nullptr;
    // Belongs to the CLI::App. Its count is what tells an argument that was given from one left
    // out.
    CLI::Option* option = nullptr;
    std::string text;
    std::vector<std::string> list;
    bool flag = false;
};

// The parsed arguments of one sub-command, read back by field name.
class Values {
public:
    explicit Values(const std::map<std::string, const Slot*>& slots) : slots_(slots) {}

    // Tells an option given with an empty text from one left out; text() returns an empty string
    // for both.
    bool given(const char* field) const { return slot(field).option->count() > 0; }
    bool flag(const char* field) const { return slot(field).flag; }
    const std::string& text(const char* field) const { return slot(field).text; }
    std::optional<std::string> optional_text(const char* field) const {
        if (!given(field)) return std::nullopt;
        return slot(field).text;
    }
    // Every value's comma-separated pieces, in order; nullopt when the option was not given.
    std::optional<std::vector<std::string>> pieces(const char* field) const {
        if (!given(field)) return std::nullopt;
        // `--modules asr,cut --modules ocr` arrives as the two values "asr,cut" and "ocr" and
        // leaves as asr, cut, ocr.
        return comma_pieces(slot(field).list);
    }
    // The value read again by `reader`; the validator has already accepted it.
    template <typename Reader>
    auto number(const char* field, Reader reader) const -> decltype(reader(std::string_view{})) {
        // The result is the reader's own optional, so an option left out and a number read share
        // one return type.
        if (!given(field)) return std::nullopt;
        return reader(slot(field).text);
    }
    template <std::size_t N>
    std::size_t word(const char* field, const std::array<std::string_view, N>& words) const {
        // The index found is the enum's value: "validate" is entry 2 of kApiKeyWords, and the
        // caller casts that 2 to ApiKeyAction.
        for (std::size_t i = 0; i < N; ++i) {
            if (words[i] == slot(field).text) return i;
        }
        return 0;  // unreachable: the validator admits only these words
    }

private:
    // The compiler does not check field names: one that is missing from the command's rows makes
    // at() throw std::out_of_range when the command is built.
    const Slot& slot(const char* field) const { return *slots_.at(field); }
    // A reference, not a copy, so a Values must not outlive the Entry whose map it reads.
    const std::map<std::string, const Slot*>& slots_;
};

// One sub-command: what help shows of it, its arguments, and the function that makes its record.
// `build` runs only after the line has been accepted, so it may take required arguments as present
// and numbers as readable.
struct CommandSpec {
    const char* name;
    const char* about;
    std::vector<ArgSpec> args;
    std::function<Commands(const Values&)> build;
};

using core::text::parse_i32;
using core::text::parse_i64;
using core::text::parse_u16;
using core::text::parse_u32;
using core::text::parse_u64;

// The commands over one video: register, process, chunk, story, vectorize, play.
std::vector<CommandSpec> video_commands() {
    // Each argument row lists its ArgSpec members by position: field, flags, value name, kind,
    // required, default shown, help. Rows without flags are positionals and are filled in the
    // order they stand here.
    return {
        {"register", "Register a video file",
         {{"path", nullptr, "PATH", Kind::Text, true, nullptr, "Video file path or URL"}},
         [](const Values& v) -> Commands { return Register{v.text("path")}; }},
        {"process", "Process video (generate all JSON files)",
         {{"target", nullptr, "TARGET", Kind::Text, true, nullptr, "UUID or path"},
          {"modules", "-m,--modules", "MODULES", Kind::List, false, nullptr,
           "Modules to process (comma separated: asr,cut,asrx,yolo,ocr,face,pose,story,caption) "
           "If not specified, processes all modules"},
          {"cloud", "--cloud", "CLOUD", Kind::List, false, nullptr,
           "Modules to process via cloud (comma separated) Example: --cloud asr,yolo"},
          {"force", "--force", nullptr, Kind::Flag, false, nullptr,
           "Force reprocess even if JSON exists (skip completeness check)"},
          {"resume", "--resume", nullptr, Kind::Flag, false, nullptr,
           "Resume from last checkpoint if processing was interrupted"}},
         [](const Values& v) -> Commands {
             // The values go in by position. The modules and cloud lists have the same type, as do
             // the two flags, so swapping either pair would still compile.
             return Process{v.text("target"), v.pieces("modules"), v.pieces("cloud"),
                            v.flag("force"), v.flag("resume")};
         }},
        {"chunk", "Generate chunks and store in database",
         {{"uuid", nullptr, "UUID", Kind::Text, true, nullptr, "UUID"}},
         [](const Values& v) -> Commands { return Chunk{v.text("uuid")}; }},
        {"story", "Generate story for cut scenes",
         {{"uuid", nullptr, "UUID", Kind::Text, true, nullptr, "UUID"}},
         [](const Values& v) -> Commands { return Story{v.text("uuid")}; }},
        {"vectorize", "Vectorize chunks",
         {{"uuid", nullptr, "UUID", Kind::Text, true, nullptr, "UUID (or 'all' for all)"}},
         [](const Values& v) -> Commands { return Vectorize{v.text("uuid")}; }},
        {"play", "Play video with overlays",
         {{"target", nullptr, "TARGET", Kind::Text, true, nullptr, "Video path or UUID"}},
         [](const Values& v) -> Commands { return Play{v.text("target")}; }},
    };
}

// The long-running parts and the machine: watch, system, server, worker.
std::vector<CommandSpec> service_commands(const Program& program) {
    return {
        {"watch", "Start watching directories",
         {{"directories", nullptr, "DIRECTORIES", Kind::Text, false, nullptr,
           "Directories to watch (comma separated)"}},
         [](const Values& v) -> Commands { return Watch{v.optional_text("directories")}; }},
        {"system", "Check system resources and recommend processing strategy",
         {{"gpu", "--gpu", nullptr, Kind::Flag, false, nullptr, "Show detailed GPU info (NVIDIA/MPS)"}},
         [](const Values& v) -> Commands { return System{v.flag("gpu")}; }},
        {"server", "Start API server",
         {{"host", "--host", "HOST", Kind::Text, false, "127.0.0.1", "Host"},
          {"port", "--port", "PORT", Kind::U16, false, nullptr,
           program.port_help}},
         [](const Values& v) -> Commands {
             Server s;
             // Without --host the record keeps the default it was constructed with.
             if (auto host = v.optional_text("host")) s.host = *host;
             // Stays empty without --port: the environment variable and the 3002 named in the help
             // are not looked up here.
             s.port = v.number("port", parse_u16);
             return s;
         }},
        {"worker", "Start job worker",
         {{"max_concurrent", "--max-concurrent", "MAX_CONCURRENT", Kind::Size, false, nullptr,
           "Max concurrent processors"},
          {"poll_interval", "--poll-interval", "POLL_INTERVAL", Kind::U64, false, nullptr,
           "Poll interval in seconds"},
          {"batch_size", "--batch-size", "BATCH_SIZE", Kind::I32, false, nullptr, "Batch size"}},
         [](const Values& v) -> Commands {
             Worker w;
             // Read as 64 bits and narrowed to the size type, which loses nothing where that has
             // 64 bits too. Without the option the record's own value stays, whereas the two
             // fields below take over the nullopt.
             if (auto n = v.number("max_concurrent", parse_u64)) w.max_concurrent = static_cast<std::size_t>(*n);
             w.poll_interval = v.number("poll_interval", parse_u64);
             w.batch_size = v.number("batch_size", parse_i32);
             return w;
         }},
    };
}

// Search, lookups and the output folder: query, lookup, resolve, thumbnails, status, backup.
std::vector<CommandSpec> lookup_commands(const Program& program) {
    // The backup action is free text, so an unknown word passes the parser and reaches the
    // command, unlike the actions of the administrative commands. `backup cleanup 30` gives the
    // action "cleanup" and 30 days.
    return {
        {"query", "Query using RAG",
         {{"query", nullptr, "QUERY", Kind::Text, true, nullptr, "Query text"}},
         [](const Values& v) -> Commands { return Query{v.text("query")}; }},
        {"lookup", "Lookup UUID from path",
         {{"path", nullptr, "PATH", Kind::Text, true, nullptr, "File path"}},
         [](const Values& v) -> Commands { return Lookup{v.text("path")}; }},
        {"resolve", "Resolve path from UUID",
         {{"uuid", nullptr, "UUID", Kind::Text, true, nullptr, "UUID"}},
         [](const Values& v) -> Commands { return Resolve{v.text("uuid")}; }},
        {"thumbnails", "Generate thumbnails for videos",
         {{"uuid", nullptr, "UUID", Kind::Text, false, nullptr,
           "UUID (optional, generates for all if not specified)"},
          {"count", "-c,--count", "COUNT", Kind::U32, false, "6", "Number of thumbnails per video"}},
         [](const Values& v) -> Commands {
             // This 6 and the "6" shown in the row above have to agree. It replaces only an absent
             // option: `--count 0` stays 0.
             return Thumbnails{v.optional_text("uuid"), v.number("count", parse_u32).value_or(6)};
         }},
        {"status", "Show storage status report",
         {{"uuid", nullptr, "UUID", Kind::Text, false, nullptr,
           "UUID (optional, shows all if not specified)"}},
         [](const Values& v) -> Commands { return Status{v.optional_text("uuid")}; }},
        {"backup", "Manage output backups",
         {{"action", nullptr, "ACTION", Kind::Text, true, nullptr, program.backup_action_help},
          {"days", nullptr, "DAYS", Kind::U32, false, nullptr, "Days to keep (for cleanup)"}},
         [](const Values& v) -> Commands { return Backup{v.text("action"), v.number("days", parse_u32)}; }},
    };
}

// The administrative commands: api-key, gitea, n8n.
std::vector<CommandSpec> admin_commands(const Program& program) {
    // None of these build functions gives "-" a special meaning: as a key or password it goes into
    // the record as that text, and reading standard input is left to the command.
    return {
        {"api-key", "Manage API keys",
         {{"action", nullptr, "ACTION", Kind::ApiKeyWord, true, nullptr,
           "Action: create, list, validate, revoke, rotate, stats"},
          {"name", nullptr, "NAME", Kind::Text, false, nullptr, "Key name (for create)"},
          {"key_type", "--key-type", "KEY_TYPE", Kind::Text, false, nullptr,
           "Key type (system, user, service, integration, emergency)"},
          {"ttl", "--ttl", "TTL", Kind::I64, false, nullptr, "TTL in days (for create)"},
          {"key", "--key", "KEY", Kind::Text, false, nullptr, program.key_help}},
         [](const Values& v) -> Commands {
             // The cast holds only while ApiKeyAction lists its values in the order of
             // kApiKeyWords: `api-key revoke` finds index 3, which has to be the enum's revoke.
             return ApiKey{static_cast<ApiKeyAction>(v.word("action", kApiKeyWords)),
                           v.optional_text("name"), v.optional_text("key_type"),
                           v.number("ttl", parse_i64), v.optional_text("key")};
         }},
        {"gitea", "Manage Gitea API tokens",
         {{"action", nullptr, "ACTION", Kind::TokenWord, true, nullptr,
           "Action: create, list, delete, verify"},
          {"username", "--username", "USERNAME", Kind::Text, false, nullptr, "Gitea username"},
          {"password", "--password", "PASSWORD", Kind::Text, false, nullptr,
           program.password_help},
          {"token_name", "--token-name", "TOKEN_NAME", Kind::Text, false, nullptr,
           "Token name (for create/delete)"},
          {"scopes", "--scopes", "SCOPES", Kind::Text, false, nullptr,
           "Token scopes (comma separated: read:repository,write:issue)"}},
         [](const Values& v) -> Commands {
             // The scopes stay one text: `read:repository,write:issue` is not split at the comma
             // here, as a Kind::List value would be.
             return Gitea{static_cast<GiteaAction>(v.word("action", kTokenWords)),
                          v.optional_text("username"), v.optional_text("password"),
                          v.optional_text("token_name"), v.optional_text("scopes")};
         }},
        {"n8n", "Manage n8n API keys",
         {{"action", nullptr, "ACTION", Kind::TokenWord, true, nullptr,
           "Action: create, list, delete, verify"},
          {"api_key", "--api-key", "API_KEY", Kind::Text, false, nullptr,
           program.n8n_api_key_help},
          {"label", "--label", "LABEL", Kind::Text, false, nullptr, "API key label (for create/delete)"},
          {"expires_in_days", "--expires-in-days", "EXPIRES_IN_DAYS", Kind::I64, false, nullptr,
           "Expiration days (for create)"}},
         [](const Values& v) -> Commands {
             // The number of days is signed and checked only for fitting 64 bits, so whether a
             // zero or negative lifetime makes sense is for the command to decide.
             return N8n{static_cast<N8nAction>(v.word("action", kTokenWords)), v.optional_text("api_key"),
                        v.optional_text("label"), v.number("expires_in_days", parse_i64)};
         }},
    };
}

// The sub-commands in the order of the help listing, each with its arguments in declaration
// order.
std::vector<CommandSpec> command_table(const Program& program) {
    std::vector<CommandSpec> table;
    // `auto group` copies each vector because the elements of an initializer list are const; the
    // copy can then be emptied spec by spec with moves.
    for (auto group : {video_commands(), service_commands(program), lookup_commands(program),
                       admin_commands(program)}) {
        for (auto& spec : group) table.push_back(std::move(spec));
    }
    return table;
}

template <std::size_t N>
std::vector<std::string_view> words_of(const std::array<std::string_view, N>& words) {
    // The views refer to string literals, so the vector may outlive the array it was made from.
    return {words.begin(), words.end()};
}

template <typename Reader>
CLI::Validator number(Reader reader, const std::string& what) {
    // The reader is captured by value because the validator outlives this call. Its number is
    // thrown away here and only its success counts: 70000 with parse_u16 gives no value and is
    // refused, with `what` as the wording of what was expected.
    return number_check([reader](std::string_view v) { return reader(v).has_value(); }, what);
}

// The help text, followed for an action by the words it admits when the program says so.
std::string help_of(const ArgSpec& arg, const Program& program) {
    if (!program.action_help_lists_words) return arg.help;
    if (arg.kind == Kind::ApiKeyWord) return std::string(arg.help) + " " + possible_values(words_of(kApiKeyWords));
    if (arg.kind == Kind::TokenWord) return std::string(arg.help) + " " + possible_values(words_of(kTokenWords));
    return arg.help;
}

// The check of a value of this kind; none for free text.
std::optional<CLI::Validator> check_of(Kind kind, const Program& program) {
    // A List is not checked, so an unknown module name gets through to the command. The switch has
    // no default label, which lets the compiler warn when a new Kind is not handled.
    switch (kind) {
        case Kind::U16: return number(parse_u16, "an integer from 0 to 65535");
        case Kind::U32: return number(parse_u32, "an unsigned 32-bit integer");
        case Kind::U64: return number(parse_u64, "an unsigned 64-bit integer");
        // The same check as U64; only the wording of the error depends on the program.
        case Kind::Size: return number(parse_u64, program.max_concurrent_expected);
        case Kind::I32: return number(parse_i32, "a signed 32-bit integer");
        case Kind::I64: return number(parse_i64, "a signed 64-bit integer");
        case Kind::ApiKeyWord: return word_check(words_of(kApiKeyWords));
        case Kind::TokenWord: return word_check(words_of(kTokenWords));
        case Kind::Text:
        case Kind::Flag:
        case Kind::List: break;
    }
    return std::nullopt;
}

// One sub-command as CLI11 sees it, with the slots its arguments fill.
struct Entry {
    const CommandSpec* spec = nullptr;
    // Belongs to the CLI::App of the command line, which has to outlive the entry.
    CLI::App* app = nullptr;
    std::deque<Slot> slots;  // stable addresses: CLI11 keeps pointers into them
    // Points into `slots`, so the two have to stay together in one Entry that does not move.
    std::map<std::string, const Slot*> by_field;
};

// Registers the whole table with CLI11 when constructed, then parses a line and builds the record
// of the sub-command found. The parts refer to each other by address: entries to rows of the
// table, CLI11 to the slots. That is why the table is const and the entries and slots are deques,
// which do not move their elements as they grow.
class Parser {
public:
    explicit Parser(const Program& program)
        : program_(program),
          table_(command_table(program)),
          line_(program.name, program.about, program.version) {
        for (const auto& spec : table_) add(spec);
        line_.add_help_command();
    }

    ParseOutcome parse(const std::vector<std::string>& args) {
        // A filled result is already the final outcome: it is handed back as it stands and no
        // record is built.
        if (auto exit = line_.parse(args)) return *exit;
        for (const auto& entry : entries_) {
            // Only the sub-command that CLI11 marked as parsed is built; the slots of the others
            // were left as they were constructed.
            if (entry.app->parsed()) return Cli{entry.spec->build(Values(entry.by_field))};
        }
        // Reached when the line itself was accepted but named none of the table's sub-commands.
        return line_.usage_error("a subcommand is required");
    }

private:
    void add(const CommandSpec& spec) {
        Entry& entry = entries_.emplace_back();
        entry.spec = &spec;
        entry.app = line_.app().add_subcommand(spec.name, spec.about);
        // By reference, because the slot keeps the address of the row: a copy would be gone after
        // each round.
        for (const auto& arg : spec.args) {
            Slot& slot = entry.slots.emplace_back();
            slot.spec = &arg;
            slot.option = add_argument(*entry.app, arg, slot);
            entry.by_field[arg.field] = &slot;
        }
    }

    CLI::Option* add_argument(CLI::App& app, const ArgSpec& arg, Slot& slot) {
        if (arg.kind == Kind::Flag) {
            // Throw makes a repeated `--force` an error. Flags return here, before the steps for
            // values: they have no type name, default or check.
            return app.add_flag(arg.flags, slot.flag, arg.help)
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        }
        if (arg.kind == Kind::List) {
            // One value for each occurrence and no extra ones: CLI11 would otherwise let a vector
            // option swallow the words after it. So in `process --modules asr video.mp4` the file
            // name is left for the target, while TakeAll lets --modules be repeated.
            return app.add_option(arg.flags, slot.list, arg.help)
                ->type_name(arg.value_name)
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
        CLI::Option* option = nullptr;
        if (arg.flags) {
            // A second occurrence is an error, so neither value silently wins over the other.
            option = app.add_option(arg.flags, slot.text, help_of(arg, program_))
                         ->type_name(arg.value_name)
                         ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        } else {
            // A positional: its name is what help shows, so no type name beside it.
            option = app.add_option(arg.value_name, slot.text, help_of(arg, program_))->type_name("");
        }
        if (arg.required) option->required();
        // Sets only the text that help displays. It neither fills slot.text nor raises the count,
        // so given() stays false for an option that was left out.
        if (arg.default_shown) option->default_str(arg.default_shown);
        // Free text has no check and is taken as typed, the empty string included.
        if (auto check = check_of(arg.kind, program_)) option->check(*check);
        return option;
    }

    // Kept by reference, and the table holds help texts taken from it by pointer, so the Program
    // has to outlive the parser.
    const Program& program_;
    const std::vector<CommandSpec> table_;  // the entries point into it
    CommandLine line_;
    std::deque<Entry> entries_;
};

}  // namespace

// `action` has to be one of the enum's declared values, as it is used directly as the index.
std::string_view variant_name(ApiKeyAction action) noexcept {
    return kApiKeyNames[static_cast<std::size_t>(action)];
}

// Shares its names with the n8n overload below, so renaming an entry changes what both print.
std::string_view variant_name(GiteaAction action) noexcept {
    return kTokenNames[static_cast<std::size_t>(action)];
}

std::string_view variant_name(N8nAction action) noexcept {
    return kTokenNames[static_cast<std::size_t>(action)];
}

// Both programs accept the same commands and arguments; these members change only the texts of
// help and errors. `backup verify`, named here but not below, therefore passes the parser in
// either. The initialisers have to follow the order in which Program declares its members.
const Program kWorkbenchProgram = {
    .name = "quorvane_playground",
    .about = "Quorvane Development Server",
    .version = "1.0.0",
    .port_help = "Port (defaults to QUORVANE_SERVER_PORT env var, or 3002)",
    .backup_action_help = "Action: list, cleanup, verify",
    .key_help = "API key to validate/revoke ('-': read from standard input)",
    .password_help = "Gitea password (for create/list/delete; '-': read from standard input)",
    .n8n_api_key_help = "n8n API key (for create/list/delete; '-': read from standard input)",
    .max_concurrent_expected = "an unsigned integer",
    .action_help_lists_words = false,
};

// With action_help_lists_words set, the help of the api-key, gitea and n8n actions ends with the
// words they admit, taken from the same arrays as the check.
const Program kServerProgram = {
    .name = "quorvane",
    .about = "Digital asset management system with video analysis and RAG",
    .version = "1.0.0",
    .port_help = "Port (defaults to QUORVANE_SERVER_PORT env var, or 3002 for production)",
    .backup_action_help = "Action: list, cleanup",
    .key_help = "API key to validate/revoke",
    .password_help = "Gitea password (for create/list/delete)",
    .n8n_api_key_help = "n8n API key (for create/list/delete)",
    .max_concurrent_expected = "an unsigned 64-bit integer",
    .action_help_lists_words = true,
};

// Each call makes a new parser, so option counts and slot contents from one line cannot reach the
// next.
ParseOutcome parse(const Program& program, const std::vector<std::string>& args) {
    Parser parser(program);
    return parser.parse(args);
}

}  // namespace quorvane::cli
