/*
 * Checks the behavior of PrivateDirectory and the files it hands out that shows on any platform,
 * each test in a fresh TempDir. A directory comes from Open, which makes the folder along with its
 * parents. Files are made with CreateNew or OpenForAppend, read back with ReadFile under a byte
 * limit, and taken away with RemoveFile, WipeAndRemove or WipeLeftover. Open, CreateNew,
 * OpenForAppend and ReadFile give a value on success. Write and WriteFile give a false result on
 * success.
 */
#include "sys/private_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "sys/files.h"

namespace quelmaris::sys {
namespace {

using ::testing::StartsWith;
using testsupport::TempDir;

TEST(PrivateDirectory, OpenCreatesTheFolderAndItsParents) {
  TempDir root;
  const std::string path = JoinPath(root.Path(), "QuelmarisVPN/runtime");
  auto dir = PrivateDirectory::Open(path);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(dir->Path(), path);
  EXPECT_EQ(dir->Join("QuelmarisVPN.conf"), JoinPath(path, "QuelmarisVPN.conf"));
  EXPECT_TRUE(FileExists(path));
  // Entering it again is fine.
  EXPECT_TRUE(PrivateDirectory::Open(path));
}

TEST(PrivateDirectory, AFileInPlaceOfTheFolderIsRefused) {
  TempDir root;
  ASSERT_FALSE(WriteFile(root.Join("runtime"), "x", 0600));
  EXPECT_FALSE(PrivateDirectory::Open(root.Join("runtime")));
}

TEST(PrivateDirectory, CreateWriteReadAndRemove) {
  TempDir root;
  auto dir = PrivateDirectory::Open(root.Join("runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  {
    auto file = dir->CreateNew("tcp-relay-a.stop");
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_FALSE(file->Write("st"));
    ASSERT_FALSE(file->Write("op"));
  }
  EXPECT_TRUE(dir->Exists("tcp-relay-a.stop"));
  // A limit of 4 fits "stop" exactly. A limit of 3 is one byte short and fails with a read error,
  // so the limit is a largest size that an equal length meets.
  auto read = dir->ReadFile("tcp-relay-a.stop", 4);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->view(), "stop");
  auto tooLong = dir->ReadFile("tcp-relay-a.stop", 3);
  ASSERT_FALSE(tooLong);
  EXPECT_THAT(tooLong.error().Text(), StartsWith("read " + dir->Join("tcp-relay-a.stop") + ": "));

  // A new file replaces a leftover of the same name whole.
  {
    auto again = dir->CreateNew("tcp-relay-a.stop");
    ASSERT_TRUE(again) << again.error().Text();
  }
  // The leftover "stop" is gone, so CreateNew starts the name from an empty file.
  EXPECT_EQ(dir->ReadFile("tcp-relay-a.stop", 100).value().view(), "");

  dir->RemoveFile("tcp-relay-a.stop");
  EXPECT_FALSE(dir->Exists("tcp-relay-a.stop"));
  auto missing = dir->ReadFile("tcp-relay-a.stop", 100);
  ASSERT_FALSE(missing);
  // A name that is missing gives NotExist.
  EXPECT_TRUE(missing.error().Is(Condition::NotExist));
  // A missing name is fine to remove.
  dir->RemoveFile("tcp-relay-a.stop");
}

TEST(PrivateDirectory, NamesArePlainFileNames) {
  TempDir root;
  auto dir = PrivateDirectory::Open(root.Join("runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  // Only a single path part is accepted: empty, dot, dot-dot and anything with a slash are refused
  // by all three calls.
  for (const char* name : {"", ".", "..", "../escape", "sub/file"}) {
    EXPECT_FALSE(dir->CreateNew(name)) << name;
    EXPECT_FALSE(dir->OpenForAppend(name)) << name;
    EXPECT_FALSE(dir->ReadFile(name, 10)) << name;
  }
  // "../escape" would have landed here had it been accepted.
  EXPECT_FALSE(FileExists(root.Join("escape")));
}

TEST(PrivateDirectory, AppendKeepsWhatIsThere) {
  TempDir root;
  auto dir = PrivateDirectory::Open(root.Join("runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  // Each pass opens the log anew, so the second write must come after the first rather than
  // replace it.
  for (const char* line : {"first\n", "second\n"}) {
    auto log = dir->OpenForAppend("tcp-relay.log");
    ASSERT_TRUE(log) << log.error().Text();
    ASSERT_FALSE(log->Write(line));
  }
  EXPECT_EQ(dir->ReadFile("tcp-relay.log", 100).value().view(), "first\nsecond\n");
}

TEST(PrivateDirectory, WipeAndRemoveTakesTheFileAway) {
  TempDir root;
  auto dir = PrivateDirectory::Open(root.Join("runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  auto file = dir->CreateNew("QuelmarisVPN.conf");
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_FALSE(file->Write("PrivateKey = secret"));
  // 19 is the length of the secret written just before.
  file->WipeAndRemove(19);
  EXPECT_FALSE(dir->Exists("QuelmarisVPN.conf"));
  // A second call, and the owner going away, do nothing more.
  file->WipeAndRemove(19);
}

TEST(PrivateDirectory, WipeLeftoverRemovesAFileAndIgnoresAMissingOne) {
  TempDir root;
  auto dir = PrivateDirectory::Open(root.Join("runtime"));
  ASSERT_TRUE(dir) << dir.error().Text();
  {
    auto file = dir->CreateNew("QuelmarisVPN.conf");
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_FALSE(file->Write("PrivateKey = secret"));
  }
  dir->WipeLeftover("QuelmarisVPN.conf");
  EXPECT_FALSE(dir->Exists("QuelmarisVPN.conf"));
  dir->WipeLeftover("QuelmarisVPN.conf");
}

}  // namespace
}  // namespace quelmaris::sys
