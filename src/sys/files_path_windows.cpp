#include <string>
#include <vector>

#include "sys/files.h"

namespace quelmaris::sys {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The volume in front of the path: "C:" or "\\server\share"; empty for none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t server = 2;
    while (server < path.size() && !isSeparator(path[server])) ++server;
    if (server >= path.size()) return path.size();
    std::size_t share = server + 1;
    while (share < path.size() && !isSeparator(path[share])) ++share;
    return share;
  }
  return 0;
}

// Lexical clean-up: "\" between elements, no "." elements, ".." resolved where it can be, no
// trailing separator. An empty result is ".".
std::string cleanPath(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  std::string out(path.substr(0, volume));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  path.remove_prefix(volume);
  const bool rooted = !path.empty() && isSeparator(path.front());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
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
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (out.empty()) return ".";
  if (out.size() == volume && volume == 2) out += '.';
  return out;
}

}  // namespace

std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty() && name.empty()) return "";
  if (base.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(base);
  std::string joined(base);
  // A second separator after "/" or "C:\" would read as the start of a network path.
  if (!isSeparator(joined.back())) joined += '\\';
  joined += name;
  return cleanPath(joined);
}

}  // namespace quelmaris::sys
