// The access list of the private folder and its files, and what an unelevated program may have
// left there, as Windows sees them.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "sys/files.h"
#include "sys/private_files.h"
#include "sys/utf16.h"

namespace quelmaris::sys {
namespace {

// One access entry as read back: the SID name, the rights mask and the header flags that carry the
// inheritance bits. The defaulted == lets whole lists be compared in order.
struct Entry {
  std::string sid;  // "SY", "BA", ... as SDDL names it, or the full S-1-... text
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Entry&) const = default;
};

// What accessOf reports for a path. It stays unprotected, with no owner and no entries, when the
// lookup fails.
struct Access {
  bool isProtected = false;
  std::string owner;
  std::vector<Entry> entries;
};

// Gives "SY" or "BA" when the SID equals the local system or builtin administrators SID. Each SID
// is built fresh into a buffer of the largest SID size for the comparison. Any other SID comes
// back as S-1-... text, and as "?" if even that conversion fails.
std::string sidText(PSID sid) {
  std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> room{};
  for (auto [type, name] :
       {std::pair{WinLocalSystemSid, "SY"}, std::pair{WinBuiltinAdministratorsSid, "BA"}}) {
    // size is reset on each pass because CreateWellKnownSid writes back the number of bytes it
    // used.
    DWORD size = static_cast<DWORD>(room.size());
    if (::CreateWellKnownSid(type, nullptr, room.data(), &size) && ::EqualSid(sid, room.data())) {
      return name;
    }
  }
  LPWSTR text = nullptr;
  // The system allocates the text, so it is released with LocalFree once it has been copied into a
  // narrow string.
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

// Reads the owner and the discretionary list by name. Each entry goes through sidText in list
// order, so comparisons also check the order. A failed lookup is recorded as a nonfatal test
// failure and yields an empty Access, so callers go on and fail on their own expectations.
Access accessOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  Access access;
  if (::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no security information for " << path;
    return access;
  }
  // The control bits tell whether the list was set protected, that is, whether it takes nothing
  // from the parent folder.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  access.isProtected = (control & SE_DACL_PROTECTED) != 0;
  if (owner != nullptr) access.owner = sidText(owner);
  ACL_SIZE_INFORMATION size{};
  // A null list leaves entries empty instead of describing one.
  if (dacl != nullptr && ::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
    for (DWORD i = 0; i < size.AceCount; ++i) {
      void* raw = nullptr;
      if (!::GetAce(dacl, i, &raw)) continue;
      // The header, mask and start of the SID are read through the allowed-entry layout, whatever
      // the entry's type.
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      access.entries.push_back({sidText(&ace->SidStart), ace->Mask, ace->Header.AceFlags});
    }
  }
  ::LocalFree(sd);
  return access;
}

// Wine keeps no access lists on files: it answers every query with entries made up from the
// Unix permission bits, and drops what is set.
bool keepsAccessLists() {
  // Makes a folder whose protected list lets only the local system in, then reads it back. Where
  // lists are not kept, it reads back unprotected, and the tests that check lists skip. A
  // descriptor that cannot be built also counts as no lists.
  testsupport::TempDir root;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    return false;
  }
  // The descriptor only has to live until CreateDirectoryW returns, so it is freed right after.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  const bool made = ::CreateDirectoryW(Widen(root.Join("probe")).c_str(), &attributes) != 0;
  ::LocalFree(sd);
  return made && accessOf(root.Join("probe")).isProtected;
}

