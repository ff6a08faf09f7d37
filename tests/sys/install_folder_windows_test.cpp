// Whether an elevated run may execute a program from a place, decided on the security
// descriptors that real folders carry (written as SDDL, as Get-Acl shows them).
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "sys/install_folder.h"
#include "sys/install_folder_windows.h"
#include "sys/utf16.h"

namespace quelmaris::sys {
namespace {

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using Descriptor = std::unique_ptr<void, LocalFreeDeleter>;

Descriptor fromSDDL(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      Widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      << sddl;
  return Descriptor(descriptor);
}

std::optional<std::string> othersCanChange(const std::string& sddl, PathPart part) {
  Descriptor descriptor = fromSDDL(sddl);
  if (!descriptor) return "(not converted)";
  return OthersCanChange(descriptor.get(), part);
}

#define TRUSTED_INSTALLER "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
#define USER "S-1-5-21-1004336348-1177238915-682003330-1001"
// ALL APPLICATION PACKAGES and ALL RESTRICTED APPLICATION PACKAGES, by number.
#define PACKAGES "S-1-15-2-1"
#define RESTRICTED_PACKAGES "S-1-15-2-2"

// C:\Program Files as Windows 10 and 11 ship it.
constexpr const char* kProgramFiles =
    "O:" TRUSTED_INSTALLER "G:" TRUSTED_INSTALLER "D:PAI(A;;FA;;;" TRUSTED_INSTALLER
    ")(A;CIIO;GA;;;" TRUSTED_INSTALLER
    ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;" PACKAGES
    ")(A;OICIIO;GXGR;;;" PACKAGES ")(A;;0x1200a9;;;" RESTRICTED_PACKAGES
    ")(A;OICIIO;GXGR;;;" RESTRICTED_PACKAGES ")";

// A folder that an elevated installer made in it: everything inherited, the creator an
// administrator.
constexpr const char* kInstalledFolder =
    "O:BAG:SYD:AI(A;ID;FA;;;" TRUSTED_INSTALLER ")(A;CIIOID;GA;;;" TRUSTED_INSTALLER
    ")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)"
    "(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;" PACKAGES
    ")(A;OICIIOID;GXGR;;;" PACKAGES ")";

// The root of the system drive: anyone signed in may make folders in it, and gets Modify on
// what they make there.
constexpr const char* kSystemDrive =
    "O:" TRUSTED_INSTALLER "G:" TRUSTED_INSTALLER
    "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)"
    "(A;;0x4;;;AU)";

// C:\Quelmaris, unzipped there as the user's README once said: Authenticated Users may modify.
constexpr const char* kFolderUnderSystemDrive =
    "O:" USER "G:" USER
    "D:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)"
    "(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)";

// The same, made by an elevated unzip: owned by Administrators, still modifiable by everyone.
constexpr const char* kFolderUnderSystemDriveByAdmin =
    "O:BAG:SYD:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)"
    "(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)";

// A folder in the user's profile (Downloads, Desktop).
constexpr const char* kProfileFolder =
    "O:" USER "G:" USER "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" USER ")";

// Only SYSTEM and Administrators in its list, but the user's own: the owner may rewrite it.
constexpr const char* kOwnedByTheUser = "O:" USER "G:" USER "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

TEST(InstallFolderWindows, ProgramFilesAndWhatInstallersMakeThereAreAccepted) {
  for (PathPart part : {PathPart::File, PathPart::Folder, PathPart::Above}) {
    EXPECT_EQ(othersCanChange(kProgramFiles, part), std::nullopt);
    EXPECT_EQ(othersCanChange(kInstalledFolder, part), std::nullopt);
  }
}

TEST(InstallFolderWindows, AFolderUnderTheSystemDriveIsRefused) {
  for (PathPart part : {PathPart::File, PathPart::Folder, PathPart::Above}) {
    EXPECT_EQ(othersCanChange(kFolderUnderSystemDrive, part), "所有者 " USER " 不是管理员");
    EXPECT_EQ(othersCanChange(kFolderUnderSystemDriveByAdmin, part),
              "S-1-5-11 可以修改（权限 0x1301bf）");
  }
}

TEST(InstallFolderWindows, TheSystemDriveMayHoldTheFolderButNotTheProgram) {
  // Making a new folder there neither renames nor replaces one that exists.
  EXPECT_EQ(othersCanChange(kSystemDrive, PathPart::Above), std::nullopt);
  EXPECT_EQ(othersCanChange(kSystemDrive, PathPart::Folder), "S-1-5-11 可以修改（权限 0x4）");
}

TEST(InstallFolderWindows, FoldersOfTheUserAreRefused) {
  for (PathPart part : {PathPart::File, PathPart::Folder, PathPart::Above}) {
    EXPECT_EQ(othersCanChange(kProfileFolder, part), "所有者 " USER " 不是管理员");
    EXPECT_EQ(othersCanChange(kOwnedByTheUser, part), "所有者 " USER " 不是管理员");
  }
}

// Users (S-1-5-32-545) given one right: the mask it shows as, or nullptr where it is harmless.
TEST(InstallFolderWindows, EachChangingRightCounts) {
  struct Case {
    const char* rights;
    const char* file;
    const char* folder;
    const char* above;
  };
  const Case cases[] = {
      {"0x1200a9", nullptr, nullptr, nullptr},  // read and execute
      {"0x2", "0x2", "0x2", nullptr},           // write data, add a file
      {"0x4", "0x4", "0x4", nullptr},           // append data, add a folder
      {"0x40", nullptr, "0x40", "0x40"},        // delete an entry
      {"SD", "0x10000", "0x10000", "0x10000"},  // delete
      {"WD", "0x40000", "0x40000", "0x40000"},  // change the access list
      {"WO", "0x80000", "0x80000", "0x80000"},  // take ownership
      {"GA", "0x10000000", "0x10000000", "0x10000000"},
      {"GW", "0x40000000", "0x40000000", nullptr},
  };
  const auto expected = [](const char* mask) -> std::optional<std::string> {
    if (mask == nullptr) return std::nullopt;
    return std::string("S-1-5-32-545 可以修改（权限 ") + mask + "）";
  };
  for (const auto& c : cases) {
    const std::string sddl = std::string("O:BAD:(A;;FA;;;BA)(A;;") + c.rights + ";;;BU)";
    EXPECT_EQ(othersCanChange(sddl, PathPart::File), expected(c.file)) << c.rights;
    EXPECT_EQ(othersCanChange(sddl, PathPart::Folder), expected(c.folder)) << c.rights;
    EXPECT_EQ(othersCanChange(sddl, PathPart::Above), expected(c.above)) << c.rights;
  }
}

TEST(InstallFolderWindows, OnlyEntriesThatApplyToTheObjectCount) {
  // Inherit-only entries shape children; denying entries only take away; creator entries name
  // nobody on the object itself.
  EXPECT_EQ(othersCanChange("O:SYD:(A;OICIIO;FA;;;WD)(D;;FA;;;BU)(A;;FA;;;CO)(A;;FA;;;SY)",
                            PathPart::Folder),
            std::nullopt);
  // A deny for Users does not cover Everyone.
  EXPECT_EQ(othersCanChange("O:SYD:(D;;FA;;;BU)(A;;FA;;;WD)", PathPart::Folder),
            "S-1-1-0 可以修改（权限 0x1f01ff）");
}

// A null access list lets everyone do everything; made by hand, as Wine's SDDL reader turns
// "D:NO_ACCESS_CONTROL" into an empty list instead.
TEST(InstallFolderWindows, WithoutAnAccessListEveryoneMayChange) {
  for (BOOL present : {TRUE, FALSE}) {
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, admins, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, present, nullptr, FALSE));
    EXPECT_EQ(OthersCanChange(&descriptor, PathPart::Above), "没有访问列表，任何人都可以修改");
  }
}

// Wine reports every folder as fully controlled by the user: the check stands aside there.
TEST(InstallFolderWindows, WineIsRecognisedAndNotChecked) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  if (::GetProcAddress(ntdll, "wine_get_version") == nullptr) GTEST_SKIP() << "not under Wine";
  testsupport::TempDir folder;
  EXPECT_EQ(CheckOnlyAdministratorsCanChange(folder.Join("quelmaris-windows.exe")), std::nullopt);
}

}  // namespace
}  // namespace quelmaris::sys
