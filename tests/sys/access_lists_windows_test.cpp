// Which access lists let others (all but SYSTEM, Administrators and TrustedInstaller) take names
// from a folder or change a link, made from their SDDL text as Windows shows them; Wine keeps
// none on files, so these decisions are tested here and not on folders.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <sddl.h>

#include <cwchar>
#include <string>
#include <vector>

#include "sys/access_lists.h"

namespace quelmaris::sys {
namespace {

constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const wchar_t* kUser = L"S-1-5-21-1004336348-1177238915-682003330-1001";

class Descriptor {
 public:
  explicit Descriptor(const std::wstring& sddl) {
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
        << ::GetLastError();
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  const void* get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

struct Case {
  const char* name;
  std::wstring sddl;
  bool takeEntries;  // whether others can take names from the folder
  bool changeEntry;  // whether others can change the entry itself
};

TEST(AccessLists, WhatOthersCanDoToAFolderOrALink) {
  const std::wstring ti = kTrustedInstaller;
  const std::wstring user = kUser;
  const std::vector<Case> cases = {
      // The root of the system drive: users may make folders in it, and own what they make.
      {"drive root",
       L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)"
       L"(A;OICIIO;SDGXGWGR;;;AU)",
       false, true},
      {"Program Files",
       L"O:" + ti + L"D:P(A;CIIO;GA;;;CO)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)" +
           L"(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;;FA;;;" + ti + L")",
       false, false},
      {"a folder made under the drive root",
       L"O:BAD:(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
       L"(A;ID;0x1301bf;;;AU)",
       true, true},
      {"the user's profile folder",
       L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")", true, true},
      {"owned by the user, nothing granted", L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       true, true},
      {"users may remove names", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x40;;;BU)", true, false},
      {"users may rewrite the access list", L"O:BAD:P(A;;FA;;;SY)(A;;WD;;;BU)", true, true},
      {"users may write attributes", L"O:BAD:P(A;;FA;;;SY)(A;;0x100;;;BU)", false, true},
      {"users may write, generically", L"O:BAD:P(A;;FA;;;SY)(A;;GW;;;BU)", false, true},
      // The junction "Documents and Settings": a deny entry is not weighed, the read is harmless.
      {"a system junction", L"O:SYD:P(D;;CC;;;WD)(A;;0x1200a9;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor sd(c.sddl);
    EXPECT_EQ(OthersCannotTakeEntries(sd.get()), !c.takeEntries);
    EXPECT_EQ(OthersCannotChangeEntry(sd.get()), !c.changeEntry);
  }
  EXPECT_FALSE(OthersCannotTakeEntries(nullptr));
  EXPECT_FALSE(OthersCannotChangeEntry(nullptr));
}

// No access list at all lets everybody do everything. Made by hand: Wine reads the SDDL
// "NO_ACCESS_CONTROL" as an empty list, which lets nobody do anything.
TEST(AccessLists, NoAccessListAtAllLetsOthersDoEverything) {
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  std::vector<BYTE> admins(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(admins.size());
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins.data(), &size));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&sd, admins.data(), FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_FALSE(OthersCannotTakeEntries(&sd));
  EXPECT_FALSE(OthersCannotChangeEntry(&sd));
  EXPECT_FALSE(IsPrivateAccess(&sd, nullptr, 0));
}

TEST(AccessLists, ThePrivateAccessOfTheRuntimeFolderAndItsFiles) {
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  std::vector<BYTE> userSid(SECURITY_MAX_SID_SIZE);
  PSID converted = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(kUser, &converted));
  userSid.assign(static_cast<BYTE*>(converted),
                 static_cast<BYTE*>(converted) + ::GetLengthSid(converted));
  ::LocalFree(converted);

  Descriptor folder(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_TRUE(IsPrivateAccess(folder.get(), nullptr, inherit));
  EXPECT_FALSE(IsPrivateAccess(folder.get(), nullptr, 0));
  Descriptor file(L"O:SYD:P(A;;FA;;;BA)(A;;FA;;;SY)");
  EXPECT_TRUE(IsPrivateAccess(file.get(), nullptr, 0));

  // The owner a run without elevation gives what it makes is the user: accepted only for it.
  Descriptor ownedByUser(L"O:" + std::wstring(kUser) + L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_FALSE(IsPrivateAccess(ownedByUser.get(), nullptr, 0));
  EXPECT_TRUE(IsPrivateAccess(ownedByUser.get(), userSid.data(), 0));

  for (const wchar_t* sddl : {
           L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)",               // inherits from above
           L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)",  // one more entry
           L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;SY)",              // no Administrators
           L"O:BAD:P(A;;FA;;;SY)(A;;0x1301bf;;;BA)",        // less than full access
           L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;"
           L"S-1-5-32-545"
           L")",  // Users for Administrators
           L"O:BAD:NO_ACCESS_CONTROL",
       }) {
    SCOPED_TRACE(std::string(sddl, sddl + std::wcslen(sddl)));
    Descriptor sd(sddl);
    EXPECT_FALSE(IsPrivateAccess(sd.get(), userSid.data(), 0));
  }
  EXPECT_FALSE(IsPrivateAccess(nullptr, nullptr, 0));
}

}  // namespace
}  // namespace quelmaris::sys
