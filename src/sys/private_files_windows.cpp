#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "sys/files.h"
#include "sys/private_files.h"
#include "sys/unique_handle.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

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

PSID wellKnown(WELL_KNOWN_SID_TYPE type, std::array<std::uint8_t, SECURITY_MAX_SID_SIZE>& room) {
  DWORD size = static_cast<DWORD>(room.size());
  if (!::CreateWellKnownSid(type, nullptr, room.data(), &size)) return nullptr;
  return room.data();
}

// Whether the folder is already as it must be: protected, owned by Administrators (or SYSTEM),
// and exactly the two full-control entries for SYSTEM and Administrators.
bool hasPrivateAccess(HANDLE folder) {
  DWORD needed = 0;
  const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ::GetKernelObjectSecurity(folder, wanted, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<std::uint8_t> buffer(needed);
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(buffer.data());
  if (!::GetKernelObjectSecurity(folder, wanted, sd, needed, &needed)) return false;

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0) {
    return false;
  }
  std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> systemRoom{};
  std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> adminsRoom{};
  PSID system = wellKnown(WinLocalSystemSid, systemRoom);
  PSID admins = wellKnown(WinBuiltinAdministratorsSid, adminsRoom);
  if (system == nullptr || admins == nullptr) return false;

  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted) || owner == nullptr ||
      !(::EqualSid(owner, admins) || ::EqualSid(owner, system))) {
    return false;
  }
  BOOL present = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &daclDefaulted) || !present ||
      dacl == nullptr) {
    return false;
  }
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) || size.AceCount != 2) {
    return false;
  }
  bool sawSystem = false;
  bool sawAdmins = false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Mask != FILE_ALL_ACCESS ||
        ace->Header.AceFlags != (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) {
      return false;
    }
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (::EqualSid(sid, system)) {
      sawSystem = true;
    } else if (::EqualSid(sid, admins)) {
      sawAdmins = true;
    } else {
      return false;
    }
  }
  return sawSystem && sawAdmins;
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
// points to. Directories stay. Failures are left to whoever next uses the name.
void removeEntry(const std::wstring& path) {
  UniqueHandle entry = openEntryForDelete(path, FILE_WRITE_ATTRIBUTES);
  if (!entry.valid()) return;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic);
  }
  deleteThrough(entry.get());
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
  removeEntry(wide);
  // CREATE_NEW fails on any name that is still taken, a dangling link included, and
  // FILE_FLAG_OPEN_REPARSE_POINT keeps the open from ever resolving one.
  UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return systemError("open", path);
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
  UniqueHandle folder;
  std::string path;
};

PrivateDirectory::PrivateDirectory(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateDirectory::PrivateDirectory(PrivateDirectory&&) noexcept = default;
PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&&) noexcept = default;
PrivateDirectory::~PrivateDirectory() = default;

Result<PrivateDirectory> PrivateDirectory::Open(const std::string& path) {
  const std::string parent = JoinPath(path, "..");
  if (parent != path) {
    if (auto err = MakeDirectories(parent, 0700)) return Fail(std::move(*err));
  }
  const std::wstring wide = Widen(path);
  // Made with its access in place from the first moment, never loosened and then tightened.
  const DWORD made =
      createWithAccess(kFolderAccess, kFolderAccessNoOwner, [&](SECURITY_ATTRIBUTES* attributes) {
        return ::CreateDirectoryW(wide.c_str(), attributes) != 0;
      });
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
    return Fail(systemError("mkdir", path, made));
  }
  // Without FILE_SHARE_DELETE nobody can rename or remove the folder while it is held, and
  // FILE_FLAG_OPEN_REPARSE_POINT opens a junction or link in its place as itself.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  const DWORD read =
      READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  UniqueHandle folder(::CreateFileW(wide.c_str(), read | WRITE_DAC | WRITE_OWNER, share, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
  if (!folder.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    folder = UniqueHandle(
        ::CreateFileW(wide.c_str(), read, share, nullptr, OPEN_EXISTING, flags, nullptr));
  }
  if (!folder.valid()) return Fail(systemError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return Fail(systemError("stat", path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(Error("open " + path + ": not a plain folder"));
  }
  if (!hasPrivateAccess(folder.get()) && !makePrivate(folder.get())) {
    return Fail(systemError("chmod", path));
  }
  auto state = std::make_unique<State>();
  state->folder = std::move(folder);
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
  removeEntry(wide);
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
            wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attributes, OPEN_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return file.valid();
      });
  if (!file.valid()) return Fail(systemError("open", path, code));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) || !isPlainFile(info) ||
      info.nNumberOfLinks != 1) {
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
    removeEntry(wide);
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
