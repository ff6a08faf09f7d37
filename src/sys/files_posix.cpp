#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sys/file_chunks.h"
#include "sys/files.h"
#include "sys/unique_fd.h"

namespace quelmaris::sys {
namespace {

Error systemError(std::string_view what, const std::string& path) {
  const int code = errno;
  return Error::FromSystem(std::error_code(code, std::generic_category()),
                           std::string(what) + " " + path);
}

}  // namespace

Status ReadFileChunks(const std::string& path, const ChunkSink& append) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", path);
  unsigned char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path);
    }
    if (n == 0) break;
    append(buffer, static_cast<std::size_t>(n));
  }
  SecureWipe(buffer, sizeof(buffer));
  return std::nullopt;
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return systemError("open", path);
  // The creation mode is filtered by the umask, and an existing file keeps its old bits.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", path);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Files written here are renamed over records afterwards; the data must be on disk first
  // so that a crash cannot leave an empty record behind the rename.
  if (::fsync(fd.get()) != 0) return systemError("sync", path);
  if (fd.CloseChecked() != 0) return systemError("close", path);
  return std::nullopt;
}

Status MakeDirectories(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    errno = ENOTDIR;
    return systemError("mkdir", path);
  }
  std::string parent = JoinPath(path, "..");
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MakeDirectories(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Lost a race with another creator: fine as long as a directory is there now.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return systemError("mkdir", path);
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", path);
  return std::nullopt;
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", from + " " + to);
  return std::nullopt;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("remove", path);
  return std::nullopt;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace quelmaris::sys
