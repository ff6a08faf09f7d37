/*
 * Checks the Windows side of the same file calls. JoinPath and IsAbsolutePath are tested with
 * backslashes, drive letters and server shares. Non-ASCII names go through MakeDirectories,
 * WriteFile, RenameFile and ReadFile, and read-only files must still be replaced and removed.
 * WriteNewFile and ReadRegularFile are tested against hard and symbolic links left at a name.
 * Paths stay narrow std::string throughout; Widen turns them into wide strings only where a Win32
 * call is made directly.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/error.h"
#include "support/temp_dir.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/utf16.h"

namespace quelmaris::sys {
namespace {

TEST(JoinPathWindows, CleansWithTheWindowsSeparator) {
  struct Case {
    std::string base, name, want;
  };
  // Forward slashes become backslashes and doubled separators drop. A ".." at a root stays at that
  // root. The two leading backslashes of a server share are kept, not collapsed into one.
  for (const auto& c : std::initializer_list<Case>{
           {"C:\\Users\\u\\AppData\\Local", "QuelmarisVPN",
            "C:\\Users\\u\\AppData\\Local\\QuelmarisVPN"},
           {"C:/data//", "QuelmarisVPN", "C:\\data\\QuelmarisVPN"},
           {"C:\\", "..", "C:\\"},
           {"/", "..", "\\"},
           {"a\\b\\..", "c", "a\\c"},
           {"\\\\server\\share", "x", "\\\\server\\share\\x"},
           {"", "", ""},
       }) {
    EXPECT_EQ(JoinPath(c.base, c.name), c.want) << c.base << " + " << c.name;
  }
}

// A relative path would let the current directory or drive pick the WireGuard folder.
TEST(IsAbsolutePathWindows, NeedsADriveAndSeparatorOrAServerShare) {
  for (const char* path :
       {"C:\\Program Files", "c:/x", "Z:\\", "\\\\server\\share", "//server/share"}) {
    EXPECT_TRUE(IsAbsolutePath(path)) << path;
  }
  // Each refused form lacks either a drive letter with a separator or a server and share. "C:dir"
  // hangs on the drive's current folder, and "\dir" on the current drive. Three leading
  // backslashes name no server, and "1:" is no drive letter.
  for (const char* path : {"", "C:", "C:dir", "\\dir", "/dir", "dir\\x", "\\\\\\x", "1:\\x"}) {
    EXPECT_FALSE(IsAbsolutePath(path)) << path;
  }
}

TEST(FilesWindows, NonAsciiPathsRoundTripAndMissingFilesTestAsNotExist) {
  testsupport::TempDir dir;
  // The name holds a space and Chinese characters plus a backslash, so MakeDirectories must create
  // two levels from it.
  const std::string folder = JoinPath(dir.Path(), "用户 数据\\子目录");
  ASSERT_FALSE(MakeDirectories(folder, 0700));
  const std::string path = JoinPath(folder, "记录.dpapi");
  ASSERT_FALSE(WriteFile(path + ".tmp", "first", 0600));
  ASSERT_FALSE(WriteFile(path, "old", 0600));
  // Replaces an existing file in one step.
  ASSERT_FALSE(RenameFile(path + ".tmp", path));
  auto read = ReadFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, "first");
  EXPECT_FALSE(FileExists(path + ".tmp"));

  ASSERT_FALSE(RemoveFile(path));
  auto missing = ReadFile(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Condition::NotExist)) << missing.error().Text();
  // A missing folder partway along the path is also reported as NotExist, not as some other
  // failure.
  auto gone = RemoveFile(JoinPath(dir.Path(), "no such folder\\x"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->Is(Condition::NotExist)) << gone->Text();
}

TEST(FilesWindows, ReadOnlyBitsStillAllowReplacementAndRemoval) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("r.txt");
  // Mode 0400 leaves the file read-only. Writing 0600 over it, and later removing it while it is
  // read-only again, must both succeed.
  ASSERT_FALSE(WriteFile(path, "a", 0400));
  ASSERT_FALSE(WriteFile(path, "b", 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), "b");
  ASSERT_FALSE(WriteFile(path, "c", 0400));
  EXPECT_FALSE(RemoveFile(path));
  EXPECT_FALSE(FileExists(path));
}

TEST(EnvWindows, UnsetVariableIsAbsent) {
  EXPECT_FALSE(GetEnv("QUELMARIS_TEST_NEVER_SET").has_value());
  // SystemRoot is expected to be set, so this shows that a variable that is present is found.
  EXPECT_TRUE(GetEnv("SystemRoot").has_value());
}

// What an unelevated program may leave in a folder that an elevated run writes to.
TEST(RegularFilesWindows, WriteNewNeverWritesThroughAHardLinkLeftAtTheName) {
  testsupport::TempDir dir;
  const std::string victim = dir.Join("victim.txt");
  ASSERT_FALSE(WriteFile(victim, "keep me", 0600));
  const std::string leftover = dir.Join("record.dpapi.tmp");
  // A hard link to the victim at the temporary name; writing into it in place would change the
  // victim's content.
  ASSERT_TRUE(::CreateHardLinkW(Widen(leftover).c_str(), Widen(victim).c_str(), nullptr));
  ASSERT_FALSE(WriteNewFile(leftover, "new bytes", 0600));
  EXPECT_EQ(ReadFile(leftover).value_or(""), "new bytes");
  EXPECT_EQ(ReadFile(victim).value_or(""), "keep me");
}

TEST(RegularFilesWindows, LinksAreRefusedOrReplacedNeverFollowed) {
  testsupport::TempDir dir;
  const std::string victim = dir.Join("victim.txt");
  ASSERT_FALSE(WriteFile(victim, "keep me", 0600));
  const std::string link = dir.Join("link.tmp");
  // CreateSymbolicLinkW of Wine 8 answers success and makes nothing.
  if (!::CreateSymbolicLinkW(Widen(link).c_str(), Widen(victim).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      ::GetFileAttributesW(Widen(link).c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Without a real link the later checks would prove nothing, so the test is skipped rather than
    // passed.
    GTEST_SKIP() << "this system makes no symbolic links";
  }
  auto read = ReadRegularFile(link, 1024);
  ASSERT_FALSE(read.has_value());
  // The link at the name is refused, and not reported as a missing file.
  EXPECT_FALSE(read.error().Is(Condition::NotExist));
  ASSERT_FALSE(WriteNewFile(link, "new bytes", 0600));
  EXPECT_EQ(ReadFile(victim).value_or(""), "keep me");
  const DWORD attributes = ::GetFileAttributesW(Widen(link).c_str());
  // The reparse-point bit is gone, so WriteNewFile put a plain file at the name instead of writing
  // to the link's target.
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

}  // namespace
}  // namespace quelmaris::sys
