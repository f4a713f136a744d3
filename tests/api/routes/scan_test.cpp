// test-labels: api
// The upload scan: the walk over temporary trees (names, links, link loops, metadata) and the
// endpoint against a real PostgreSQL schema.
#include "api/routes/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/router.hpp"
#include "core/config.hpp"
#include "support/api_routes_fixture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace http = quorvane::api::http;
namespace server = quorvane::api::server;
namespace routes = quorvane::api::routes;
using nlohmann::json;
using quorvane::testing::HttpReply;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::TestServer;

namespace {

// Builds temporary directory trees and checks which entries the upload scan lists, and with what
// paths, sizes, times and registration data. The walk tests call the scanning functions directly,
// passing registered files as a map in memory. The endpoint tests fill the videos table instead
// and read the scan's JSON over HTTP, most of them through a test route that scans the fixture's
// own directory. Results are looked up by relative path or sorted first where the walk is tested
// on several files, since a directory yields its entries in no fixed order.
void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const fs::path& p, time_t seconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // whole second.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A fatal check in a helper leaves only the helper, so the calling test goes on after a
    // failure here.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The scan appends to the vector it is handed, so each call starts with an empty one. The default
// for registered stands for a database with no known files.
std::vector<server::ScannedFileInfo> walk(const fs::path& dir, const fs::path& root,
                                          const routes::scan::RegisteredFiles& registered = {}) {
    std::vector<server::ScannedFileInfo> files;
    routes::scan::scan_directory_recursive(dir, root, routes::scan::scan_media_extensions(), registered, files);
    return files;
}

// A map would silently swallow a second entry with the same path, so the result of emplace is
// checked to report a file listed twice.
std::map<std::string, server::ScannedFileInfo> by_relative_path(const std::vector<server::ScannedFileInfo>& files) {
    std::map<std::string, server::ScannedFileInfo> out;
    for (const auto& f : files) {
        EXPECT_TRUE(out.emplace(f.relative_path, f).second) << "listed twice: " << f.relative_path;
    }
    return out;
}

}  // namespace

// ---- the walk ----

TEST(ScanWalk, NamesLinksAndHiddenDirectories) {
    TempDir tmp;
    // The root as configured, with a final '/' as the built-in upload directory has one.
    const std::string root = tmp.path().string() + "/";
    // The same directory without the final slash, used to build the tree; the scan itself gets the
    // string with the slash.
    const fs::path r = tmp.path();
    touch(r / ".thumbnails" / "hidden.mp4");
    touch(r / ".thumbnails" / "deeper" / "hidden.mov");
    // The last extension decides, without regard to case: "CLIP.MP4" counts, "clip.mp4.part" does
    // not. A leading dot hides directories but not files, so "._clip.mp4" is listed, while ".mp4"
    // is a bare name with no extension.
    for (const char* name : {"CLIP.MP4", "._clip.mp4", "clip", "clip.", "clip.mp4.part", ".mp4", "notes.txt",
                             "photo.JpEg", "m.webm", "..double.mkv"}) {
        touch(r / name);
    }
    // Siblings of the hidden directory, and a directory name that merely contains a dot.
    touch(r / "a" / "b" / "x.mov", "twelve bytes");
    touch(r / "z_after" / "later.avi");
    touch(r / "v1.0" / "inside.gif");
    // Links: to a file (kept, with the link's own size), to nowhere, to a directory elsewhere.
    TempDir elsewhere;
    touch(elsewhere.path() / "e.mkv");
    // The link's name and its target have different extensions, and the entry is listed under the
    // link's name.
    fs::create_symlink(r / "a" / "b" / "x.mov", r / "filelink.mp4");
    fs::create_symlink(r / "missing.mp4", r / "dangling.mp4");
    // The target lies outside the root, and its files must still be listed, under the link's path.
    fs::create_symlink(elsewhere.path(), r / "ext");
    // A directory link named with a dot is not entered either.
    fs::create_symlink(elsewhere.path(), r / ".ext_hidden");

    const auto files = by_relative_path(walk(root, root));
    struct Case {
        const char* relative_path;
        bool listed;
    };
    const Case kCases[] = {
        {".thumbnails/hidden.mp4", false},
        {".thumbnails/deeper/hidden.mov", false},
        {"CLIP.MP4", true},
        {"._clip.mp4", true},
        {"clip", false},
        {"clip.", false},
        {"clip.mp4.part", false},
        {".mp4", false},
        {"notes.txt", false},
        {"photo.JpEg", true},
        {"m.webm", true},
        {"..double.mkv", true},
        {"a/b/x.mov", true},
        {"z_after/later.avi", true},
        {"v1.0/inside.gif", true},
        {"filelink.mp4", true},
        {"dangling.mp4", false},
        {"ext/e.mkv", true},
        {".ext_hidden/e.mkv", false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(files.count(c.relative_path), c.listed ? 1u : 0u) << c.relative_path;
    }
    // The table only checks the paths it names; the total also catches an entry that no case
    // expects.
    EXPECT_EQ(files.size(), 10u);

    const auto& x = files.at("a/b/x.mov");
    EXPECT_EQ(x.file_name, "x.mov");
    // The root already ends in a slash, so the join must not add a second one.
    EXPECT_EQ(x.file_path, root + "a/b/x.mov");
    EXPECT_EQ(x.file_size, 12u);
    EXPECT_FALSE(x.is_registered);
    EXPECT_EQ(x.file_uuid, std::nullopt);
    EXPECT_EQ(x.status, std::nullopt);
    EXPECT_EQ(x.registration_time, std::nullopt);
    // The link's own metadata: its size is the length of the target text.
    const auto& link = files.at("filelink.mp4");
    // x.mov holds 12 bytes, but the link reports the length of the path stored in it.
    EXPECT_EQ(link.file_size, (r / "a" / "b" / "x.mov").string().size());
    // The path runs through the link and is not resolved to the directory it points to.
    EXPECT_EQ(files.at("ext/e.mkv").file_path, root + "ext/e.mkv");
}

// The counterpart of the test above: here the root has no slash of its own, so the join must
// supply exactly one.
TEST(ScanWalk, ARootWithoutFinalSlashJoinsWithOne) {
    TempDir tmp;
    touch(tmp.path() / "a" / "b" / "x.mov");
    const std::string root = tmp.path().string();
    const auto files = walk(root, root);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].relative_path, "a/b/x.mov");
    EXPECT_EQ(files[0].file_path, root + "/a/b/x.mov");
}

