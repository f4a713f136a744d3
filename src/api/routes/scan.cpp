/*
 * Finds the media files below an upload directory and marks those the videos table already holds.
 * The table is read once into a map keyed by full path text, and the walk looks each accepted file
 * up there while it builds the record. One Walk object carries the filter, the output list and the
 * chain of directories being descended, with walk_directory and visit calling each other. Sorting
 * and counting wait until the walk is over. A failed query ends the request, while an unreadable
 * entry only shortens the list.
 */
#include "api/routes/scan.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::api::routes::scan {

namespace fs = std::filesystem;

namespace {

// The order by id lets the highest id win when rows share a path, because the map is filled in row
// order. The cast makes the database deliver the time as text.
constexpr const char* kRegisteredRows =
    "SELECT file_path, file_name, file_uuid, status, registration_time::text AS registration_time "
    "FROM {} ORDER BY id";

std::string lossy_utf8(const fs::path& p) { return core::text::to_utf8_lossy(p.native()); }

// A directory as the walk meets it again through a link.
struct DirId {
    // An inode number is unique only within its device, so both are compared. The defaulted
    // comparison supplies the ordering std::set needs.
    dev_t dev;
    ino_t ino;
    auto operator<=>(const DirId&) const = default;
};

using Ancestry = std::set<DirId>;

// The extension as the name's text gives it: none without a '.' or when the only '.' leads
// the name; the empty text for a name ending in '.'.
std::optional<std::string_view> extension_of(std::string_view name) {
    // "a.b.mp4" has its last dot at 3 and gives "mp4". The result is a view into the name, which
    // must outlive it.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool accepted_extension(std::string_view name, const std::vector<std::string>& extensions) {
    const auto ext = extension_of(name);
    if (!ext || !core::text::is_valid_utf8(*ext)) return false;
    // Only the file's side is folded, so the list must already be lower case: "CLIP.MP4" becomes
    // "mp4" and matches, while an entry "MP4" would match nothing.
    const std::string lower = core::text::unicode_lower(*ext);
    return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

// RFC 3339 at whole seconds in UTC, "" before 1970 or past year 9999.
std::string modified_time_text(const struct stat& st) {
#ifdef __APPLE__
    const time_t seconds = st.st_mtimespec.tv_sec;
#else
    const time_t seconds = st.st_mtim.tv_sec;
#endif
    if (seconds < 0) return "";
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr) return "";
    // tm_year counts from 1900, so 124 means 2024. The sum is made in long long because a far-off
    // time could overflow int.
    const long long year = static_cast<long long>(utc.tm_year) + 1900;
    if (year > 9999) return "";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
}

server::ScannedFileInfo file_record(const fs::path& path, const fs::path& root, const struct stat& own,
                            const RegisteredFiles& registered) {
    server::ScannedFileInfo f;
    f.file_name = lossy_utf8(path.filename());
    // The prefix is taken off the raw bytes, before invalid UTF-8 is replaced, so a replacement
    // cannot make two different directories compare equal.
    const auto relative = strip_path_prefix(path.native(), root.native());
    f.relative_path = core::text::to_utf8_lossy(relative ? *relative : path.native());
    f.file_path = lossy_utf8(path);
    f.file_size = own.st_size < 0 ? 0 : static_cast<std::uint64_t>(own.st_size);
    f.modified_time = modified_time_text(own);
    // The key is the text after replacement, so file_path has to be set before this lookup.
    if (auto it = registered.find(f.file_path); it != registered.end()) {
        f.is_registered = true;
        f.file_uuid = it->second.file_uuid;
        f.status = it->second.status;
        f.registration_time = it->second.registration_time;
    }
    return f;
}

// Holds references to the caller's objects, so it must not outlive the call that makes it. Its own
// state is the ancestry: the directories between the start and the current one, not all those
// visited.
struct Walk {
    const fs::path& root;
    const std::vector<std::string>& extensions;
    const RegisteredFiles& registered;
    std::vector<server::ScannedFileInfo>& files;
    Ancestry ancestry;

    void walk_directory(const fs::path& dir) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        const fs::directory_iterator end;
        // A directory that cannot be opened yields no entries, and an error while advancing ends
        // this listing but keeps what was found before it.
        for (; !ec && it != end; it.increment(ec)) visit(it->path());
    }

    void visit(const fs::path& path) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) return;  // a dangling link, a vanished entry
        const std::string name = path.filename().native();
        if (S_ISDIR(target.st_mode)) {
            // Only entries met during the walk are tested here, so a starting directory with a
            // leading dot is still scanned.
            if (core::text::is_valid_utf8(name) && name.starts_with('.')) return;
            const DirId id{target.st_dev, target.st_ino};
            if (!ancestry.insert(id).second) return;  // a link back up the way we came
            walk_directory(path);
            // Leaving removes the directory from the chain, so one reached through two sibling
            // links is walked both times. Without this the second would be taken for a loop and
            // left out.
            ancestry.erase(id);
        } else if (S_ISREG(target.st_mode)) {
            if (!accepted_extension(name, extensions)) return;
            struct stat own {};
            if (::lstat(path.c_str(), &own) != 0) return;
            files.push_back(file_record(path, root, own, registered));
        }
    }
};

