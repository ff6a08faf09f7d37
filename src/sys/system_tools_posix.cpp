#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sys/env.h"
#include "sys/system_tools.h"

namespace quelmaris::sys {

Result<std::string> FindSystemTool(std::string_view name) {
  const std::string notFound =
      "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
  // A bare or slashed name would make the current directory, or any other place, count.
  if (name.empty() || name.find('/') != std::string_view::npos) return Fail(notFound);
  std::string path = GetEnv("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    start = end + 1;
    // Empty and relative entries stand for the current directory: never searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Fail(notFound);
}

}  // namespace quelmaris::sys
