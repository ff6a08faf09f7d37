#include <windows.h>

#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {
namespace {

// The message in one language, or empty when the table has none in it.
std::wstring formatMessage(DWORD code, HMODULE module, DWORD language) {
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(flags, module, code, language,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  return text;
}

// English first, then the system's language; one line, without the closing full stop.
std::string messageText(DWORD code, HMODULE module) {
  std::wstring text = formatMessage(code, module, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatMessage(code, module, 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.' || text.back() == L'\u3002')) {
    text.pop_back();
  }
  // A message of several lines still makes one line of error text.
  for (auto& ch : text) {
    if (ch == L'\r' || ch == L'\n') ch = L' ';
  }
  return Narrow(text);
}

class WindowsCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    return WindowsMessage(static_cast<std::uint32_t>(code));
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

std::string WindowsMessage(std::uint32_t code, void* module) {
  std::string message = messageText(code, static_cast<HMODULE>(module));
  return message.empty() ? "Windows error " + std::to_string(code) : message;
}

const std::error_category& WindowsCategory() {
  static const WindowsCategoryImpl category;
  return category;
}

std::error_code WindowsErrorCode(std::uint32_t code) {
  return {static_cast<int>(code), WindowsCategory()};
}

Error WindowsError(std::uint32_t code, std::string_view what) {
  if (code < 12000 || code > 12999) return Error::FromSystem(WindowsErrorCode(code), what);
  // WinHTTP keeps its messages in its own module.
  std::string message = messageText(code, ::GetModuleHandleW(L"winhttp.dll"));
  if (message.empty()) message = "WinHTTP error " + std::to_string(code);
  return Error(what.empty() ? message : std::string(what) + ": " + message);
}

}  // namespace quelmaris::sys