TEST(ScanWalk, LinksBackIntoTheTreeEndInsteadOfRecursing) {
    // One link per tree, so that a walk without the check fails by listing files again (until
    // the system refuses the path) rather than by running for ever.
    struct Case {
        const char* link;    // below the root
        const char* target;  // below the root; "" is the root itself
    };
    const Case kCases[] = {
        {"a/b/to_root", ""},
        {"a/b/up", "a"},
        {"a/b/self", "a/b"},
        {"a/c_link", "c"},  // a sibling, not an ancestor: walked once
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.link);
        // A new tree for each case, so that only one link exists at a time.
        TempDir tmp;
        const fs::path r = tmp.path();
        touch(r / "a" / "b" / "x.mov");
        touch(r / "c" / "y.mp4");
        // The root is linked as it stands, because joining an empty path would add a trailing
        // slash to the target.
        fs::create_symlink(std::string(c.target).empty() ? r : r / c.target, r / c.link);
        std::vector<std::string> paths;
        for (const auto& f : walk(r, r)) paths.push_back(f.relative_path);
        // Directory order depends on the file system, so the paths are sorted before they are
        // compared.
        std::sort(paths.begin(), paths.end());
        std::vector<std::string> expected = {"a/b/x.mov", "c/y.mp4"};
        // The sibling's file is expected under both of its paths. "a/c_link/y.mp4" sorts after
        // "a/b/x.mov" and before "c/y.mp4", hence position 1.
        if (std::string(c.link) == "a/c_link") expected.insert(expected.begin() + 1, "a/c_link/y.mp4");
        EXPECT_EQ(paths, expected);
    }
}

TEST(ScanWalk, ModificationTimesAtWholeSecondsInUtc) {
    TempDir tmp;
    const fs::path r = tmp.path();
    struct Case {
        const char* name;
        time_t mtime;
        const char* expected;
    };
    // Time 0 is still a valid date, while a time before 1970 gives an empty string; the file
    // itself must be listed all the same.
    const Case kCases[] = {
        {"now.mp4", 1700000000, "2023-11-14T22:13:20+00:00"},
        {"epoch.mp4", 0, "1970-01-01T00:00:00+00:00"},
        {"before.mp4", -100, ""},
    };
    for (const auto& c : kCases) {
        touch(r / c.name);
        // The time is set after the file has been written, as writing would move it to the
        // present.
        set_mtime(r / c.name, c.mtime);
    }
    const auto files = by_relative_path(walk(r, r));
    for (const auto& c : kCases) EXPECT_EQ(files.at(c.name).modified_time, c.expected) << c.name;
}

