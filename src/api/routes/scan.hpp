#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/records.hpp"

// The upload scan, GET /api/v1/files/scan (scan_files, protected): every media file below the
// upload directory, each marked as registered or not by the exact text of its full path. It
// reads the `videos` table and the file system and writes nothing. Every function here is safe
// to call from any number of threads at once (each request reads the table and the tree
// afresh).
namespace quorvane::api::routes::scan {

// The extensions the scan lists, lower case, without the dot: videos and images.
const std::vector<std::string>& scan_media_extensions();

// What the `videos` table says of one registered path.
struct RegisteredFile {
    std::string file_uuid;
    std::string status;
    std::optional<std::string> registration_time;
};

// Full file path text -> its registration.
using RegisteredFiles = std::unordered_map<std::string, RegisteredFile>;

// Walks `directory` depth first and appends one ScannedFileInfo per accepted file to `files`,
// entries in listing order. Never throws: what cannot be read is left out.
//   - A directory (links followed) whose name is valid UTF-8 beginning with '.' is not entered;
//     any other is walked at once with the same root, unless it is the same directory (device
//     and inode) as one already on the way down from `directory`, so a link back into its own
//     ancestry ends there instead of recursing without end.
//   - A regular file (links followed) is kept when its extension (the text after the last '.',
//     none when the only '.' leads the name, empty when the name ends in '.') is valid UTF-8
//     and its lower-case form is in `extensions`; hidden files are not excluded.
//   - The record comes from the entry's own metadata (a link is not followed; a file whose
//     metadata cannot be read is left out): `file_path` the directory's path joined with the
//     name, `relative_path` that path with `root` taken off its front component by component
//     (the whole path when it does not lie below `root`), `modified_time` as
//     "YYYY-MM-DDTHH:MM:SS+00:00" at whole seconds, empty for a time before 1970 or after year
//     9999. Texts have invalid UTF-8 replaced by U+FFFD; the registration fields come from
//     `registered` by exact text equality of `file_path`.
//   - Anything else (a link that leads nowhere, a socket) is skipped.
void scan_directory_recursive(const std::filesystem::path& directory, const std::filesystem::path& root,
                              const std::vector<std::string>& extensions, const RegisteredFiles& registered,
                              std::vector<server::ScannedFileInfo>& files);

// `path` with `root` taken off its front as path components compare (repeated '/' and inner
// "." components do not count), or nullopt when `path` does not begin with `root`. The empty
// text when the two name the same place.
std::optional<std::string> strip_path_prefix(std::string_view path, std::string_view root);

// The scan of `root`: the registered paths from every `videos` row in ascending id (the row
// read last, so the highest id, wins a shared path), read before the directory is looked at;
// then the walk of `root` when it exists (links followed); then a stable sort, registered
// files first and each group by `relative_path` in byte order; then the counts. Throws
// http::InternalError (500, empty body, nothing logged) when the rows cannot be read.
server::ScanFilesResponse scan_upload_directory(const server::AppState& state, const std::string& root);

// QUORVANE_SFTP_ROOT as it stands when set and valid UTF-8 (an empty value included), else the
// built-in upload directory (core::config::default_upload_root()). Read at every call.
std::string upload_root_from_env();

// GET /api/v1/files/scan: scan_upload_directory of upload_root_from_env().
http::Response scan_files(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::scan
