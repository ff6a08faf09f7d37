#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "sys/access_lists.h"
#include "sys/files.h"
#include "sys/private_files.h"
#include "sys/unique_handle.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"
#include "sys/wine.h"

namespace quelmaris::sys {
namespace {

// Owned by Administrators; SYSTEM and Administrators only, with nothing inherited from above
// ("P"). The folder hands both entries on to what is made in it.
constexpr const wchar_t* kFolderAccess = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* kFolderAccessNoOwner = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* kFileAccess = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr const wchar_t* kFileAccessNoOwner = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

Error systemError(std::string_view what, const std::string& path, DWORD code = ::GetLastError()) {
  return Error::FromSystem(WindowsErrorCode(code), std::string(what) + " " + path);
}

class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const wchar_t* sddl) {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr);
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const noexcept { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Creation with Administrators as owner needs an elevated token; a run without it (which never
// crosses a boundary) gets the same entries with itself as owner. `create` returns whether it
// succeeded; the result is the error code of the last try (ERROR_SUCCESS on success).
template <class Create>
DWORD createWithAccess(const wchar_t* withOwner, const wchar_t* withoutOwner, Create create) {
  DWORD code = ERROR_INVALID_PARAMETER;
  for (const wchar_t* sddl : {withOwner, withoutOwner}) {
    SecurityDescriptor sd(sddl);
    if (sd.get() == nullptr) return ::GetLastError();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
    if (create(&attributes)) return ERROR_SUCCESS;
    code = ::GetLastError();
    if (code != ERROR_INVALID_OWNER) return code;
  }
  return code;
}

// The owner and access list of an open object; empty when they cannot be read.
std::vector<std::uint8_t> securityOf(HANDLE object) {
  const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  ::GetKernelObjectSecurity(object, wanted, nullptr, 0, &needed);
  std::vector<std::uint8_t> buffer(needed);
  if (needed == 0 || !::GetKernelObjectSecurity(object, wanted, buffer.data(), needed, &needed)) {
    buffer.clear();
  }
  return buffer;
}

// Besides Administrators and SYSTEM, the owner that a run without elevation (which crosses no
// boundary) gives what it creates: the user. None for an elevated run, whatever owner its token
// names: the user is the one it must not trust.
std::vector<std::uint8_t> defaultOwner() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD needed = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &needed) ||
      elevation.TokenIsElevated != 0) {
    return {};
  }
  ::GetTokenInformation(token, TokenOwner, nullptr, 0, &needed);
  std::vector<std::uint8_t> buffer(needed);
  if (needed == 0 || !::GetTokenInformation(token, TokenOwner, buffer.data(), needed, &needed)) {
    return {};
  }
  const PSID sid = reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

bool isPrivate(HANDLE object, unsigned aceFlags) {
  const auto sd = securityOf(object);
  const auto maker = defaultOwner();
  return !sd.empty() &&
         IsPrivateAccess(sd.data(), maker.empty() ? nullptr : maker.data(), aceFlags);
}

// Sets the folder's owner and access list on this very object, without the walk through the
// folder's contents that the higher-level calls make.
bool makePrivate(HANDLE folder) {
  for (const wchar_t* sddl : {kFolderAccess, kFolderAccessNoOwner}) {
    SecurityDescriptor sd(sddl);
    if (sd.get() == nullptr) return false;
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    if (sddl == kFolderAccess) what |= OWNER_SECURITY_INFORMATION;
    if (::SetKernelObjectSecurity(folder, what, sd.get())) return true;
    if (::GetLastError() != ERROR_INVALID_OWNER) return false;
  }
  return false;
}

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error badName(std::string_view name) {
  return Error::FromSystem(WindowsErrorCode(ERROR_INVALID_NAME), "open " + std::string(name));
}

Status writeAll(HANDLE file, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return systemError("write", path);
    }
    bytes.remove_prefix(written);
  }
  return std::nullopt;
}

void writeZeros(HANDLE file, std::uint64_t size) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return;
  const std::array<char, 4096> zeros{};
  while (size > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(size, zeros.size()));
    if (!::WriteFile(file, zeros.data(), chunk, &written, nullptr) || written == 0) break;
    size -= written;
  }
  ::FlushFileBuffers(file);
}

