// test-labels: workbench
#include "cli/args.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace cli = quorvane::cli;

namespace {

// Takes the list by value, so the caller's arguments stay untouched, and puts a program name in
// front, where argv[0] would stand. {"backup", "-h"} becomes {"quorvane_playground", "backup",
// "-h"}.
std::vector<std::string> argv_of(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane_playground");
    return args;
}

// The command parsed from `args`; fails the test when the parser exits instead.
cli::Commands command_of(const std::vector<std::string>& args) {
    auto outcome = cli::parse(cli::kWorkbenchProgram, argv_of(args));
    if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
        ADD_FAILURE() << "parser exited " << exit->status << ": " << exit->err;
        // ADD_FAILURE records the failure and carries on, so a value must still be returned; this
        // Play is a filler for a test that has already failed.
        return cli::Play{};
    }
    // The ParseExit case has returned above. std::get throws std::bad_variant_access if the
    // outcome holds something other than a Cli.
    return std::get<cli::Cli>(outcome).command;
}

// Mirror of command_of: here a parsed command is the failure, and the default ParseExit returned
// after it lets the remaining checks run.
cli::ParseExit exit_of(const std::vector<std::string>& args) {
    auto outcome = cli::parse(cli::kWorkbenchProgram, argv_of(args));
    if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) return *exit;
    ADD_FAILURE() << "parser produced a command";
    return {};
}

// T must be one of the alternatives of cli::Commands and default-constructible. When the parser
// exits, command_of hands back a Play, so as<cli::Play> passes its own check in that case and the
// test fails through the failure recorded earlier.
template <typename T>
T as(const std::vector<std::string>& args) {
    auto command = command_of(args);
    // An EXPECT, because the ASSERT macros return void and cannot be used in a function that
    // returns T.
    EXPECT_TRUE(std::holds_alternative<T>(command));
    return std::holds_alternative<T>(command) ? std::get<T>(command) : T{};
}

using Texts = std::vector<std::string>;

