// test-labels: core
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/cache/keys.hpp"
#include "core/error.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/uuid.hpp"
#include "support/test_env.hpp"

namespace st = quorvane::core::storage;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, the
// same as an empty file, so the callers compare with non-empty text.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kUuid = "3c027bfd26d566e7a938016b88064fff";

}  // namespace

// Fixes the exact text that is hashed, since any change to it would give existing videos new
// identifiers. The four empty inputs hash "|||", and the path "///" gives the same digest because
// it is stripped to nothing. In the last row "/Volumes/media/clips//" likewise matches the first
// row.
TEST(BirthUuid, MatchesKnownDigests) {
    struct Case {
        const char* mac;
        const char* time;
        const char* path;
        const char* name;
        const char* uuid;
    };
    // Digests computed independently: first 32 hex digits of SHA-256("mac|time|path|name").
    const Case cases[] = {
        {"3c:22:fb:12:34:56", "2024-05-01T10:20:30+00:00", "/Volumes/media/clips", "holiday.mp4",
         "3c027bfd26d566e7a938016b88064fff"},
        {"aa:bb:cc:dd:ee:ff", "2025-01-02T03:04:05.123456Z", "/data/视频/a b", "片段 1.mov",
         "8cccb1aa51e3f9a3824798db24ee813d"},
        {"", "", "", "", "be5be69f55e91af25e54ecc2154d4da3"},
        // Every trailing slash goes; a path of slashes only becomes empty.
        {"", "", "///", "", "be5be69f55e91af25e54ecc2154d4da3"},
        {"3c:22:fb:12:34:56", "2024-05-01T10:20:30+00:00", "/Volumes/media/clips//", "holiday.mp4",
         "3c027bfd26d566e7a938016b88064fff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st::compute_birth_uuid(c.mac, c.time, c.path, c.name), c.uuid) << c.path;
    }
}

TEST(BirthUuid, EachInputChangesTheResult) {
    // Each line below changes one input only. "M" against "m" shows that letter case counts in the
    // first input, and "n " that a trailing space in the name isn't trimmed.
    auto base = st::compute_birth_uuid("m", "t", "/p", "n");
    EXPECT_NE(base, st::compute_birth_uuid("M", "t", "/p", "n"));
    EXPECT_NE(base, st::compute_birth_uuid("m", "t2", "/p", "n"));
    EXPECT_NE(base, st::compute_birth_uuid("m", "t", "/q", "n"));
    EXPECT_NE(base, st::compute_birth_uuid("m", "t", "/p", "n "));
    EXPECT_TRUE(st::is_video_uuid(base));
}

TEST(MacAddress, HasTheColonForm) {
    auto mac = st::get_mac_address();
    // Six pairs of digits and five colons make 17 characters. The check is fatal because the loop
    // below indexes up to 14, which a shorter string may not have. The address depends on the
    // machine, so only its form is tested.
    ASSERT_EQ(mac.size(), 17u) << mac;
    for (size_t i = 2; i < 17; i += 3) EXPECT_EQ(mac[i], ':') << mac;
}

TEST(VideoUuid, OnlyThirtyTwoHexCharactersPass) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Length and characters are separate rules: the rows ending in "4ff" and "fff0" have 31 and 33
    // hex digits, while the one ending in "ffg" has the right length and fails on its last
    // character alone. Dashes aren't removed before the check.
    const Case cases[] = {
        {"3c027bfd26d566e7a938016b88064fff", true},
        {"3C027BFD26D566E7A938016B88064FFF", true},
        {"3c027bfd26d566e7a938016b88064ff", false},
        {"3c027bfd26d566e7a938016b88064fff0", false},
        {"3c027bfd-26d5-66e7-a938-016b88064f", false},
        {"../../../../../../../../etc/passwd", false},
        {"3c027bfd26d566e7a938016b88064ffg", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st::is_video_uuid(c.text), c.ok) << c.text;
        // The three functions must agree on what is valid; where is_video_uuid returns false, the
        // other two throw.
        if (!c.ok) {
            EXPECT_THROW(st::check_video_uuid(c.text), quorvane::Error) << c.text;
            EXPECT_THROW(st::normalize_video_uuid(c.text), quorvane::Error) << c.text;
        }
    }
}

TEST(VideoUuid, NormalizeFoldsHexToLowerCase) {
    EXPECT_EQ(st::normalize_video_uuid("3C027BFD26D566E7A938016B88064FFF"),
              "3c027bfd26d566e7a938016b88064fff");
    EXPECT_EQ(st::normalize_video_uuid("3c027bfd26d566e7a938016b88064fff"),
              "3c027bfd26d566e7a938016b88064fff");
}

