#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// Whether only root can rename, remove or replace what the folder holds: owned by root and
// writable by nobody else, or sticky, where others may add names but take away only their own.
bool rootKeepsEntries(const struct stat& st) {
  return st.st_uid == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// A folder on the way down, held open. `trusted`: it and every folder above it on the way are
// ones that only root can change, so a link in it is the system's own.
struct Step {
  UniqueFd fd;
  struct stat st {};
  bool trusted = false;
  std::string path;
};

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Error linkRefused(const std::string& path, const std::string& link) {
  return Error("open " + path + ": 路径上的 " + link +
               " 是链接，非管理员能更改它或它所在的文件夹，已拒绝经由它访问");
}

// Walks from "/" to the folder at `path` one name at a time, making missing folders on the way
// (0700, as the folder itself), and never following a link that a user other than root could
// have placed or swapped: one is followed only in a folder that only root can change and that
// was itself reached that way. The folder itself is never a link.
Result<UniqueFd> openWithoutUserLinks(const std::string& path) {
  std::string absolute = path;
  if (!absolute.starts_with('/')) {
    std::array<char, 4096> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(systemError("open", path));
    absolute = std::string(cwd.data()) + "/" + path;
  }
  std::vector<Step> way;
  const auto enterRoot = [&]() -> Status {
    way.clear();
    Step root;
    root.fd = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd.valid() || ::fstat(root.fd.get(), &root.st) != 0) {
      return systemError("open", path);
    }
    root.trusted = rootKeepsEntries(root.st);
    root.path = std::string(1, '/');
    way.push_back(std::move(root));
    return std::nullopt;
  };
  if (auto err = enterRoot()) return Fail(std::move(*err));
  std::deque<std::string> rest = components(absolute);
  // As many links as the kernel follows on one path.
  int linksLeft = 40;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const Step& here = way.back();
    const std::string at = JoinPath(here.path, name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(here.fd.get(), name.c_str(), kFlags));
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(here.fd.get(), name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        return Fail(systemError("mkdir", at));
      }
      next = UniqueFd(::openat(here.fd.get(), name.c_str(), kFlags));
    }
    if (!next.valid()) {
      const int code = errno;
      struct stat link {};
      const bool isLink = (code == ELOOP || code == ENOTDIR) &&
                          ::fstatat(here.fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(link.st_mode);
      // The folder itself is never entered through a link, whoever made it.
      if (!isLink || rest.empty()) return Fail(systemError(code, "open", rest.empty() ? path : at));
      const bool othersMayAdd = (here.st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (!here.trusted || (othersMayAdd && link.st_uid != 0)) {
        return Fail(linkRefused(path, at));
      }
      if (--linksLeft < 0) return Fail(systemError(ELOOP, "open", path));
      std::array<char, 4096> target{};
      const ssize_t n = ::readlinkat(here.fd.get(), name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        return Fail(systemError(n < 0 ? errno : ENAMETOOLONG, "readlink", at));
      }
      const std::string_view text(target.data(), static_cast<std::size_t>(n));
      auto expanded = components(text);
      rest.insert(rest.begin(), expanded.begin(), expanded.end());
      if (text.starts_with('/')) {
        if (auto err = enterRoot()) return Fail(std::move(*err));
      }
      continue;
    }
    Step step;
    if (::fstat(next.get(), &step.st) != 0) return Fail(systemError("stat", at));
    step.fd = std::move(next);
    step.trusted = here.trusted && rootKeepsEntries(step.st);
    step.path = at;
    way.push_back(std::move(step));
  }
  if (way.size() < 2) return Fail(systemError(EINVAL, "open", path));
  return std::move(way.back().fd);
}

}  // namespace

Result<SecretBytes> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) return Fail(systemError("open", path));
  return readRegular(std::move(fd), path, maxBytes);
}

Status WriteNewFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // unlink() removes a link itself. A name that cannot be removed (a directory, a folder that
  // became read-only) makes the exclusive create below fail, and then why it stayed is the
  // cause, not that the name exists.
  const int removeError = ::unlink(path.c_str()) == 0 ? 0 : errno;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (!fd.valid()) {
    if (errno == EEXIST && removeError != 0) return systemError(removeError, "remove", path);
    return systemError("open", path);
  }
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
  auto opened = openWithoutUserLinks(path);
  if (!opened) return Fail(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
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
