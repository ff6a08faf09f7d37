#include <windows.h>

#include <string>

#include "sys/dll_search.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {

Status LoadLibrariesFromSystemOnly() {
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return WindowsError(::GetLastError(), "限制 DLL 的加载位置");
  }
  // The DLLs the program delay-loads (src/CMakeLists.txt), mapped now from System32 and kept for
  // the whole run. A DLL that another one imports by a name already mapped is that mapping, so
  // no loader that searches the program's folder for the dependencies of a system DLL (Wine's
  // does) can take a file of one of these names from there.
  for (const wchar_t* name : {L"bcrypt.dll", L"crypt32.dll", L"secur32.dll", L"winhttp.dll"}) {
    if (::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) {
      return WindowsError(::GetLastError(), "从系统目录加载 " + Narrow(name));
    }
  }
  return std::nullopt;
}

}  // namespace quelmaris::sys
