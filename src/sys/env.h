#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelmaris::sys {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> GetEnv(std::string_view name);

}  // namespace quelmaris::sys