// Path components as they compare: the root, then the non-empty pieces between '/', a "."
// counted only where it begins a relative path. Each with where it starts in the text.
struct Component {
    std::string_view text;
    std::size_t start;
};

// "/data//up/./a.mp4" gives "/", "data", "up" and "a.mp4", starting at 0, 1, 7 and 12. A ".." is
// kept as an ordinary piece and not resolved. The views point into the argument.
std::vector<Component> components(std::string_view p) {
    std::vector<Component> out;
    std::size_t i = 0;
    if (!p.empty() && p.front() == '/') {
        out.push_back({"/", 0});
        while (i < p.size() && p[i] == '/') ++i;
    }
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view piece = p.substr(i, j - i);
        if (!piece.empty() && !(piece == "." && i != 0)) out.push_back({piece, i});
        i = j + 1;
    }
    return out;
}

}  // namespace

const std::vector<std::string>& scan_media_extensions() {
    static const std::vector<std::string> kExtensions = {"mp4", "mov", "mkv", "avi",  "webm",
                                                         "jpg", "jpeg", "png", "gif", "webp"};
    return kExtensions;
}

std::optional<std::string> strip_path_prefix(std::string_view path, std::string_view root) {
    const auto p = components(path);
    const auto r = components(root);
    if (r.size() > p.size()) return std::nullopt;
    for (std::size_t k = 0; k < r.size(); ++k) {
        if (p[k].text != r[k].text) return std::nullopt;
    }
    if (r.size() == p.size()) return std::string();
    // With path "/data/up//clips/a.mp4" and root "/data/up/", three components match and the
    // fourth starts at 10, leaving "clips/a.mp4". Whole components are compared, so "/data/upload"
    // does not lie below "/data/up".
    std::string_view rest = path.substr(p[r.size()].start);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return std::string(rest);
}

void scan_directory_recursive(const fs::path& directory, const fs::path& root,
                              const std::vector<std::string>& extensions, const RegisteredFiles& registered,
                              std::vector<server::ScannedFileInfo>& files) {
    try {
        Walk walk{root, extensions, registered, files, {}};
        struct stat start {};
        // Seeds the chain with the start itself, so a link further down that leads back to it is
        // caught the first time.
        if (::stat(directory.c_str(), &start) == 0) walk.ancestry.insert({start.st_dev, start.st_ino});
        walk.walk_directory(directory);
    } catch (const std::exception&) {
        // Out of memory part way: the records appended so far stay.
    }
}

server::ScanFilesResponse scan_upload_directory(const server::AppState& state, const std::string& root) {
    RegisteredFiles registered;
    try {
        auto rows = core::db::exec(state.db->pool(), fmt::format(kRegisteredRows, state.db->table("videos")));
        for (const auto& row : rows) {
            // Ascending id: a later row of the same path replaces an earlier one.
            registered.insert_or_assign(core::db::row::text(row, "file_path"),
                                        RegisteredFile{core::db::row::text(row, "file_uuid"),
                                                       core::db::row::text(row, "status"),
                                                       core::db::row::opt_text(row, "registration_time")});
        }
    } catch (const std::exception&) {
        throw http::InternalError();
    }

    server::ScanFilesResponse reply;
    std::error_code ec;
    // A root that does not exist leaves the file list empty and is not an error.
    if (fs::exists(fs::status(root, ec))) {
        scan_directory_recursive(root, root, scan_media_extensions(), registered, reply.files);
    }
    std::stable_sort(reply.files.begin(), reply.files.end(),
                     [](const server::ScannedFileInfo& a, const server::ScannedFileInfo& b) {
        if (a.is_registered != b.is_registered) return a.is_registered;
        // Byte order puts upper case first: "B.mp4" comes before "a.mp4".
        return a.relative_path < b.relative_path;
    });
    // The conditional picks one of the two counters itself, not a copy, so each file raises
    // exactly one of them.
    for (const auto& f : reply.files) ++(f.is_registered ? reply.registered_count : reply.unregistered_count);
    reply.total = reply.registered_count + reply.unregistered_count;
    return reply;
}

std::string upload_root_from_env() {
    auto value = core::config::read_text_env("QUORVANE_SFTP_ROOT");
    if (!value) return core::config::default_upload_root();
    return *value;
}

http::Response scan_files(http::RequestContext& ctx) {
    return http::json_response(scan_upload_directory(ctx.state(), upload_root_from_env()));
}

}  // namespace quorvane::api::routes::scan
