#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "sys/env.h"
#include "sys/files.h"
#include "sys/temp_dir.h"

namespace quelmaris::sys {

Result<std::string> MakeTempDirectory(std::string_view prefix) {
  std::string base = GetEnv("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string pattern = JoinPath(base, std::string(prefix) + "XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp picks the suffix and creates the directory with mode 0700 in one step.
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Fail(
        Error::FromSystem(std::error_code(errno, std::generic_category()), "mkdirtemp " + pattern));
  }
  return std::string(buffer.data());
}

}  // namespace quelmaris::sys
