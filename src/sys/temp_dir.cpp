#include "sys/temp_dir.h"

#include <filesystem>
#include <system_error>

namespace quelmaris::sys {

Status RemoveAll(const std::string& path) {
  std::error_code code;
  std::filesystem::remove_all(path, code);
  if (code) return Error::FromSystem(code, "remove " + path);
  return std::nullopt;
}

}  // namespace quelmaris::sys
