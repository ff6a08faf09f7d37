#include <string>

#include "sys/files.h"
#include "sys/path_elements.h"

namespace quelmaris::sys {
namespace {

bool isSeparator(char c) { return c == '/'; }

// Lexical clean-up: one separator between elements, no "." elements, ".." resolved where it
// can be, no trailing separator. An empty result is ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out = rooted ? "/" : "";
  out += CleanPathElements(path, rooted, isSeparator, '/');
  return out.empty() ? "." : out;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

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
