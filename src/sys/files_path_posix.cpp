#include <string>
#include <vector>

#include "sys/files.h"

namespace quelmaris::sys {
namespace {

// Lexical clean-up: one separator between elements, no "." elements, ".." resolved where it
// can be, no trailing separator. An empty result is ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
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
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty() && name.empty()) return "";
  if (base.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(base);
  std::string joined(base);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

}  // namespace quelmaris::sys
