/*
 * Converts the UTF-8 path to UTF-16, opens the existing file without sharing, overwrites its first
 * bytes with zeros in 4096-byte chunks, then flushes and closes.
 */
#include <windows.h>

#include <algorithm>
#include <array>
#include <string>

#include "wireguard/wipe_file.h"

namespace quelmaris::wireguard {

void overwriteWithZeros(const std::string& path, std::size_t size) noexcept {
  // This first call only measures. With a null buffer it returns the UTF-16 length, and
  // MB_ERR_INVALID_CHARS makes it return 0 for malformed UTF-8, which ends the call.
  const int wideSize = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                             static_cast<int>(path.size()), nullptr, 0);
  if (wideSize <= 0) return;
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        wide.data(), wideSize);
  // Share mode 0 keeps others from opening the file while it is overwritten, and OPEN_EXISTING
  // never creates one.
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::array<char, 4096> zeros{};
  std::size_t left = size;
  while (left > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min(left, zeros.size()));
    // A failed write or a zero-byte write ends the loop. For example, size 10000 is written as
    // 4096, 4096 and 1808.
    if (!::WriteFile(file, zeros.data(), chunk, &written, nullptr) || written == 0) break;
    left -= written;
  }
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
}

}  // namespace quelmaris::wireguard