// CreateSymbolicLinkW of Wine 8 answers success and makes nothing.
bool madeLink(const std::string& path) {
  // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit included, so the first test alone
  // would pass a path that does not exist. The second test rules that out.
  return (::GetFileAttributesW(Widen(path).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A private path is protected and owned by builtin administrators. Its list holds exactly two
// full-access entries, system first and administrators second, both with the given flags. An extra
// entry or a different order fails.
void expectPrivate(const std::string& path, BYTE inherit) {
  const Access access = accessOf(path);
  EXPECT_TRUE(access.isProtected) << path;
  EXPECT_EQ(access.owner, "BA") << path;
  EXPECT_EQ(access.entries, (std::vector<Entry>{{"SY", FILE_ALL_ACCESS, inherit},
                                                {"BA", FILE_ALL_ACCESS, inherit}}))
      << path;
}

TEST(PrivateDirectoryWindows, IsMadeForSystemAndAdministratorsOnly) {
  // Lists that the system does not keep cannot be checked, so the test is skipped there.
  if (!keepsAccessLists()) GTEST_SKIP() << "this system keeps no access lists on files";
  testsupport::TempDir root;
  auto dir = PrivateDirectory::Open(root.Join("runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  // The folder's entries carry object and container inheritance so that new children take them.
  // Files expect flags 0, meaning their two entries are set on the file itself and not marked
  // inherited.
  expectPrivate(root.Join("runtime"), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);

  // Both ways of making a file are checked: a new file, and one opened for appending.
  auto file = dir->CreateNew("QuelmarisVPN.conf");
  ASSERT_TRUE(file) << file.error().Text();
  expectPrivate(dir->Join("QuelmarisVPN.conf"), 0);
  auto log = dir->OpenForAppend("tcp-relay.log");
  ASSERT_TRUE(log) << log.error().Text();
  expectPrivate(dir->Join("tcp-relay.log"), 0);
}

TEST(PrivateDirectoryWindows, AnOpenFolderOfTheUserIsRepaired) {
  if (!keepsAccessLists()) GTEST_SKIP() << "this system keeps no access lists on files";
  testsupport::TempDir root;
  const std::string path = root.Join("runtime");
  // Everyone may do anything, inherited from nowhere: what a user could have set.
  PSECURITY_DESCRIPTOR loose = nullptr;
  // WD is Everyone, inheriting to files and folders, with no P. The folder therefore starts
  // unprotected, as the assertion below confirms before Open has to replace the list.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &loose, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, loose, FALSE};
  ASSERT_TRUE(::CreateDirectoryW(Widen(path).c_str(), &attributes));
  ::LocalFree(loose);
  ASSERT_FALSE(accessOf(path).isProtected);

  // Opening an existing folder rewrites its list to the private form instead of refusing it.
  ASSERT_TRUE(PrivateDirectory::Open(path));
  expectPrivate(path, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

// This test does not depend on lists, so it runs without the probe. Open holds the folder, so
// renaming it fails while dir lives.
TEST(PrivateDirectoryWindows, TheFolderCannotBeMovedAwayWhileItIsHeld) {
  testsupport::TempDir root;
  const std::string path = root.Join("runtime");
  {
    auto dir = PrivateDirectory::Open(path);
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_FALSE(::MoveFileExW(Widen(path).c_str(), Widen(root.Join("moved")).c_str(), 0));
    EXPECT_TRUE(FileExists(path));
  }
  // The move succeeding once dir is destroyed shows that the earlier refusal came from the hold.
  EXPECT_TRUE(::MoveFileExW(Widen(path).c_str(), Widen(root.Join("moved")).c_str(), 0))
      << ::GetLastError();
}

TEST(PrivateDirectoryWindows, ALinkInPlaceOfTheFolderIsRefused) {
  testsupport::TempDir root;
  const std::string elsewhere = root.Join("elsewhere");
  ASSERT_FALSE(MakeDirectories(elsewhere, 0700));
  const std::string path = root.Join("runtime");
  // The unprivileged flag lets the link be made without elevation where the system allows it.
  // madeLink catches a call that reports success but makes nothing.
  if (!::CreateSymbolicLinkW(
          Widen(path).c_str(), Widen(elsewhere).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !madeLink(path)) {
    GTEST_SKIP() << "this system makes no directory links";
  }
  auto dir = PrivateDirectory::Open(path);
  // Open must fail, and the link's target keeps its unprotected list: nothing was rewritten
  // through the link.
  EXPECT_FALSE(dir);
  EXPECT_FALSE(accessOf(elsewhere).isProtected);
}

// A junction at `path` to the folder `target`, as "mklink /J" makes one. The result is the error
// code of the step that failed, or ERROR_SUCCESS.
DWORD makeJunction(const std::string& path, const std::string& target) {
  // Makes an empty folder and opens that folder itself, not what it points to. It then writes a
  // mount-point reparse buffer and confirms the result with madeLink. Each failing step returns
  // its own error code, and the folder made first stays in place.
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) return ::GetLastError();
  HANDLE folder = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return ::GetLastError();
  const std::wstring substitute = L"\\??\\" + Widen(target);
  const std::wstring print = Widen(target);
  // The mount point form of REPARSE_DATA_BUFFER: both names, each ended by a zero.
  const auto substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const auto printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  const WORD names = static_cast<WORD>(substituteBytes + printBytes + 2 * sizeof(wchar_t));
  // The buffer holds a 4-byte tag, a 2-byte data length, 2 reserved bytes, then four 16-bit
  // offsets and lengths, then the names. The lengths exclude the zero ends, which the zero-filled
  // vector supplies. Example: for C:\t, substitute is 14 bytes and print is 6, so names is 24, the
  // buffer 40 bytes, the data length 32 and the print offset 16.
  std::vector<std::uint8_t> buffer(8 + 8 + names);
  auto put16 = [&](std::size_t at, WORD value) { std::memcpy(&buffer[at], &value, sizeof value); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  // The data length counts everything after the 8-byte header.
  put16(4, static_cast<WORD>(8 + names));
  put16(8, 0);
  put16(10, substituteBytes);
  put16(12, static_cast<WORD>(substituteBytes + sizeof(wchar_t)));
  put16(14, printBytes);
  std::memcpy(&buffer[16], substitute.data(), substituteBytes);
  // One zero wchar_t is left between the names to end the substitute name. The last two bytes end
  // the print name.
  std::memcpy(&buffer[16 + substituteBytes + sizeof(wchar_t)], print.data(), printBytes);
  DWORD returned = 0;
  const bool made =
      ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
  // The error code is read before CloseHandle, which could change it.
  const DWORD code = made ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(folder);
  if (code != ERROR_SUCCESS) return code;
  // ERROR_NOT_A_REPARSE_POINT reports a call that claimed success but left no reparse point
  // behind.
  return madeLink(path) ? ERROR_SUCCESS : ERROR_NOT_A_REPARSE_POINT;
}

// Somebody else's runtime folder with a configuration in it, and a user's folder in which a
// junction at `link` (below the user's folder) leads to the same place in the other one.
class PrivateDirectoryBelowAJunction : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MakeDirectories(OtherRuntime(), 0700));
    ASSERT_FALSE(WriteFile(OtherRuntime() + "\\QuelmarisVPN.conf", "PrivateKey = other", 0600));
    const std::string link = root_.Join("user\\" + std::string(GetParam()));
    // JoinPath with ".." names the link's parent, which must exist before the junction folder is
    // made inside it.
    ASSERT_FALSE(MakeDirectories(JoinPath(link, ".."), 0700));
    const DWORD code = makeJunction(link, root_.Join("other\\" + std::string(GetParam())));
    if (code != ERROR_SUCCESS) GTEST_SKIP() << "this system makes no junctions: error " << code;
  }
  std::string OtherRuntime() const { return root_.Join("other\\Local\\QuelmarisVPN\\runtime"); }

  testsupport::TempDir root_;
};

// Open must refuse, and its message must name the exact junction on the path. The other
// configuration must stay byte for byte and its folder unprotected, showing nothing was rewritten
// or created across the junction.
TEST_P(PrivateDirectoryBelowAJunction, IsRefusedAndWhereItLeadsStaysAsItWas) {
  const std::string path = root_.Join("user\\Local\\QuelmarisVPN\\runtime");
  auto dir = PrivateDirectory::Open(path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(),
            "open " + path + ": 路径上的 " + root_.Join("user\\" + std::string(GetParam())) +
                " 是链接或联接，非管理员能更改它或它所在的文件夹，已拒绝经由它访问");
  EXPECT_EQ(ReadFile(OtherRuntime() + "\\QuelmarisVPN.conf").value_or(""), "PrivateKey = other");
  EXPECT_FALSE(accessOf(OtherRuntime()).isProtected);
}

// The two parameters put the junction either at the store folder itself or two levels above
// runtime.
INSTANTIATE_TEST_SUITE_P(AtTheStoreAndTwoLevelsUp, PrivateDirectoryBelowAJunction,
                         ::testing::Values("Local\\QuelmarisVPN", "Local"));

TEST(PrivateDirectoryWindows, NoFolderAboveCanBeMovedAwayWhileItIsHeld) {
  testsupport::TempDir root;
  const std::string store = root.Join("Local\\QuelmarisVPN");
  {
    auto dir = PrivateDirectory::Open(store + "\\runtime");
    ASSERT_TRUE(dir) << dir.error().Text();
    // Opening holds the folders above runtime too: neither the store nor Local can be renamed
    // while dir lives.
    for (const std::string& folder : {store, root.Join("Local")}) {
      EXPECT_FALSE(::MoveFileExW(Widen(folder).c_str(), Widen(root.Join("moved")).c_str(), 0))
          << folder;
      EXPECT_TRUE(FileExists(folder));
    }
    // Holding them keeps nobody from reading them or making files in them.
    HANDLE reader = ::CreateFileW(Widen(store).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    // Creating and renaming files inside the held store still succeed, so the hold blocks only
    // moving the folder.
    EXPECT_FALSE(WriteFile(store + "\\session.dpapi", "record", 0600));
    EXPECT_FALSE(RenameFile(store + "\\session.dpapi", store + "\\identity.dpapi"));
  }
  // Once the block has destroyed dir, the store moves freely.
  EXPECT_TRUE(::MoveFileExW(Widen(store).c_str(), Widen(root.Join("moved")).c_str(), 0))
      << ::GetLastError();
}

TEST(PrivateDirectoryWindows, APathInItsLongFormIsWalkedAsWell) {
  testsupport::TempDir root;
  auto dir = PrivateDirectory::Open("\\\\?\\" + root.Join("Local\\runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE(FileExists(root.Join("Local\\runtime")));
}

TEST(PrivateDirectoryWindows, OthersMayReadANewFileButNeverWriteOrDeleteIt) {
  testsupport::TempDir root;
  auto dir = PrivateDirectory::Open(root.Join("runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  auto file = dir->CreateNew("QuelmarisVPN.conf");
  ASSERT_TRUE(file) << file.error().Text();
  // The content "PrivateKey = secret" is 19 bytes, the count later passed to WipeAndRemove. bytes
  // has room for 32, so one read takes it all.
  ASSERT_FALSE(file->Write("PrivateKey = secret"));
  const std::wstring path = Widen(dir->Join("QuelmarisVPN.conf"));

  // A reader that shares reading and writing, as most programs open a file.
  HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
  char bytes[32] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(reader, bytes, sizeof bytes, &got, nullptr));
  EXPECT_EQ(std::string(bytes, got), "PrivateKey = secret");

  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  // Even when offering full sharing, opening for writing or for deleting fails while the file is
  // held, and so does the rename below.
  for (DWORD access : {static_cast<DWORD>(GENERIC_WRITE), static_cast<DWORD>(DELETE)}) {
    HANDLE other = ::CreateFileW(path.c_str(), access, all, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << access;
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  }
  EXPECT_FALSE(::MoveFileExW(path.c_str(), Widen(root.Join("moved")).c_str(), 0));

  // The wipe goes through the same storage that a reader still sees, one that lets it go.
  ::CloseHandle(reader);
  // The first reader offered no delete sharing, which would stand in the way of removing the file,
  // so the new one shares all three.
  reader = ::CreateFileW(path.c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
  // The 19 bytes are overwritten with zeros in place, so the reader, still at offset 0, reads 19
  // zero bytes although the name is being removed.
  file->WipeAndRemove(19);
  got = 0;
  ASSERT_TRUE(::ReadFile(reader, bytes, sizeof bytes, &got, nullptr));
  EXPECT_EQ(std::string(bytes, got), std::string(19, '\0'));
  ::CloseHandle(reader);
  // After the last reader closes, the name is gone from the folder.
  EXPECT_FALSE(dir->Exists("QuelmarisVPN.conf"));
}

TEST(PrivateDirectoryWindows, HardLinksLeftInTheFolderNeverReachTheirTarget) {
  testsupport::TempDir root;
  const std::string victim = root.Join("victim.txt");
  ASSERT_FALSE(WriteFile(victim, "keep me", 0600));
  const std::string runtime = root.Join("runtime");
  ASSERT_FALSE(MakeDirectories(runtime, 0700));
  // Hard links to a file outside the folder stand where the program expects its files. Every way
  // the folder touches them must leave victim as "keep me".
  for (const char* name : {"QuelmarisVPN.conf", "tcp-relay.log", "tcp-relay-a.stop"}) {
    ASSERT_TRUE(
        ::CreateHardLinkW(Widen(JoinPath(runtime, name)).c_str(), Widen(victim).c_str(), nullptr));
  }
  auto dir = PrivateDirectory::Open(runtime);
  ASSERT_TRUE(dir) << dir.error().Text();
  // The leftover name is removed without the wipe reaching the linked content.
  dir->WipeLeftover("QuelmarisVPN.conf");
  EXPECT_FALSE(dir->Exists("QuelmarisVPN.conf"));
  // Appending to a name that is a hard link is refused.
  EXPECT_FALSE(dir->OpenForAppend("tcp-relay.log"));
  // CreateNew succeeds although the name is taken by a link, and its write does not land in
  // victim.
  auto stop = dir->CreateNew("tcp-relay-a.stop");
  ASSERT_TRUE(stop) << stop.error().Text();
  ASSERT_FALSE(stop->Write("stop"));
  EXPECT_EQ(ReadFile(victim).value_or(""), "keep me");
}

}  // namespace
}  // namespace quelmaris::sys
