#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "sys/files.h"
#include "sys/private_files.h"
#include "sys/unique_fd.h"

namespace quelmaris::sys {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

Error systemError(int code, std::string_view what, const std::string& path) {
  return Error::FromSystem(std::error_code(code, std::generic_category()),
                           std::string(what) + " " + path);
}

Error systemError(std::string_view what, const std::string& path) {
  return systemError(errno, what, path);
}

// A plain name inside the folder: no separator, and not "." or "..".
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error badName(std::string_view name) {
  return Error::FromSystem(std::error_code(EINVAL, std::generic_category()),
                           "open " + std::string(name));
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The rest of a file opened for reading: at most `maxBytes` bytes of a regular file.
Result<SecretBytes> readRegular(UniqueFd fd, const std::string& path, std::size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(systemError("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  const Error tooLarge = systemError(EFBIG, "read", path);
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return Fail(tooLarge);
  SecretBytes out;
  std::array<std::uint8_t, 8192> buffer{};
  Status failure;
  // Reads on past the size that fstat gave, so that a file that grew since is caught too.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = systemError("read", path);
      break;
    }
    if (n == 0) break;
    out.Append(buffer.data(), static_cast<std::size_t>(n));
    if (out.size() > maxBytes) {
      failure = tooLarge;
      break;
    }
  }
  SecureWipe(buffer.data(), buffer.size());
  if (failure) return Fail(std::move(*failure));
  return out;
}

// O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

Result<SecretBytes> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) return Fail(systemError("open", path));
  return readRegular(std::move(fd), path, maxBytes);
}

Status WriteNewFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // unlink() removes a link itself. A name that cannot be removed (a directory) makes the
  // exclusive create below fail.
  (void)::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (!fd.valid()) return systemError("open", path);
  // The creation mode was filtered by the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", path);
  if (auto err = writeAll(fd.get(), bytes, path)) return err;
  // Such files are renamed over others afterwards; a crash must not leave an empty one behind
  // the rename.
  if (::fsync(fd.get()) != 0) return systemError("sync", path);
  if (fd.CloseChecked() != 0) return systemError("close", path);
  return std::nullopt;
}

struct PrivateFile::State {
  UniqueFd file;
  UniqueFd directory;  // a descriptor of its own for the folder, so the file can outlive the folder
  std::string name;
  std::string path;
};

PrivateFile::PrivateFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateFile::PrivateFile(PrivateFile&&) noexcept = default;
PrivateFile& PrivateFile::operator=(PrivateFile&&) noexcept = default;
PrivateFile::~PrivateFile() = default;

Status PrivateFile::Write(std::string_view bytes) {
  if (auto err = writeAll(state_->file.get(), bytes, state_->path)) return err;
  if (::fsync(state_->file.get()) != 0) return systemError("sync", state_->path);
  return std::nullopt;
}

