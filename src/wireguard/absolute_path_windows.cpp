#include "wireguard/absolute_path.h"

namespace quelmaris::wireguard {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// "C:\dir" and "\\server\share\dir" are absolute; "C:dir" and "\dir" depend on the current
// directory or drive and are not.
bool isAbsolutePath(std::string_view path) {
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) {
    return true;
  }
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

}  // namespace quelmaris::wireguard
