#pragma once

#include <string>
#include <string_view>

namespace quorvane::workbench {

// The file name `lookup` hashes: the path's last component as text (ill-formed UTF-8
// replaced), ignoring trailing "/" and "." pieces; empty when that component is ".." or the
// path has none ("/", ".", "").
std::string lookup_file_name(std::string_view path);

// The `lookup` command: prints the path and a birth UUID for it, with the current time as
// registration time; the store is not consulted, so every run prints another UUID.
void console_lookup(const std::string& path);

}  // namespace quorvane::workbench
