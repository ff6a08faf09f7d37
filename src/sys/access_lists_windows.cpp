/*
 * Inspects Windows security descriptors to judge whether anyone other than SYSTEM, Administrators
 * and TrustedInstaller can change a folder, a link or a file. othersHold checks the owner and
 * every allow entry that applies to the object against a set of rights, and the two Others checks
 * differ only in that set. IsPrivateAccess instead demands one exact shape: a protected access
 * list of two full-access entries, one each for SYSTEM and Administrators.
 */
#include <windows.h>

#include <array>
#include <cstdint>

#include "sys/access_lists.h"

namespace quelmaris::sys {
namespace {

using SidRoom = std::array<std::uint8_t, SECURITY_MAX_SID_SIZE>;

// Builds the well-known SID in stack room of the largest SID size and compares; no domain is
// needed for the kinds used here.
bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  SidRoom room{};
  DWORD size = static_cast<DWORD>(room.size());
  return ::CreateWellKnownSid(type, nullptr, room.data(), &size) && ::EqualSid(sid, room.data());
}

// NT SERVICE\TrustedInstaller, which owns the system's own folders.
bool isTrustedInstaller(PSID sid) {
  static constexpr DWORD kRids[] = {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464};
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  SidRoom room{};
  auto* installer = reinterpret_cast<PSID>(room.data());
  // Six subauthorities, filled from kRids in order.
  if (!::InitializeSid(installer, &nt, 6)) return false;
  for (DWORD i = 0; i < 6; ++i) *::GetSidSubAuthority(installer, i) = kRids[i];
  return ::EqualSid(sid, installer);
}

bool isAdministration(PSID sid) {
  return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid) ||
         isTrustedInstaller(sid);
}

// Generic bits are widened to the file rights they stand for, so GENERIC_ALL matches every right
// asked about and GENERIC_WRITE matches write data, append, extended attributes and attributes.
ACCESS_MASK fileRights(ACCESS_MASK mask) {
  if ((mask & GENERIC_ALL) != 0) mask |= FILE_ALL_ACCESS;
  if ((mask & GENERIC_WRITE) != 0) mask |= FILE_GENERIC_WRITE;
  return mask;
}

// Whether anybody but SYSTEM, Administrators and TrustedInstaller holds one of `rights` over the
// object: through an entry that applies to it, or as its owner (who may always rewrite the
// access list). Deny entries are not weighed: a grant they would cancel still counts, which
// errs on the side of refusing.
bool othersHold(const void* securityDescriptor, ACCESS_MASK rights) {
  auto* sd = const_cast<PSECURITY_DESCRIPTOR>(securityDescriptor);
  // A descriptor that cannot be read counts as others holding the rights.
  if (sd == nullptr || !::IsValidSecurityDescriptor(sd)) return true;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr ||
      !isAdministration(owner)) {
    return true;
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return true;
  // No access list at all lets everybody do everything.
  if (!present || dacl == nullptr) return true;
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return true;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // Inherit-only entries apply to children, not to this object.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    // Only plain allow entries are weighed; deny and other entry types are passed over.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    // Example: Users holding GENERIC_WRITE fail OthersCannotChangeEntry through FILE_WRITE_DATA.
    if ((fileRights(ace->Mask) & rights) != 0 && !isAdministration(sid)) return true;
  }
  return false;
}

}  // namespace

bool OthersCannotTakeEntries(const void* securityDescriptor) {
  return !othersHold(securityDescriptor, FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER);
}

bool OthersCannotChangeEntry(const void* securityDescriptor) {
  return !othersHold(securityDescriptor, DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_DATA |
                                             FILE_APPEND_DATA | FILE_WRITE_EA |
                                             FILE_WRITE_ATTRIBUTES);
}

bool IsPrivateAccess(const void* securityDescriptor, const void* maker, unsigned aceFlags) {
  auto* sd = const_cast<PSECURITY_DESCRIPTOR>(securityDescriptor);
  if (sd == nullptr || !::IsValidSecurityDescriptor(sd)) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0) {
    return false;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) return false;
  if (!isWellKnown(owner, WinBuiltinAdministratorsSid) && !isWellKnown(owner, WinLocalSystemSid) &&
      (maker == nullptr || !::EqualSid(owner, const_cast<PSID>(maker)))) {
    return false;
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return false;
  }
  ACL_SIZE_INFORMATION size{};
  // Exactly two entries: a SYSTEM entry appearing twice passes this count but leaves sawAdmins
  // false.
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) || size.AceCount != 2) {
    return false;
  }
  bool sawSystem = false;
  bool sawAdmins = false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    // Mask and flags must match exactly, so a narrower mask or different inheritance flags are
    // refused.
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Mask != FILE_ALL_ACCESS ||
        ace->Header.AceFlags != aceFlags) {
      return false;
    }
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (isWellKnown(sid, WinLocalSystemSid)) {
      sawSystem = true;
    } else if (isWellKnown(sid, WinBuiltinAdministratorsSid)) {
      sawAdmins = true;
    } else {
      return false;
    }
  }
  return sawSystem && sawAdmins;
}

}  // namespace quelmaris::sys
