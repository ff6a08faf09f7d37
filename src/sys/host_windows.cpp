/*
 * Asks Windows for the physical DNS host name in UTF-16 and narrows it to UTF-8.
 */
#include <windows.h>

#include <system_error>

#include "sys/host.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {

Result<std::string> HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) {
    return Fail(Error::FromSystem(WindowsErrorCode(::GetLastError()), "gethostname"));
  }
  // On success, size holds the characters written without the terminator, so the view ends exactly
  // at the name.
  return Narrow(std::wstring_view(name, size));
}

}  // namespace quelmaris::sys
