#include <windows.h>

#include <system_error>

#include "sys/file_chunks.h"
#include "sys/files.h"
#include "sys/unique_handle.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {
namespace {

// The Windows category maps ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND to the generic
// "no such file" condition, so a missing file tests as Condition::NotExist.
Error systemError(std::string_view what, const std::string& path, DWORD code = ::GetLastError()) {
  return Error::FromSystem(WindowsErrorCode(code), std::string(what) + " " + path);
}

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Status ReadFileChunks(const std::string& path, const ChunkSink& append) {
  // Shared for delete too, so that a reader never keeps a writer from replacing the file.
  UniqueHandle file(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return systemError("open", path);
  unsigned char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr)) {
      const DWORD code = ::GetLastError();
      SecureWipe(buffer, sizeof(buffer));
      return systemError("read", path, code);
    }
    if (n == 0) break;
    append(buffer, static_cast<std::size_t>(n));
  }
  SecureWipe(buffer, sizeof(buffer));
  return std::nullopt;
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::wstring wide = Widen(path);
  // Permission bits only decide whether the file is read-only; access rights are inherited
  // from the folder. A read-only file from an earlier write is made writable again first.
  const DWORD existing = ::GetFileAttributesW(wide.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wide.c_str(), existing & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return systemError("open", path);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), data, chunk, &n, nullptr)) return systemError("write", path);
    data += n;
    left -= n;
  }
  // Files written here are renamed over records afterwards; the data must be on disk first
  // so that a crash cannot leave an empty record behind the rename.
  if (!::FlushFileBuffers(file.get())) return systemError("sync", path);
  if (!file.CloseChecked()) return systemError("close", path);
  if ((mode & 0200) == 0 && !::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY)) {
    return systemError("chmod", path);
  }
  return std::nullopt;
}

Status MakeDirectories(const std::string& path, unsigned mode) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    return systemError("mkdir", path, ERROR_DIRECTORY);
  }
  const std::string parent = JoinPath(path, "..");
  if (parent != path && parent != "." && parent.size() > 3) {
    if (auto err = MakeDirectories(parent, mode)) return err;
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Lost a race with another creator: fine as long as a directory is there now.
    if (code == ERROR_ALREADY_EXISTS && isDirectory(wide)) return std::nullopt;
    return systemError("mkdir", path, code);
  }
  return std::nullopt;
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    return systemError("rename", from + " " + to, code);
  }
  return std::nullopt;
}

Status RemoveFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  if (!::DeleteFileW(wide.c_str())) {
    DWORD code = ::GetLastError();
    // A read-only file refuses deletion; the bits only ever meant "not writable".
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(wide.c_str(),
                             attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      if (::DeleteFileW(wide.c_str())) return std::nullopt;
      code = ::GetLastError();
    }
    return systemError("remove", path, code);
  }
  return std::nullopt;
}

bool FileExists(const std::string& path) {
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace quelmaris::sys
