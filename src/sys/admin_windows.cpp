#include <windows.h>

#include "sys/admin.h"

namespace quelmaris::sys {

// Asks shell32's IsUserAnAdmin, loaded from the system directory only and afresh on each call.
// When the library or the function cannot be loaded the answer is "no".
bool IsAdministrator() {
  HMODULE shell32 = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell32 == nullptr) return false;
  using IsUserAnAdminFunction = BOOL(WINAPI*)();
  FARPROC proc = ::GetProcAddress(shell32, "IsUserAnAdmin");
  const bool admin = proc != nullptr && reinterpret_cast<IsUserAnAdminFunction>(
                                            reinterpret_cast<void*>(proc))() != FALSE;
  ::FreeLibrary(shell32);
  return admin;
}

}  // namespace quelmaris::sys
