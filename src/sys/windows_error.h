#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.h"

namespace quelmaris::sys {

// The system's message for a Windows error code (Winsock codes included) as UTF-8 on one line,
// without the line break and full stop the message table ends with. English where the system
// has it, so the texts read the same on every machine; otherwise the system's own language.
// `module`, when given, is a DLL whose own message table is searched first (winhttp.dll).
std::string WindowsMessage(std::uint32_t code, void* module = nullptr);

// The category for Windows error codes: messages as WindowsMessage gives them, and the same
// generic conditions as the system category (ERROR_FILE_NOT_FOUND is no_such_file_or_directory).
// The C++ library's own system category formats messages in the ANSI code page, which is not
// UTF-8 on a Chinese Windows, and leaves the line break in.
const std::error_category& WindowsCategory();

// An error_code of WindowsCategory.
std::error_code WindowsErrorCode(std::uint32_t code);

// An error for a Windows error code, with the message text of the system or, for codes of
// WinHTTP (12000-12999), of winhttp.dll. `what`, when given, goes in front as with FromSystem.
Error WindowsError(std::uint32_t code, std::string_view what = {});

}  // namespace quelmaris::sys
