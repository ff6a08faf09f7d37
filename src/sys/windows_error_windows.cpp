#include <windows.h>

#include <system_error>

#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {

Error WindowsError(std::uint32_t code, std::string_view what) {
  if (code < 12000 || code > 12999) {
    return Error::FromSystem(std::error_code(static_cast<int>(code), std::system_category()), what);
  }
  // WinHTTP keeps its messages in its own module.
  std::string message;
  HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                           FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length > 0 && buffer != nullptr) {
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
      text.remove_suffix(1);
    }
    message = Narrow(text);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (message.empty()) message = "WinHTTP error " + std::to_string(code);
  return Error(what.empty() ? message : std::string(what) + ": " + message);
}

}  // namespace quelmaris::sys
