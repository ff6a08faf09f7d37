#pragma once

#include <string>

namespace quelmaris::testsupport {

// A path that the build wrote into a test as a host (Unix) path, as the Windows programs under
// Wine see it: Wine's drive Z: is the host's root folder.
inline std::string WinePath(std::string path) {
  if (path.empty() || path.front() != '/') return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

}  // namespace quelmaris::testsupport
