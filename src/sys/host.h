#pragma once

#include <string>

#include "base/error.h"

namespace quelmaris::sys {

// The machine's host name.
Result<std::string> HostName();

}  // namespace quelmaris::sys
