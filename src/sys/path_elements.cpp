/*
 * Splits a path wherever the caller's separator test matches, drops empty and "." elements,
 * resolves ".." lexically against earlier elements, and joins what remains with `separator`.
 */
#include "sys/path_elements.h"

#include <vector>

namespace quelmaris::sys {

std::string CleanPathElements(std::string_view path, bool rooted, bool (*isSeparator)(char),
                              char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Using <= also visits the empty piece after a trailing separator; that piece is then skipped.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
      // A ".." cannot cancel a kept "..". For example, unrooted "a/../.." gives "..", while rooted
      // gives "".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace quelmaris::sys
