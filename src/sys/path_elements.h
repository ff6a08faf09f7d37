#pragma once

#include <string>
#include <string_view>

namespace quelmaris::sys {

// The elements of a path after lexical clean-up, joined by `separator`: no empty or "."
// elements, ".." resolved against the element before it where there is one and dropped at the
// root of a rooted path. Leading separators and volume names are the caller's.
std::string CleanPathElements(std::string_view path, bool rooted, bool (*isSeparator)(char),
                              char separator);

}  // namespace quelmaris::sys