TEST(FileManager, NamesResultFilesInsideTheBase) {
    st::FileManager fm("/out");
    EXPECT_EQ(fm.get_json_path(kUuid, "probe"), fs::path("/out/" + kUuid + ".probe.json"));
    EXPECT_EQ(fm.get_json_path(kUuid, "visual_chunk"), fs::path("/out/" + kUuid + ".visual_chunk.json"));
    // An empty base gives a bare relative name, with no slash put in front.
    EXPECT_EQ(st::FileManager("").get_json_path(kUuid, "probe"), fs::path(kUuid + ".probe.json"));
}

// The uuid is folded to lower case in the file name. Otherwise, on a case-sensitive file system,
// two spellings of one uuid would lead to two files.
TEST(FileManager, UpperCaseUuidNamesTheSameFile) {
    st::FileManager fm("/out");
    std::string upper = kUuid;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards the test itself: a uuid of digits only would be unchanged by toupper and the
    // comparison below would prove nothing.
    ASSERT_NE(upper, kUuid);
    EXPECT_EQ(fm.get_json_path(upper, "probe"), fm.get_json_path(kUuid, "probe"));
}

TEST(FileManager, RefusesNamesThatCouldLeaveTheBase) {
    st::FileManager fm("/out");
    // The first two rows have a bad uuid, the others a bad type. A type must not be empty or
    // contain a slash, and ".." is refused as well.
    const std::pair<const char*, const char*> bad[] = {
        {"../../etc/passwd/aaaaaaaaaaaaaaa", "probe"},
        {"x", "probe"},
        {kUuid.c_str(), "../x"},
        {kUuid.c_str(), "a/b"},
        {kUuid.c_str(), ""},
        {kUuid.c_str(), ".."},
    };
    for (const auto& [uuid, type] : bad) {
        try {
            fm.get_json_path(uuid, type);
            // Reached only if no exception came. The failure isn't fatal, so the remaining pairs
            // are still tried.
            ADD_FAILURE() << "accepted " << uuid << " / " << type;
        } catch (const quorvane::Error& e) {
            // The start of the message shows that the name check refused the pair, as opposed to
            // some other error of the same class.
            EXPECT_TRUE(std::string(e.what()).find("Invalid") == 0) << e.what();
        }
    }
}

TEST(FileManager, SaveCreatesDirectoriesAndReplacesWholeFile) {
    quorvane::testing::TempDir tmp;
    // Neither "a" nor "b" exists yet, so the first save has to make both levels.
    st::FileManager fm(tmp.path() / "a" / "b");
    auto path = fm.save_json(kUuid, "probe", R"({"first":"a much longer first content"})");
    EXPECT_EQ(path, tmp.path() / "a" / "b" / (kUuid + ".probe.json"));
    EXPECT_EQ(read_all(path), R"({"first":"a much longer first content"})");
    // The new content is shorter on purpose: writing over the old file without truncating it would
    // leave the old tail behind the "{}".
    fm.save_json(kUuid, "probe", "{}");
    EXPECT_EQ(read_all(path), "{}");
    // Nothing but the result is left in the directory.
    int entries = 0;
    // A temporary file left beside the result would raise the count to 2.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(FileManager, ReplacesByRenameNeverRewritingTheOldFileInPlace) {
    // A reader holding the earlier file keeps seeing it whole while the new one is written:
    // the new content goes to a new file that is renamed over the name.
    quorvane::testing::TempDir tmp;
    st::FileManager fm(tmp.path());
    auto path = fm.save_json(kUuid, "cut", "{\"old\":true}");
    // Opened before the second save but read only after it. An open stream stays with the file it
    // opened even when another is renamed over the name, so it would show the new text only if the
    // old file had been rewritten.
    std::ifstream held(path, std::ios::binary);
    fm.save_json(kUuid, "cut", "{\"new\":true}");
    std::ostringstream seen;
    seen << held.rdbuf();
    EXPECT_EQ(seen.str(), "{\"old\":true}");
    EXPECT_EQ(read_all(path), "{\"new\":true}");
}

TEST(FileManager, SaveIntoAFileInsteadOfADirectoryFails) {
    quorvane::testing::TempDir tmp;
    // The unnamed stream is closed at the end of this statement, so the regular file is in place
    // before it is used as the base directory.
    std::ofstream(tmp.path() / "plain") << "x";
    st::FileManager fm(tmp.path() / "plain");
    EXPECT_THROW(fm.save_json(kUuid, "probe", "{}"), quorvane::Error);
}

TEST(CacheKeys, VisualSearchConcatenatesWithoutEscaping) {
    namespace keys = quorvane::core::cache::keys;
    EXPECT_EQ(keys::visual_search(kUuid, "abc123"), "search:visual:" + kUuid + ":abc123");
    // Both sides come out as "search:visual:a:b:c". Keys stay distinct as long as the first part
    // is a valid video uuid, because 32 hex digits can't contain a colon; the function itself
    // doesn't check this.
    EXPECT_EQ(keys::visual_search("a:b", "c"), keys::visual_search("a", "b:c"));
}
