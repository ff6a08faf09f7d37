/*
 * Exercises the portable file calls in a fresh temporary folder per test. Writes and reads must
 * round-trip any bytes. Errors name the operation and the path, and carry NotExist only when a
 * name is missing. ReadRegularFile must keep its size limit, and WriteNewFile must replace
 * whatever is left at a name. The write, rename and remove calls return an optional error that is
 * empty on success, while reads return a value or an error.
 */
#include "sys/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace quelmaris::sys {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TempDir;

TEST(Files, WriteThenReadGivesTheSameBytes) {
  TempDir dir;
  const std::string path = dir.Join("data.bin");
  // Five bytes holding a NUL, 0xff and a newline. The length is given explicitly so that the NUL
  // does not end the string, and equality shows that nothing was cut or translated.
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_FALSE(WriteFile(path, bytes, 0600));
  auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, bytes);
  auto secret = ReadSecretFile(path);
  ASSERT_TRUE(secret) << secret.error().Text();
  // ReadSecretFile gives an object whose view() must hold the same bytes as the plain read.
  EXPECT_EQ(secret->view(), bytes);
}

TEST(Files, WriteTruncatesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.Join("f");
  ASSERT_FALSE(WriteFile(path, "a much longer first text", 0600));
  ASSERT_FALSE(WriteFile(path, "short", 0600));
  // Without truncation, the tail of the longer first text would remain after "short".
  EXPECT_EQ(ReadFile(path).value(), "short");
}

TEST(Files, ReadOfAMissingFileIsNotExist) {
  TempDir dir;
  const std::string path = dir.Join("missing");
  auto read = ReadFile(path);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(Condition::NotExist));
  EXPECT_THAT(read.error().Text(), StartsWith("open " + path + ": "));
  auto secret = ReadSecretFile(path);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().Is(Condition::NotExist));
}

TEST(Files, ReadOfADirectoryFailsWithoutNotExist) {
  TempDir dir;
  auto read = ReadFile(dir.Path());
  ASSERT_FALSE(read);
  // The name exists, so opening a directory as a file must fail with some condition other than
  // NotExist.
  EXPECT_FALSE(read.error().Is(Condition::NotExist));
}

TEST(Files, WriteIntoAMissingDirectoryIsNotExist) {
  TempDir dir;
  auto err = WriteFile(dir.Join("no/such/file"), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(Condition::NotExist));
}

TEST(Files, MakeDirectoriesRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir.Join("file"), "x", 0600));
  // Both a file at the path itself and a file standing as a parent of the path give an error.
  EXPECT_TRUE(MakeDirectories(dir.Join("file"), 0700));
  EXPECT_TRUE(MakeDirectories(dir.Join("file/sub"), 0700));
}

TEST(Files, RenameReplacesTheTarget) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir.Join("new"), "new", 0600));
  ASSERT_FALSE(WriteFile(dir.Join("old"), "old", 0600));
  ASSERT_FALSE(RenameFile(dir.Join("new"), dir.Join("old")));
  EXPECT_EQ(ReadFile(dir.Join("old")).value(), "new");
  EXPECT_FALSE(FileExists(dir.Join("new")));
}

TEST(Files, RenameOfAMissingFileIsNotExist) {
  TempDir dir;
  auto err = RenameFile(dir.Join("a"), dir.Join("b"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(Condition::NotExist));
}

TEST(Files, RemoveAndExists) {
  TempDir dir;
  const std::string path = dir.Join("f");
  EXPECT_FALSE(FileExists(path));
  ASSERT_FALSE(WriteFile(path, "x", 0600));
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(RemoveFile(path));
  EXPECT_FALSE(FileExists(path));
  // A second removal of the same name fails with NotExist, and its message includes the path.
  auto again = RemoveFile(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Is(Condition::NotExist));
  EXPECT_THAT(again->Text(), HasSubstr(path));
}

TEST(Files, RemoveOfADirectoryFailsWithoutNotExist) {
  TempDir dir;
  ASSERT_FALSE(MakeDirectories(dir.Join("d"), 0700));
  auto err = RemoveFile(dir.Join("d"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->Is(Condition::NotExist));
}

TEST(RegularFiles, ReadGivesTheBytesUpToTheLimitAndRefusesOneMore) {
  TempDir dir;
  const std::string path = dir.Join("record");
  const std::string bytes(4096, '\x5a');
  ASSERT_FALSE(WriteFile(path, bytes, 0600));
  // A limit equal to the size, 4096, is accepted. With a limit of 4095 the call fails at the read
  // step: the message starts with "read", not "open".
  auto read = ReadRegularFile(path, bytes.size());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->view(), bytes);

  auto tooLong = ReadRegularFile(path, bytes.size() - 1);
  ASSERT_FALSE(tooLong);
  EXPECT_THAT(tooLong.error().Text(), StartsWith("read " + path + ": "));
  EXPECT_FALSE(tooLong.error().Is(Condition::NotExist));
}

TEST(RegularFiles, ReadOfAMissingFileIsNotExistAndADirectoryIsRefused) {
  TempDir dir;
  auto missing = ReadRegularFile(dir.Join("missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Condition::NotExist));
  EXPECT_THAT(missing.error().Text(), StartsWith("open " + dir.Join("missing") + ": "));

  auto directory = ReadRegularFile(dir.Path(), 100);
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().Is(Condition::NotExist));
}

TEST(RegularFiles, WriteNewReplacesALeftoverFileWhole) {
  TempDir dir;
  const std::string path = dir.Join("record.tmp");
  // The leftover is read-only (0400) and longer than the new text. WriteNewFile still replaces it
  // whole, leaving only "new" with no remainder.
  ASSERT_FALSE(WriteFile(path, "a much longer leftover text", 0400));
  ASSERT_FALSE(WriteNewFile(path, "new", 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  // Empty content still creates the file; the "?" default would show if the file were missing
  // rather than empty.
  ASSERT_FALSE(WriteNewFile(dir.Join("fresh"), "", 0600));
  EXPECT_EQ(ReadFile(dir.Join("fresh")).value_or("?"), "");
}

TEST(RegularFiles, WriteNewLeavesADirectoryInTheWayAndSaysSo) {
  TempDir dir;
  const std::string path = dir.Join("record.tmp");
  // A non-empty directory cannot be removed from the name, so WriteNewFile must fail and leave the
  // directory's contents in place.
  ASSERT_FALSE(MakeDirectories(JoinPath(path, "inside"), 0700));
  auto err = WriteNewFile(path, "x", 0600);
  ASSERT_TRUE(err);
  // Why the name could not be taken over, not that it exists.
  EXPECT_THAT(err->Text(), StartsWith("remove " + path + ": "));
  EXPECT_TRUE(FileExists(JoinPath(path, "inside")));
}

}  // namespace
}  // namespace quelmaris::sys
