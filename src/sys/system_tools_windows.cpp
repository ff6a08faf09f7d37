#include <windows.h>

#include <string>

#include "sys/system_tools.h"
#include "sys/utf16.h"

namespace quelmaris::sys {
// The tools are taken from the system directory by full path: a program of the same name in the
// current directory or in a folder early on PATH is never started in their place.
Result<std::string> FindSystemTool(std::string_view name) {
  const std::string notFound =
      "exec: \"" + std::string(name) + "\": executable file not found in %PATH%";
  std::wstring relative;
  if (name == "sc.exe") {
    relative = L"\\sc.exe";
  } else if (name == "icacls.exe") {
    relative = L"\\icacls.exe";
  } else if (name == "powershell.exe") {
    relative = L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  } else {
    return Fail(notFound);
  }
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (length == 0 || length > MAX_PATH) return Fail(notFound);
  const std::wstring path = std::wstring(buffer, length) + relative;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(notFound);
  }
  return Narrow(path);
}

}  // namespace quelmaris::sys
