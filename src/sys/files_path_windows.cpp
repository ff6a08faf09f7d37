#include <string>

#include "sys/files.h"
#include "sys/path_elements.h"

namespace quelmaris::sys {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The volume in front of the path: "C:" or "\\server\share"; empty for none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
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
  if (rooted) out += '\\';
  out += CleanPathElements(path, rooted, isSeparator, '\\');
  if (out.empty()) return ".";
  if (out.size() == volume && volume == 2) out += '.';
  return out;
}

}  // namespace

// "C:\dir" and "\\server\share\dir" are absolute; "C:dir" and "\dir" depend on the current
// directory or drive and are not.
bool IsAbsolutePath(std::string_view path) {
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) {
    return true;
  }
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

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
