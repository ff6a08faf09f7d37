/*
 * Reads wide environment variables and the shell's Program Files folder, returning both as UTF-8.
 */
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "sys/env.h"
#include "sys/utf16.h"

namespace quelmaris::sys {

// The wide environment, so that values with non-ASCII letters (a user folder) arrive intact.
std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wideName = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return Narrow(value);
    }
    // A too-small buffer yields the size needed, terminator included; the loop retries at that
    // size.
    value.assign(length, L'\0');
  }
}

std::optional<std::string> ProgramFilesFolder() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder);
  std::optional<std::string> path;
  if (SUCCEEDED(result) && folder != nullptr) path = Narrow(folder);
  ::CoTaskMemFree(folder);
  return path;
}

}  // namespace quelmaris::sys
