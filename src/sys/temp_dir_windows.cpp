/*
 * Creates a new directory under the temporary folder by trying random numeric suffixes until
 * CreateDirectoryW succeeds. A name already taken means another try; any other failure ends the
 * search at once.
 */
#include <windows.h>

#include <random>
#include <string>
#include <system_error>

#include "sys/files.h"
#include "sys/temp_dir.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {
namespace {

Error systemError(DWORD code, const std::string& what) {
  return Error::FromSystem(WindowsErrorCode(code), what);
}

}  // namespace

Result<std::string> MakeTempDirectory(std::string_view prefix) {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  // A result larger than the buffer is the size needed, not a path, so it is refused.
  if (length == 0 || length > MAX_PATH + 1)
    return Fail(systemError(::GetLastError(), "GetTempPath"));
  const std::string base = Narrow(std::wstring_view(buffer, length));

  std::random_device random;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string path = JoinPath(base, std::string(prefix) + std::to_string(random()));
    // A fresh directory inherits the user's own temporary folder's permissions.
    if (::CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return Fail(systemError(error, "mkdir " + path));
  }
  // All 10000 names were taken: reported as an existing-name error on the bare prefix.
  return Fail(systemError(ERROR_ALREADY_EXISTS, "mkdir " + JoinPath(base, std::string(prefix))));
}

}  // namespace quelmaris::sys
