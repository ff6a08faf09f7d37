#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quelmaris::sys {

// An error for a Windows error code, with the message text of the system or, for codes of
// WinHTTP (12000-12999), of winhttp.dll. `what`, when given, goes in front as with FromSystem.
Error WindowsError(std::uint32_t code, std::string_view what = {});

}  // namespace quelmaris::sys
