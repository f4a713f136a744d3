// test-labels: workbench
#include "playground/env_file.hpp"

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace pg = quorvane::playground;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Stands in for the process environment with a map, so results do not depend on the machine. The
// lookup returns nullopt for an unknown name, which keeps "not set" apart from "set but empty".
pg::EnvFileContent parse(const std::string& text,
                         const std::map<std::string, std::string>& env = {}) {
    return pg::parse_env_file(text, [&env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(EnvFile, ReadsTheCommonForms) {
    struct Case {
        const char* name;
        std::string text;
        Pairs pairs;
    };
    const Case cases[] = {
        {"plain pairs", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        {"comments, blank lines, export, blanks around =",
         "# settings\n\n  export A = 1 # port\nB.x_2=\n",
         {{"A", "1"}, {"B.x_2", ""}}},
        {"hash without a blank before it is text", "A=a#b\n", {{"A", "a#b"}}},
        {"single quotes are literal", "A='x $B \\n \"y\"'\nB=1", {{"A", "x $B \\n \"y\""}, {"B", "1"}}},
        {"double quotes take escapes and blanks", "A=\"a b\\\"c\\\\ \\n\"", {{"A", "a b\"c\\ \n"}}},
        {"pieces join", "A=pre\"mid dle\"'post'", {{"A", "premid dlepost"}}},
        {"a quoted value may span lines", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}},
        {"references: file, environment first, unknown empty, braces",
         "A=x\nB=$A-${A}\nH=$HOME/d\nU=[$NOPE]\nD=$", 
         {{"A", "x"}, {"B", "x-x"}, {"H", "/home/q/d"}, {"U", "[]"}, {"D", "$"}}},
        {"CRLF line ends", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
        {"no final line feed", "A=1", {{"A", "1"}}},
    };
    for (const auto& c : cases) {
        auto content = parse(c.text, {{"HOME", "/home/q"}});
        EXPECT_TRUE(content.complete) << c.name;
        // Pairs is a vector, so the order of the entries and any repeats count too.
        EXPECT_EQ(content.pairs, c.pairs) << c.name;
    }
}

// FIRST must survive and LAST must be missing, which shows that reading does not resume after the
// bad line. An unclosed quote takes in the LAST line as well, since quoted values may span lines.
TEST(EnvFile, StopsAtTheFirstMalformedLineKeepingThePairsBeforeIt) {
    const char* kBad[] = {
        "just words",      "=value",        "A B=1",           "A=one two",
        "A=\"unclosed",    "A='unclosed",   "A=${UNCLOSED",    "A=bad\\qescape",
        "-A=1",            "A=\"x\"trailing junk",
    };
    for (const char* bad : kBad) {
        auto content = parse(std::string("FIRST=1\n") + bad + "\nLAST=3\n");
        EXPECT_FALSE(content.complete) << bad;
        EXPECT_EQ(content.pairs, (Pairs{{"FIRST", "1"}})) << bad;
    }
    // The length is given because a plain C string would end at the NUL: 4 + 6 + 4 = 14 bytes for
    // the three lines.
    auto nul = parse(std::string("A=1\nB=x\0y\nC=3\n", 14));
    EXPECT_FALSE(nul.complete);
    EXPECT_EQ(nul.pairs, (Pairs{{"A", "1"}}));
    // The byte 0xFF never occurs in valid UTF-8.
    auto not_text = parse("A=1\nB=\xFF\nC=3\n");
    EXPECT_FALSE(not_text.complete);
    EXPECT_EQ(not_text.pairs, (Pairs{{"A", "1"}}));
}

TEST(EnvFile, FoundInTheDirectoryOrTheNearestParent) {
    quorvane::testing::TempDir dir;
    auto deep = dir.path() / "a" / "b";
    std::filesystem::create_directories(deep);
    auto before = pg::find_env_file(deep);
    // The search may climb above the temporary tree and meet a file there, so a hit is accepted as
    // long as its path does not begin with the tree's own.
    EXPECT_TRUE(!before || before->string().rfind(dir.path().string(), 0) != 0)
        << "no file inside the temporary tree yet";
    std::ofstream(dir.path() / pg::kEnvFileName) << "A=1\n";
    // Found two levels up from the starting directory.
    EXPECT_EQ(pg::find_env_file(deep), dir.path() / pg::kEnvFileName);
    std::ofstream(dir.path() / "a" / pg::kEnvFileName) << "A=2\n";
    // Both files exist now, and the nearer one wins over the one at the top.
    EXPECT_EQ(pg::find_env_file(deep), dir.path() / "a" / pg::kEnvFileName);
    // A directory of that name is not the file.
    std::filesystem::create_directory(deep / pg::kEnvFileName);
    EXPECT_EQ(pg::find_env_file(deep), dir.path() / "a" / pg::kEnvFileName);
}

}  // namespace