TEST(WorkbenchCli, FieldsAreFilledAsTyped) {
    auto t = as<cli::Thumbnails>({"thumbnails"});
    EXPECT_EQ(t.uuid, std::nullopt);
    EXPECT_EQ(t.count, 6u);
    // The option comes before the positional value here, so "3" must be taken by -c and "abc" left
    // for uuid.
    t = as<cli::Thumbnails>({"thumbnails", "-c", "3", "abc"});
    EXPECT_EQ(t.uuid, "abc");
    EXPECT_EQ(t.count, 3u);

    // Repeated -m options add to one list and each value is split at commas: "asr,cut" and then
    // "yolo" give three entries.
    auto p = as<cli::Process>({"process", "clip", "-m", "asr,cut", "-m", "yolo"});
    EXPECT_EQ(p.target, "clip");
    EXPECT_EQ(p.modules, (Texts{"asr", "cut", "yolo"}));
    EXPECT_EQ(p.cloud, std::nullopt);
    EXPECT_FALSE(p.force);
    EXPECT_FALSE(p.resume);
    p = as<cli::Process>({"process", "clip"});
    EXPECT_EQ(p.modules, std::nullopt) << "absent is no list, not an empty one";
    // The empty argument must be consumed as the value of --modules; were it skipped, "clip" would
    // become the module list and the target would be missing.
    p = as<cli::Process>({"process", "--modules", "", "clip", "--cloud", "asr,,yolo", "--force",
                          "--resume"});
    EXPECT_EQ(p.modules, (Texts{""})) << "a given empty value is a list";
    EXPECT_EQ(p.cloud, (Texts{"asr", "", "yolo"})) << "pieces stay as typed";
    EXPECT_TRUE(p.force);
    EXPECT_TRUE(p.resume);

    // The directories stay one optional text: "a,b" is not split at this stage, unlike the module
    // lists above.
    EXPECT_EQ(as<cli::Watch>({"watch"}).directories, std::nullopt);
    EXPECT_EQ(as<cli::Watch>({"watch", "a,b"}).directories, "a,b");
    EXPECT_EQ(as<cli::Play>({"play", "register"}).target, "register")
        << "a positional value may be a sub-command's name";
    // An empty argument still counts as given, so a required positional accepts it.
    EXPECT_EQ(as<cli::Query>({"query", ""}).query, "");
    // After "--" a leading hyphen no longer marks an option, so "-x" lands in uuid instead of
    // being refused as unknown.
    EXPECT_EQ(as<cli::Resolve>({"resolve", "--", "-x"}).uuid, "-x");

    auto s = as<cli::Server>({"server"});
    EXPECT_EQ(s.host, "127.0.0.1");
    // Without --port the field stays empty rather than holding a number, so later code can tell a
    // typed port from a missing one.
    EXPECT_EQ(s.port, std::nullopt);
    s = as<cli::Server>({"server", "--port", "4000", "--host", "0.0.0.0"});
    EXPECT_EQ(s.port, 4000);
    EXPECT_EQ(s.host, "0.0.0.0");
    // Zero is a valid port value and stays distinct from the empty optional; the line also covers
    // the --name=value spelling.
    EXPECT_EQ(as<cli::Server>({"server", "--port=0"}).port, 0);

    auto w = as<cli::Worker>({"worker"});
    EXPECT_EQ(w.max_concurrent, std::nullopt);
    EXPECT_EQ(w.poll_interval, std::nullopt);
    EXPECT_EQ(w.batch_size, std::nullopt);
    // batch_size is signed and takes -5, while the other two compare as unsigned counts.
    w = as<cli::Worker>({"worker", "--max-concurrent", "4", "--poll-interval", "1",
                         "--batch-size=-5"});
    EXPECT_EQ(w.max_concurrent, 4u);
    EXPECT_EQ(w.poll_interval, 1u);
    EXPECT_EQ(w.batch_size, -5);

    auto b = as<cli::Backup>({"backup", "cleanup", "7"});
    EXPECT_EQ(b.action, "cleanup");
    EXPECT_EQ(b.days, 7u);
    b = as<cli::Backup>({"backup", "bogus"});
    EXPECT_EQ(b.action, "bogus") << "the backup command checks the action itself";
    EXPECT_EQ(b.days, std::nullopt);

    // The action becomes an enum value, but the key type is kept as typed, capitals included.
    auto k = as<cli::ApiKey>({"api-key", "create", "bot", "--ttl", "30", "--key-type", "SERVICE"});
    EXPECT_EQ(k.action, cli::ApiKeyAction::Create);
    EXPECT_EQ(k.name, "bot");
    EXPECT_EQ(k.ttl, 30);
    EXPECT_EQ(k.key_type, "SERVICE");
    EXPECT_EQ(k.key, std::nullopt);
    EXPECT_EQ(as<cli::ApiKey>({"api-key", "rotate", "--key", "k"}).action,
              cli::ApiKeyAction::Rotate);

    auto g = as<cli::Gitea>({"gitea", "create", "--scopes", "read:repository,write:issue"});
    EXPECT_EQ(g.action, cli::GiteaAction::Create);
    EXPECT_EQ(g.scopes, "read:repository,write:issue") << "scopes stay one text";
    EXPECT_EQ(g.password, std::nullopt);
    // A negative number given as a separate argument is read as the option's value, not as an
    // unknown option.
    auto n = as<cli::N8n>({"n8n", "verify", "--expires-in-days", "-1", "--label", "l"});
    EXPECT_EQ(n.action, cli::N8nAction::Verify);
    EXPECT_EQ(n.expires_in_days, -1);
    EXPECT_EQ(n.label, "l");

    EXPECT_TRUE(as<cli::System>({"system", "--gpu"}).gpu);
    EXPECT_EQ(as<cli::Register>({"register", "/v/a.mp4"}).path, "/v/a.mp4");
    EXPECT_EQ(as<cli::Vectorize>({"vectorize", "all"}).uuid, "all");
    EXPECT_EQ(as<cli::Status>({"status"}).uuid, std::nullopt);
}