TEST(ScanWalk, ARegisteredPathMatchesOnlyByExactText) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    touch(tmp.path() / "reg.mp4");
    touch(tmp.path() / "doubled.mp4");
    // Leads to a registered file, but its own path is not in the map, so it must count as
    // unregistered.
    fs::create_symlink(tmp.path() / "reg.mp4", tmp.path() / "via_link.mp4");
    routes::scan::RegisteredFiles registered;
    registered[root + "/reg.mp4"] = {"u1", "completed", "2024-05-01 12:00:00+00"};
    // The doubled slash names the same file to the system, but the text differs from the path the
    // walk builds, so it must not match.
    registered[root + "//doubled.mp4"] = {"u2", "pending", std::nullopt};
    const auto files = by_relative_path(walk(root, root, registered));
    const auto& reg = files.at("reg.mp4");
    EXPECT_TRUE(reg.is_registered);
    EXPECT_EQ(reg.file_uuid, "u1");
    EXPECT_EQ(reg.status, "completed");
    EXPECT_EQ(reg.registration_time, "2024-05-01 12:00:00+00");
    EXPECT_FALSE(files.at("doubled.mp4").is_registered);
    EXPECT_FALSE(files.at("via_link.mp4").is_registered);
}

TEST(ScanWalk, ARootThatIsMissingOrAFileAddsNothing) {
    TempDir tmp;
    touch(tmp.path() / "file.mp4");
    // A root that cannot be walked has to give an empty list without throwing, which would fail
    // the test.
    EXPECT_TRUE(walk(tmp.path() / "missing", tmp.path() / "missing").empty());
    EXPECT_TRUE(walk(tmp.path() / "file.mp4", tmp.path() / "file.mp4").empty());
}

TEST(ScanWalk, StripPathPrefixComparesComponents) {
    struct Case {
        const char* path;
        const char* root;
        std::optional<std::string> expected;
    };
    // "/rx/a.mp4" begins with the text "/r" but not with the component, so it has no relative
    // path. Repeated slashes and "." components make no difference. A path equal to the root gives
    // an empty string, which is not the same as nullopt for a path outside it.
    const Case kCases[] = {
        {"/r/a/b.mp4", "/r", "a/b.mp4"},
        {"/r/a/b.mp4", "/r/", "a/b.mp4"},
        {"/r//a/b.mp4", "/r", "a/b.mp4"},
        {"/r/./a.mp4", "/r", "a.mp4"},
        {"/r", "/r/", ""},
        {"/rx/a.mp4", "/r", std::nullopt},
        {"r/a.mp4", "/r", std::nullopt},
        {"/r/a.mp4", "/r/a.mp4/b", std::nullopt},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(routes::scan::strip_path_prefix(c.path, c.root), c.expected) << c.path << " - " << c.root;
    }
}

TEST(ScanWalk, TheUploadRootComesFromTheEnvironmentAtEachCall) {
    {
        // Each block ends the life of its ScopedEnv before the next one sets the variable again.
        ScopedEnv env("QUORVANE_SFTP_ROOT", std::nullopt);
        EXPECT_EQ(routes::scan::upload_root_from_env(), quorvane::core::config::default_upload_root());
    }
    {
        ScopedEnv env("QUORVANE_SFTP_ROOT", "/data/uploads");
        EXPECT_EQ(routes::scan::upload_root_from_env(), "/data/uploads");
    }
    {
        // A variable that is set but empty is taken as it is; the default is used only when the
        // variable is unset or unreadable.
        ScopedEnv env("QUORVANE_SFTP_ROOT", "");
        EXPECT_EQ(routes::scan::upload_root_from_env(), "");
    }
    {
        // The byte 0xff cannot occur in UTF-8, and such a value is passed over in favour of the
        // default.
        ScopedEnv env("QUORVANE_SFTP_ROOT", std::string("/bad\xff"));
        EXPECT_EQ(routes::scan::upload_root_from_env(), quorvane::core::config::default_upload_root());
    }
}

// ---- the endpoint ----

class ScanEndpoint : public quorvane::testing::ApiRoutesFixture {
protected:
    void before_serving() override { root_ = uploads_.path().string(); }
    TestServer::Options server_options() override {
        TestServer::Options o;
        o.key_layer = quorvane::testing::open_key_layer();
        // The handler reads root_ through the captured fixture at each request, so a test can
        // point the scan elsewhere while the server is running. It also means the fixture must
        // outlive the server.
        o.extra_protected = {http::get("/test/scan", [this](http::RequestContext& ctx) {
            return http::json_response(routes::scan::scan_upload_directory(ctx.state(), root_));
        })};
        return o;
    }

