#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelmaris::sys {

// Creates a new directory, readable by the current user only, under the system's temporary
// folder, named `prefix` followed by a random suffix chosen so that the name is new. Returns
// its full path.
Result<std::string> MakeTempDirectory(std::string_view prefix);

// Removes the directory and everything in it; a missing one counts as removed.
Status RemoveAll(const std::string& path);

}  // namespace quelmaris::sys