bool isPlainFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

bool deleteThrough(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// The entry at `path` itself (a link is never resolved), opened to be deleted; directories do
// not open.
UniqueHandle openEntryForDelete(const std::wstring& path, DWORD extraAccess = 0) {
  return UniqueHandle(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | extraAccess,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Removes the entry at `path` itself, a link or a read-only file included, never what a link
// points to. Directories stay. Returns why the name is still taken (ERROR_SUCCESS when it is
// gone or was never there), for whoever next uses the name to report.
DWORD removeEntry(const std::wstring& path) {
  UniqueHandle entry = openEntryForDelete(path, FILE_WRITE_ATTRIBUTES);
  if (!entry.valid()) {
    const DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : code;
  }
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic);
  }
  return deleteThrough(entry.get()) ? ERROR_SUCCESS : ::GetLastError();
}

Result<SecretBytes> readRegular(const std::string& path, std::size_t maxBytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which is then refused below;
  // without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  UniqueHandle file(::CreateFileW(
      Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Fail(systemError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) || !isPlainFile(info)) {
    return Fail(Error("open " + path + ": not a regular file"));
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return Fail(systemError("read", path, ERROR_FILE_TOO_LARGE));
  SecretBytes out;
  std::array<std::uint8_t, 8192> buffer{};
  Status failure;
  // Reads on past the size given above, so that a file that grew since is caught too.
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      failure = systemError("read", path);
      break;
    }
    if (n == 0) break;
    out.Append(buffer.data(), n);
    if (out.size() > maxBytes) {
      failure = systemError("read", path, ERROR_FILE_TOO_LARGE);
      break;
    }
  }
  SecureWipe(buffer.data(), buffer.size());
  if (failure) return Fail(std::move(*failure));
  return out;
}

}  // namespace

Result<SecretBytes> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  return readRegular(path, maxBytes);
}

Status WriteNewFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::wstring wide = Widen(path);
  const DWORD removeError = removeEntry(wide);
  // CREATE_NEW fails on any name that is still taken, a dangling link included, and
  // FILE_FLAG_OPEN_REPARSE_POINT keeps the open from ever resolving one.
  UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD openError = ::GetLastError();
    // Why a leftover stayed (no right to delete, a folder in its place) is the cause, not that
    // the name exists.
    if (openError == ERROR_FILE_EXISTS && removeError != ERROR_SUCCESS) {
      return systemError("remove", path, removeError);
    }
    return systemError("open", path, openError);
  }
  if (auto err = writeAll(file.get(), bytes, path)) return err;
  // Such files are renamed over others afterwards; a crash must not leave an empty one behind
  // the rename.
  if (!::FlushFileBuffers(file.get())) return systemError("sync", path);
  if (!file.CloseChecked()) return systemError("close", path);
  // Permission bits only decide whether the file is read-only.
  if ((mode & 0200) == 0 && !::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY)) {
    return systemError("chmod", path);
  }
  return std::nullopt;
}

struct PrivateFile::State {
  UniqueHandle file;
  std::wstring path;
  std::string narrowPath;
};

PrivateFile::PrivateFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateFile::PrivateFile(PrivateFile&&) noexcept = default;
PrivateFile& PrivateFile::operator=(PrivateFile&&) noexcept = default;
PrivateFile::~PrivateFile() = default;

Status PrivateFile::Write(std::string_view bytes) {
  if (auto err = writeAll(state_->file.get(), bytes, state_->narrowPath)) return err;
  if (!::FlushFileBuffers(state_->file.get())) return systemError("sync", state_->narrowPath);
  return std::nullopt;
}

void PrivateFile::WipeAndRemove(std::size_t size) noexcept {
  if (!state_ || !state_->file.valid()) return;
  writeZeros(state_->file.get(), size);
  BY_HANDLE_FILE_INFORMATION mine{};
  const bool known = ::GetFileInformationByHandle(state_->file.get(), &mine) != 0;
  // The handle holds no delete access: readers that do not share deletion (as most programs
  // open files) could not open the file beside it. Nobody else can write or rename the file
  // while it is open, so the name still leads to it; that is checked all the same.
  state_->file.Close();
  if (!known) return;
  UniqueHandle entry = openEntryForDelete(state_->path);
  BY_HANDLE_FILE_INFORMATION named{};
  if (entry.valid() && ::GetFileInformationByHandle(entry.get(), &named) &&
      named.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
      named.nFileIndexHigh == mine.nFileIndexHigh && named.nFileIndexLow == mine.nFileIndexLow) {
    deleteThrough(entry.get());
  }
}

