#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelmaris::sys {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> GetEnv(std::string_view name);

// The folder that programs for all users are installed in. On Windows it is the system's own
// answer, never the variable "ProgramFiles": a user can set that for the processes they start
// later, elevated ones included. The POSIX build stands in with the variable. nullopt when
// there is no answer.
std::optional<std::string> ProgramFilesFolder();

}  // namespace quelmaris::sys
