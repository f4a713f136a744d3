#pragma once

#include <string>
#include <string_view>

namespace quorvane::playground::commands {

// The file name `lookup` hashes: the path's last component as text (ill-formed UTF-8
// replaced), ignoring trailing "/" and "." pieces; empty when that component is ".." or the
// path has none ("/", ".", "").
std::string lookup_file_name(std::string_view path);

}  // namespace quorvane::playground::commands