std::intptr_t PrivateFile::Native() const noexcept {
  return state_ ? reinterpret_cast<std::intptr_t>(state_->file.get()) : -1;
}

struct PrivateDirectory::State {
  // Every folder from the drive's root down to the folder's parent, held so that none of them can
  // be renamed, removed or replaced while the folder is in use.
  std::vector<UniqueHandle> above;
  UniqueHandle folder;
  std::string path;
};

PrivateDirectory::PrivateDirectory(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateDirectory::PrivateDirectory(PrivateDirectory&&) noexcept = default;
PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&&) noexcept = default;
PrivateDirectory::~PrivateDirectory() = default;

namespace {

// Without FILE_SHARE_DELETE nobody can rename or remove a folder while it is held, and
// FILE_FLAG_OPEN_REPARSE_POINT opens a junction or link as itself.
constexpr DWORD kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFolderFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// Traversal counts as reading for sharing; without any such access the handle's sharing would
// not be checked against others' at all, and it could not keep the folder in place. Others who
// share reading and writing, as nearly every open of a folder does, are kept from nothing.
constexpr DWORD kHoldAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

UniqueHandle holdFolder(const std::wstring& path, DWORD access) {
  return UniqueHandle(::CreateFileW(path.c_str(), access, kHoldShare, nullptr, OPEN_EXISTING,
                                    kFolderFlags, nullptr));
}

Error linkRefused(const std::string& path, const std::wstring& link) {
  return Error("open " + path + ": 路径上的 " + Narrow(link) +
               " 是链接或联接，非管理员能更改它或它所在的文件夹，已拒绝经由它访问");
}

std::wstring fullPathOf(const std::wstring& path) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
}

// The root of a full path (C:\ or \\?\C:\, \\server\share\ or \\?\UNC\server\share\) and the
// names below it.
bool splitPath(const std::wstring& full, std::wstring& root, std::deque<std::wstring>& names) {
  std::size_t at = 0;
  std::wstring prefix;
  if (full.starts_with(L"\\\\?\\UNC\\")) {
    prefix = L"\\\\?\\UNC\\";
  } else if (full.starts_with(L"\\\\?\\")) {
    prefix = L"\\\\?\\";
  } else if (full.starts_with(L"\\\\")) {
    prefix = L"\\\\";
  }
  at = prefix.size();
  const bool unc = prefix == L"\\\\" || prefix == L"\\\\?\\UNC\\";
  if (unc) {
    // Server and share.
    for (int part = 0; part < 2; ++part) {
      const std::size_t slash = full.find(L'\\', at);
      if (slash == at) return false;
      at = slash == std::wstring::npos ? full.size() : slash + 1;
    }
  } else {
    if (full.size() < at + 3 || full[at + 1] != L':' || full[at + 2] != L'\\') return false;
    at += 3;
  }
  root = full.substr(0, at);
  if (!root.ends_with(L'\\')) root += L'\\';
  names.clear();
  while (at < full.size()) {
    std::size_t slash = full.find(L'\\', at);
    if (slash == std::wstring::npos) slash = full.size();
    if (slash > at) names.push_back(full.substr(at, slash - at));
    at = slash + 1;
  }
  return true;
}

std::wstring joinWide(const std::wstring& folder, const std::wstring& name) {
  return folder.ends_with(L'\\') ? folder + name : folder + L'\\' + name;
}

