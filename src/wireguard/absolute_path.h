#pragma once

#include <string_view>

namespace quelmaris::wireguard {

// Whether the path names a place independent of the current directory (and, on Windows, of
// the current drive).
bool isAbsolutePath(std::string_view path);

}  // namespace quelmaris::wireguard
