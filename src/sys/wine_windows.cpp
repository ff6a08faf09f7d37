/*
 * Detects Wine by looking for its version export in the already loaded ntdll.dll.
 */
#include <windows.h>

#include "sys/wine.h"

namespace quelmaris::sys {

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace quelmaris::sys
