#include "sys/temp_dir.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace quelmaris::sys {

Status RemoveAll(const std::string& path) {
  // Paths are UTF-8 everywhere; a char8_t string keeps Windows from reading the ANSI code page.
  const std::filesystem::path native(std::u8string(path.begin(), path.end()));
  std::error_code code;
  std::filesystem::remove_all(native, code);
  if (code) return Error::FromSystem(code, "remove " + path);
  return std::nullopt;
}

}  // namespace quelmaris::sys
