/*
 * Decides, on Windows, whether anyone but SYSTEM, Administrators or TrustedInstaller can change a
 * program file. CheckOnlyAdministratorsCanChange checks the file, then each parent folder up to
 * the root, reading each security descriptor in checkOne and handing it to OthersCanChange.
 * OthersCanChange refuses an owner outside those three, a missing access list, or any allow entry
 * giving another account a right that changingRights lists for that path part. The first object
 * that fails stops the walk and names itself in the error.
 */
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "sys/install_folder.h"
#include "sys/install_folder_windows.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"
#include "sys/wine.h"

namespace quelmaris::sys {
namespace {

namespace fs = std::filesystem;

// Frees the blocks that the SID and security functions here allocate for the caller, so that
// unique_ptr can own them.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The group whose rights the system's own folders give to setup programs.
constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

bool isTrustedInstaller(PSID sid) {
  PSID trusted = nullptr;
  // A failed conversion counts as no match, so the SID is then not taken for an administrator.
  if (!::ConvertStringSidToSidW(kTrustedInstaller, &trusted)) return false;
  const std::unique_ptr<void, LocalFreeDeleter> owned(trusted);
  return ::EqualSid(sid, trusted) != FALSE;
}

// The accounts that may change what an elevated run executes: they are the administrators.
bool isAdministrator(PSID sid) {
  return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid) ||
         isTrustedInstaller(sid);
}

// Entries that stand for no one on the object itself: the creator entries only shape what a
// new child inherits, and OWNER RIGHTS names the owner, which must be an administrator anyway.
bool isPlaceholder(PSID sid) {
  return isWellKnown(sid, WinCreatorOwnerSid) || isWellKnown(sid, WinCreatorGroupSid) ||
         isWellKnown(sid, WinCreatorOwnerRightsSid);
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  // A SID that cannot be converted prints as a question mark, which keeps the refusal message
  // whole.
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
  return Narrow(text);
}

std::string maskText(ACCESS_MASK mask) {
  char text[16];
  // Printed in hex: FILE_WRITE_DATA alone gives 0x2.
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(mask));
  return text;
}

ACCESS_MASK changingRights(PathPart part) {
  // Rights that change any object, whatever its part: its access list, its owner, deleting it, or
  // full control.
  constexpr ACCESS_MASK always = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL;
  switch (part) {
    case PathPart::File:
      return always | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;
    case PathPart::Folder:
      // On a folder, FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY share their bits with FILE_WRITE_DATA
      // and FILE_APPEND_DATA. FILE_DELETE_CHILD lets someone remove the file inside even without
      // rights on the file itself.
      return always | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | GENERIC_WRITE;
    case PathPart::Above:
      // A folder above matters only as a route for renaming the path away, so adding entries there
      // is harmless but deleting one is not.
      return always | FILE_DELETE_CHILD;
  }
  // Reached only for a value outside the enum; the rights common to all parts still apply.
  return always;
}

Status checkOne(const fs::path& path, PathPart part) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // GetNamedSecurityInfoW returns its error code instead of setting the last error. Only the
  // descriptor block is asked for, and OthersCanChange parses it.
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    return WindowsError(rc, "读取 " + Narrow(path.native()) + " 的访问权限");
  }
  // Frees the descriptor when checkOne returns, after OthersCanChange is done with it.
  const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  if (auto why = OthersCanChange(descriptor, part)) {
    return Error(Narrow(path.native()) + "：" + *why);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OthersCanChange(PSECURITY_DESCRIPTOR descriptor, PathPart part) {
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || owner == nullptr) {
    return "没有所有者";
  }
  // An owner outside the three can rewrite the access list at will, so the entries are not worth
  // checking.
  if (!isAdministrator(owner)) return "所有者 " + sidText(owner) + " 不是管理员";

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return "无法读取访问列表";
  }
  // A null access list grants everyone full access. An empty one grants nobody anything and passes
  // the loop below.
  if (!present || dacl == nullptr) return "没有访问列表，任何人都可以修改";

  const ACCESS_MASK changing = changingRights(part);
  // One allow entry that gives someone else a changing right decides the answer. Entry order does
  // not matter, since denying entries are never weighed against it.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return "无法读取访问列表";
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries that only pass down to children decide nothing about this object.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both begin with the mask and the trustee's SID.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // The trustee's SID starts at SidStart and runs on past the end of the struct.
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // Only a mask that shares a bit with changing counts: FILE_GENERIC_READ shares none and
        // passes, while FILE_APPEND_DATA on a file fails.
        if ((allowed->Mask & changing) == 0 || isAdministrator(sid) || isPlaceholder(sid)) break;
        return sidText(sid) + " 可以修改（权限 " + maskText(allowed->Mask) + "）";
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        // These entries have other layouts, so their trustee cannot be read here; they are refused
        // rather than guessed at.
        return "访问列表中有无法判断的允许项";
      default:
        // Denying entries only take rights away; audit and label entries grant none.
        break;
    }
  }
  return std::nullopt;
}

Status CheckOnlyAdministratorsCanChange(const std::string& path) {
  if (RunningUnderWine()) return std::nullopt;
  fs::path current(Widen(path));
  if (!current.is_absolute()) return Error("程序路径不是绝对路径：" + path);
  // The file is judged first. Then the first parent is judged as the holding Folder, and every
  // later one as Above.
  if (auto err = checkOne(current, PathPart::File)) return err;
  for (PathPart part = PathPart::Folder;; part = PathPart::Above) {
    const fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return std::nullopt;
    current = parent;
    if (auto err = checkOne(current, part)) return err;
  }
}

}  // namespace quelmaris::sys
