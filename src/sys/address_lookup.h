#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelmaris::sys {

// Every address the system resolver gives for `host`, in its order, as 4 or 16 bytes. Blocks
// for as long as the resolver takes.
Result<std::vector<std::vector<std::uint8_t>>> LookupAddresses(const std::string& host);

}  // namespace quelmaris::sys