TEST(WorkbenchCli, UsageErrorsExitWithStatusTwo) {
    // Some cases sit right at a limit: 70000 is above 65535, the highest port, and 2147483648 is
    // one more than a signed 32-bit integer holds. "Create" and "Play" differ from valid words in
    // case alone, and --force may not be repeated although -m may.
    const std::vector<Texts> cases = {
        {"server", "--port", "70000"},
        {"server", "--port", "0x10"},
        {"server", "--port", " 80"},
        {"server", "--port", "1", "--port", "2"},
        {"backup"},
        {"backup", "cleanup", "-7"},
        {"thumbnails", "-c", "-3"},
        {"worker", "--batch-size", "2147483648"},
        {"api-key", "Create"},
        {"api-key"},
        {"gitea", "Delete"},
        {"n8n", "remove"},
        {"process"},
        {"process", "clip", "--force", "--force"},
        {"register"},
        {"register", "a", "b"},
        {"nonsense"},
        {"play", "x", "--unknown"},
        {"--unknown"},
        {"help", "nonsense"},
        {"Play", "x"},
    };
    for (const auto& args : cases) {
        // The joined arguments label each check, since one loop runs every case and a bare failure
        // would not say which one broke.
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        auto exit = exit_of(args);
        EXPECT_EQ(exit.status, 2) << joined;
        EXPECT_TRUE(exit.out.empty()) << joined;
        EXPECT_NE(exit.err.find("Usage"), std::string::npos) << joined << "\n" << exit.err;
    }
    // A refused action must name the accepted ones, in this order.
    auto err = exit_of({"api-key", "Create"}).err;
    EXPECT_NE(err.find("create, list, validate, revoke, rotate, stats"), std::string::npos) << err;
    err = exit_of({"gitea", "Delete"}).err;
    EXPECT_NE(err.find("create, list, delete, verify"), std::string::npos) << err;
}

// An empty command line prints the full help, but on the error stream and with status 2, so a
// script does not mistake it for success.
TEST(WorkbenchCli, NoArgumentsShowTheHelpAsAnError) {
    auto exit = exit_of({});
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("Quorvane Development Server"), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("api-key"), std::string::npos) << exit.err;
}

TEST(WorkbenchCli, HelpAndVersionGoToStandardOutputWithStatusZero) {
    auto version = exit_of({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorvane_playground 1.0.0\n");
    EXPECT_EQ(exit_of({"-V"}).out, "quorvane_playground 1.0.0\n");

    // The order matters: the loop below expects these descriptions in this sequence in the help
    // text.
    const char* kAbouts[] = {"Register a video file",
                             "Process video (generate all JSON files)",
                             "Generate chunks and store in database",
                             "Generate story for cut scenes",
                             "Vectorize chunks",
                             "Play video with overlays",
                             "Start watching directories",
                             "Check system resources and recommend processing strategy",
                             "Start API server",
                             "Start job worker",
                             "Query using RAG",
                             "Lookup UUID from path",
                             "Resolve path from UUID",
                             "Generate thumbnails for videos",
                             "Show storage status report",
                             "Manage output backups",
                             "Manage API keys",
                             "Manage Gitea API tokens",
                             "Manage n8n API keys"};
    for (const Texts& args : {Texts{"--help"}, Texts{"-h"}, Texts{"help"}}) {
        auto help = exit_of(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.err.empty());
        // Each search starts where the previous description was found, so one that appears too
        // early counts as missing. After a miss the position stays put, and the later descriptions
        // are still checked.
        std::size_t at = 0;
        for (const char* about : kAbouts) {
            auto found = help.out.find(about, at);
            EXPECT_NE(found, std::string::npos) << about << " missing or out of order";
            if (found != std::string::npos) at = found;
        }
    }
    // Both spellings must lead to the help of the sub-command, which is where the port's fallback
    // is described.
    for (const Texts& args : {Texts{"server", "--help"}, Texts{"help", "server"}}) {
        auto help = exit_of(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("defaults to QUORVANE_SERVER_PORT env var, or 3002"),
                  std::string::npos)
            << help.out;
    }
    auto backup = exit_of({"backup", "-h"});
    EXPECT_NE(backup.out.find("Action: list, cleanup, verify"), std::string::npos) << backup.out;
}

}  // namespace