// Goes from the root of the drive down to the folder's parent one folder at a time, each opened
// as itself and held, making missing ones. A junction or link on the way is followed only where
// no user but an administrator could have put it there or changed it: in a folder that, as every
// folder above it, only administrators can take names from, and only when the link itself is
// one that only administrators can change. Then the walk starts again from where it leads.
// Returns the full path of the folder, through the folders that are held.
Result<std::wstring> holdTheWay(const std::string& path, std::vector<UniqueHandle>& held) {
  std::wstring full = fullPathOf(Widen(path));
  // As many redirections as would ever be met on a real path.
  int jumpsLeft = 32;
  for (;;) {
    held.clear();
    std::wstring at;
    std::deque<std::wstring> names;
    if (full.empty() || !splitPath(full, at, names) || names.empty()) {
      return Fail(systemError("open", path, ERROR_BAD_PATHNAME));
    }
    UniqueHandle root = holdFolder(at, kHoldAccess);
    if (!root.valid()) return Fail(systemError("open", Narrow(at)));
    auto sd = securityOf(root.get());
    bool trusted = !sd.empty() && OthersCannotTakeEntries(sd.data());
    held.push_back(std::move(root));
    bool jumped = false;
    while (names.size() > 1) {
      const std::wstring next = joinWide(at, names.front());
      names.pop_front();
      UniqueHandle folder = holdFolder(next, kHoldAccess);
      if (!folder.valid() && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (!::CreateDirectoryW(next.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
          return Fail(systemError("mkdir", Narrow(next)));
        }
        folder = holdFolder(next, kHoldAccess);
      }
      if (!folder.valid()) return Fail(systemError("open", Narrow(next)));
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(folder.get(), &info)) {
        return Fail(systemError("stat", Narrow(next)));
      }
      sd = securityOf(folder.get());
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!trusted || sd.empty() || !OthersCannotChangeEntry(sd.data())) {
          return Fail(linkRefused(path, next));
        }
        if (--jumpsLeft < 0) return Fail(systemError("open", path, ERROR_CANT_RESOLVE_FILENAME));
        UniqueHandle through(::CreateFileW(next.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                           kHoldShare | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        std::wstring target(1024, L'\0');
        const DWORD n = through.valid() ? ::GetFinalPathNameByHandleW(
                                              through.get(), target.data(),
                                              static_cast<DWORD>(target.size()), VOLUME_NAME_DOS)
                                        : 0;
        if (n == 0 || n >= target.size()) return Fail(systemError("open", Narrow(next)));
        target.resize(n);
        for (const auto& name : names) target = joinWide(target, name);
        full = target;
        jumped = true;
        break;
      }
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Fail(systemError("open", Narrow(next), ERROR_DIRECTORY));
      }
      trusted = trusted && !sd.empty() && OthersCannotTakeEntries(sd.data());
      held.push_back(std::move(folder));
      at = next;
    }
    if (!jumped) return joinWide(at, names.front());
  }
}

// Moves a folder that is not private out of the way under a name of its own beside it, and
// removes it there when it is empty. Repairing its access list in place would not do: a handle
// that somebody opened before the repair keeps the rights it was opened with.
Status moveAside(const std::wstring& wide, const std::string& path) {
  UniqueHandle entry(::CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, kFolderFlags, nullptr));
  if (!entry.valid()) return systemError("rename", path);
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  std::array<wchar_t, 40> suffix{};
  ::swprintf(suffix.data(), suffix.size(), L".untrusted-%lx-%llx", ::GetCurrentProcessId(),
             static_cast<unsigned long long>(now.QuadPart));
  const std::wstring aside = wide + suffix.data();
  const std::size_t bytes = aside.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::copy(aside.begin(), aside.end(), rename->FileName);
  if (!::SetFileInformationByHandle(entry.get(), FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size()))) {
    return systemError("rename", path);
  }
  // Only an empty folder goes; what the user left in one stays for the user.
  deleteThrough(entry.get());
  return std::nullopt;
}

}  // namespace