void PrivateFile::WipeAndRemove(std::size_t size) noexcept {
  if (!state_ || !state_->file.valid()) return;
  const std::array<char, 4096> zeros{};
  off_t at = 0;
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::pwrite(state_->file.get(), zeros.data(), std::min(left, zeros.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(state_->file.get());
  // Only while the name still leads to this very file: nobody else can change the folder, but
  // a name is never removed on trust.
  struct stat mine {};
  struct stat named {};
  if (::fstat(state_->file.get(), &mine) == 0 &&
      ::fstatat(state_->directory.get(), state_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
    ::unlinkat(state_->directory.get(), state_->name.c_str(), 0);
  }
  state_->file.Close();
}

std::intptr_t PrivateFile::Native() const noexcept { return state_ ? state_->file.get() : -1; }

struct PrivateDirectory::State {
  UniqueFd directory;
  std::string path;
};

PrivateDirectory::PrivateDirectory(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateDirectory::PrivateDirectory(PrivateDirectory&&) noexcept = default;
PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&&) noexcept = default;
PrivateDirectory::~PrivateDirectory() = default;

Result<PrivateDirectory> PrivateDirectory::Open(const std::string& path) {
  const std::string parent = JoinPath(path, "..");
  if (parent != path) {
    if (auto err = MakeDirectories(parent, kDirectoryMode)) return Fail(std::move(*err));
  }
  if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    return Fail(systemError("mkdir", path));
  }
  // O_NOFOLLOW: a link in place of the folder is refused, not entered.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(systemError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(systemError("stat", path));
  if (st.st_uid != ::geteuid()) return Fail(Error("open " + path + ": owned by another user"));
  if ((st.st_mode & 07777) != kDirectoryMode && ::fchmod(fd.get(), kDirectoryMode) != 0) {
    return Fail(systemError("chmod", path));
  }
  auto state = std::make_unique<State>();
  state->directory = std::move(fd);
  state->path = path;
  return PrivateDirectory(std::move(state));
}

const std::string& PrivateDirectory::Path() const noexcept { return state_->path; }

std::string PrivateDirectory::Join(std::string_view name) const {
  return JoinPath(state_->path, name);
}

Result<PrivateFile> PrivateDirectory::CreateNew(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(name));
  const std::string file(name);
  const std::string path = Join(name);
  (void)::unlinkat(state_->directory.get(), file.c_str(), 0);
  UniqueFd fd(::openat(state_->directory.get(), file.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return Fail(systemError("open", path));
  if (::fchmod(fd.get(), kFileMode) != 0) return Fail(systemError("chmod", path));
  UniqueFd directory(::fcntl(state_->directory.get(), F_DUPFD_CLOEXEC, 0));
  if (!directory.valid()) return Fail(systemError("open", state_->path));
  return PrivateFile(
      std::make_unique<PrivateFile::State>(std::move(fd), std::move(directory), file, path));
}

Result<PrivateFile> PrivateDirectory::OpenForAppend(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(name));
  const std::string file(name);
  const std::string path = Join(name);
  UniqueFd fd(::openat(
      state_->directory.get(), file.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return Fail(systemError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(systemError("stat", path));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return Fail(Error("open " + path + ": not a private regular file"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  UniqueFd directory(::fcntl(state_->directory.get(), F_DUPFD_CLOEXEC, 0));
  if (!directory.valid()) return Fail(systemError("open", state_->path));
  return PrivateFile(
      std::make_unique<PrivateFile::State>(std::move(fd), std::move(directory), file, path));
}

Result<SecretBytes> PrivateDirectory::ReadFile(std::string_view name, std::size_t maxBytes) const {
  const std::string path = Join(name);
  if (!plainName(name)) return Fail(badName(name));
  UniqueFd fd(::openat(state_->directory.get(), std::string(name).c_str(), kReadFlags));
  if (!fd.valid()) return Fail(systemError("open", path));
  return readRegular(std::move(fd), path, maxBytes);
}

void PrivateDirectory::RemoveFile(std::string_view name) const noexcept {
  if (!plainName(name)) return;
  const std::string file(name);
  struct stat st {};
  if (::fstatat(state_->directory.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    ::unlinkat(state_->directory.get(), file.c_str(), 0);
  }
}

void PrivateDirectory::WipeLeftover(std::string_view name) const noexcept {
  if (!plainName(name)) return;
  const std::string file(name);
  UniqueFd fd(::openat(state_->directory.get(), file.c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      st.st_uid == ::geteuid()) {
    const std::array<char, 4096> zeros{};
    off_t at = 0;
    while (at < st.st_size) {
      const auto chunk = std::min<off_t>(st.st_size - at, static_cast<off_t>(zeros.size()));
      const ssize_t n = ::pwrite(fd.get(), zeros.data(), static_cast<std::size_t>(chunk), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
    }
    ::fsync(fd.get());
  }
  // A link loses only its own name; a directory stays.
  ::unlinkat(state_->directory.get(), file.c_str(), 0);
}

bool PrivateDirectory::Exists(std::string_view name) const {
  if (!plainName(name)) return false;
  struct stat st {};
  return ::fstatat(state_->directory.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
         0;
}

}  // namespace quelmaris::sys
