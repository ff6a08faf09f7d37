#pragma once

#include <string>
#include <string_view>

namespace quelmaris::sys {

// UTF-8 to UTF-16 and back, for the wide-character Windows API. Invalid sequences become
// U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace quelmaris::sys