Result<PrivateDirectory> PrivateDirectory::Open(const std::string& path) {
  auto state = std::make_unique<State>();
  auto target = holdTheWay(path, state->above);
  if (!target) return Fail(std::move(target.error()));
  const std::wstring wide = *target;
  const DWORD read =
      READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  // A folder made anew may be swapped again before it is opened; a few rounds, then give up.
  for (int round = 0;; ++round) {
    if (round == 3) {
      return Fail(Error("open " + path + ": 无法建立只有管理员可以访问的运行目录"));
    }
    // Made with its access in place from the first moment, never loosened and then tightened.
    const DWORD made =
        createWithAccess(kFolderAccess, kFolderAccessNoOwner, [&](SECURITY_ATTRIBUTES* attributes) {
          return ::CreateDirectoryW(wide.c_str(), attributes) != 0;
        });
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
      return Fail(systemError("mkdir", path, made));
    }
    UniqueHandle folder = holdFolder(wide, read | WRITE_DAC | WRITE_OWNER);
    if (!folder.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) folder = holdFolder(wide, read);
    if (!folder.valid()) return Fail(systemError("open", path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) return Fail(systemError("stat", path));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Fail(Error("open " + path + ": not a plain folder"));
    }
    const bool ready = isPrivate(folder.get(), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    if (!ready && RunningUnderWine()) {
      // Nothing here can be moved aside to any effect: repaired in place, for what that is worth.
      if (!makePrivate(folder.get())) return Fail(systemError("chmod", path));
    } else if (!ready) {
      folder.Close();
      if (auto err = moveAside(wide, path)) return Fail(std::move(*err));
      continue;
    }
    state->folder = std::move(folder);
    break;
  }
  state->path = path;
  return PrivateDirectory(std::move(state));
}

const std::string& PrivateDirectory::Path() const noexcept { return state_->path; }

std::string PrivateDirectory::Join(std::string_view name) const {
  return JoinPath(state_->path, name);
}

Result<PrivateFile> PrivateDirectory::CreateNew(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(name));
  const std::string path = Join(name);
  const std::wstring wide = Widen(path);
  (void)removeEntry(wide);
  // Others may read while it is open (the tunnel service reads the configuration), but never
  // write, rename or delete it.
  UniqueHandle file;
  const DWORD code =
      createWithAccess(kFileAccess, kFileAccessNoOwner, [&](SECURITY_ATTRIBUTES* attributes) {
        file = UniqueHandle(::CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, attributes, CREATE_NEW,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return file.valid();
      });
  if (!file.valid()) return Fail(systemError("open", path, code));
  return PrivateFile(std::make_unique<PrivateFile::State>(std::move(file), wide, path));
}

Result<PrivateFile> PrivateDirectory::OpenForAppend(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(name));
  const std::string path = Join(name);
  const std::wstring wide = Widen(path);
  UniqueHandle file;
  const DWORD code =
      createWithAccess(kFileAccess, kFileAccessNoOwner, [&](SECURITY_ATTRIBUTES* attributes) {
        file = UniqueHandle(::CreateFileW(
            wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attributes, OPEN_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return file.valid();
      });
  if (!file.valid()) return Fail(systemError("open", path, code));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) || !isPlainFile(info) ||
      info.nNumberOfLinks != 1 || (!RunningUnderWine() && !isPrivate(file.get(), 0))) {
    return Fail(Error("open " + path + ": not a private regular file"));
  }
  return PrivateFile(std::make_unique<PrivateFile::State>(std::move(file), wide, path));
}

Result<SecretBytes> PrivateDirectory::ReadFile(std::string_view name, std::size_t maxBytes) const {
  if (!plainName(name)) return Fail(badName(name));
  return readRegular(Join(name), maxBytes);
}

void PrivateDirectory::RemoveFile(std::string_view name) const noexcept {
  if (!plainName(name)) return;
  UniqueHandle entry = openEntryForDelete(Widen(Join(name)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (entry.valid() && ::GetFileInformationByHandle(entry.get(), &info) && isPlainFile(info)) {
    deleteThrough(entry.get());
  }
}

void PrivateDirectory::WipeLeftover(std::string_view name) const noexcept {
  if (!plainName(name)) return;
  const std::wstring wide = Widen(Join(name));
  UniqueHandle entry = openEntryForDelete(wide, GENERIC_WRITE);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!entry.valid() || !::GetFileInformationByHandle(entry.get(), &info)) {
    (void)removeEntry(wide);
    return;
  }
  // A file with a second name elsewhere, or a link, only loses this name.
  if (isPlainFile(info) && info.nNumberOfLinks == 1) {
    writeZeros(entry.get(),
               (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  }
  deleteThrough(entry.get());
}

bool PrivateDirectory::Exists(std::string_view name) const {
  if (!plainName(name)) return false;
  return ::GetFileAttributesW(Widen(Join(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace quelmaris::sys
