/*
 * Environment lookups on POSIX, all through getenv.
 */
#include <cstdlib>
#include <string>

#include "sys/env.h"

namespace quelmaris::sys {

std::optional<std::string> GetEnv(std::string_view name) {
  // getenv needs a terminated name, so the view is copied into a string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> ProgramFilesFolder() { return GetEnv("ProgramFiles"); }

}  // namespace quelmaris::sys
