#include <chrono>
#include <vector>

#include "core/db/redis_client.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/utf8.hpp"
#include "workbench/common.hpp"
#include "workbench/lookup.hpp"

namespace quorvane::workbench {

std::string lookup_file_name(std::string_view path) {
    // The last component that names something: empty pieces and "." do not count, and a path
    // ending in ".." (or made only of "/" and ".") has no file name.
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                         : slash - start);
        if (!piece.empty() && piece != ".") last = piece;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (last.empty() || last == "..") return {};
    return core::text::to_utf8_lossy(last);
}

void console_lookup(const std::string& path) {
    std::string file_name = lookup_file_name(path);
    std::string mac = core::storage::get_mac_address();
    std::string now = core::db::format_rfc3339_utc(std::chrono::system_clock::now());
    std::string uuid = core::storage::compute_birth_uuid(mac, now, path, file_name);
    print_line("Path: " + path);
    print_line("UUID: " + uuid);
}

}  // namespace quorvane::workbench