    void add_row(const std::string& uuid, const std::string& path, const std::string& status,
                 const std::string& registration_time) const {
        // registration_time goes into the statement as raw SQL, so the caller passes either NULL
        // or a literal with its own quotes; the other values are quoted here.
        sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, status, registration_time) VALUES ('" +
            uuid + "', '" + path + "', 'name', 0, '" + status + "', " + registration_time + ")");
    }

    json scan(unsigned expected_status = 200) const {
        HttpReply r = server_->request("GET", "/test/scan");
        EXPECT_EQ(r.status, expected_status) << r.body;
        // An empty body becomes a null value, because the parser would throw on it.
        return r.body.empty() ? json() : json::parse(r.body);
    }

    TempDir uploads_;
    std::string root_;
};

TEST_F(ScanEndpoint, RegisteredFilesFirstEachGroupByRelativePath) {
    for (const char* name : {"b.mp4", "a.mp4", "d/c.mov", "e.png", "A.mp4"}) touch(uploads_.path() / name);
    add_row("u_e", root_ + "/e.png", "completed", "'2024-05-01 12:00:00+00'");
    add_row("u_b", root_ + "/b.mp4", "pending", "NULL");
    // Two rows of one path: the higher id wins.
    add_row("u_c_old", root_ + "/d/c.mov", "failed", "NULL");
    // Inserted after the failed row of the same path, so it has the higher id.
    add_row("u_c_new", root_ + "/d/c.mov", "processing", "NULL");

    const json reply = scan();
    std::vector<std::string> order;
    for (const auto& f : reply["files"]) order.push_back(f["relative_path"]);
    // The three registered files come first, then the rest. Within a group the order is by bytes,
    // which puts "A.mp4" before "a.mp4".
    EXPECT_EQ(order, (std::vector<std::string>{"b.mp4", "d/c.mov", "e.png", "A.mp4", "a.mp4"}));
    EXPECT_EQ(reply["total"], 5);
    EXPECT_EQ(reply["registered_count"], 3);
    EXPECT_EQ(reply["unregistered_count"], 2);

    const json& c = reply["files"][1];
    EXPECT_EQ(c["file_uuid"], "u_c_new");
    EXPECT_EQ(c["status"], "processing");
    EXPECT_TRUE(c["registration_time"].is_null());
    EXPECT_FALSE(reply["files"][2]["registration_time"].is_null());
    // Every member written, in order, with null for the absent ones.
    const json& a = reply["files"][3];
    std::vector<std::string> keys;
    // The reply is fetched again because nlohmann::json sorts its keys; only ordered_json shows
    // the order in which the server wrote them.
    const auto ordered = nlohmann::ordered_json::parse(server_->request("GET", "/test/scan").body);
    for (const auto& [k, v] : ordered["files"][3].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "relative_path", "file_path", "file_size", "modified_time",
                                              "is_registered", "file_uuid", "status", "registration_time"}));
    EXPECT_EQ(a["file_path"], root_ + "/A.mp4");
    EXPECT_FALSE(a["is_registered"].get<bool>());
    EXPECT_TRUE(a["file_uuid"].is_null());
    EXPECT_TRUE(a["status"].is_null());
}

TEST_F(ScanEndpoint, AMissingRootAnswersZeros) {
    root_ = (uploads_.path() / "missing").string();
    EXPECT_EQ(server_->request("GET", "/test/scan").body,
              R"({"files":[],"total":0,"registered_count":0,"unregistered_count":0})");
}

TEST_F(ScanEndpoint, AFailingQueryAnswers500EvenWithAReadableRoot) {
    touch(uploads_.path() / "a.mp4");
    // The directory and its file stay readable, so the failed query alone must cause the 500, and
    // no partial list may be sent.
    schema_->exec("DROP TABLE videos CASCADE");
    HttpReply r = server_->request("GET", "/test/scan");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
}

TEST_F(ScanEndpoint, TheRouteIsServed) {
    // The real route on the configured upload root: whatever lies there, it answers a list.
    HttpReply r = server_->request("GET", "/api/v1/files/scan");
    // Fatal, so that the body of a failed request is printed here and never reaches the parser.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json::parse(r.body)["files"].is_array());
}
