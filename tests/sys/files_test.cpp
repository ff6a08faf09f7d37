#include "sys/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace quelmaris::sys {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TempDir;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets a umask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct JoinCase {
  const char* base;
  const char* name;
  const char* want;
};

TEST(JoinPath, CleansSeparatorsAndDots) {
  const JoinCase cases[] = {
      {"/home/u/.local/share", "QuelmarisVPN", "/home/u/.local/share/QuelmarisVPN"},
      {"/data/", "QuelmarisVPN", "/data/QuelmarisVPN"},
      {"/data//", "/QuelmarisVPN/", "/data/QuelmarisVPN"},
      {"a", "b", "a/b"},
      {"a/./b", "./c", "a/b/c"},
      {"a/b", "../c", "a/c"},
      {"/", "..", "/"},
      {"..", "x", "../x"},
      {"", "x", "x"},
      {"x", "", "x"},
      {"", "", ""},
      {"/", "", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.base, c.name), c.want) << '"' << c.base << "\" + \"" << c.name << '"';
  }
}

TEST(Files, WriteThenReadGivesTheSameBytes) {
  TempDir dir;
  const std::string path = dir.Join("data.bin");
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_FALSE(WriteFile(path, bytes, 0600));
  auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, bytes);
  auto secret = ReadSecretFile(path);
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(secret->view(), bytes);
}

TEST(Files, WriteTruncatesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.Join("f");
  ASSERT_FALSE(WriteFile(path, "a much longer first text", 0600));
  ASSERT_FALSE(WriteFile(path, "short", 0600));
  EXPECT_EQ(ReadFile(path).value(), "short");
}

TEST(Files, WriteGivesTheAskedModeWhateverTheUmask) {
  TempDir dir;
  Umask mask(0077);
  const std::string path = dir.Join("f");
  ASSERT_FALSE(WriteFile(path, "x", 0644));
  EXPECT_EQ(modeOf(path), 0644u);
  // An existing file with looser bits is tightened too.
  ASSERT_FALSE(WriteFile(path, "y", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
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
  EXPECT_FALSE(read.error().Is(Condition::NotExist));
}

TEST(Files, WriteIntoAMissingDirectoryIsNotExist) {
  TempDir dir;
  auto err = WriteFile(dir.Join("no/such/file"), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(Condition::NotExist));
}

TEST(Files, MakeDirectoriesCreatesParentsWithTheAskedMode) {
  TempDir dir;
  Umask mask(0022);
  const std::string path = dir.Join("a/b/c");
  ASSERT_FALSE(MakeDirectories(path, 0700));
  EXPECT_EQ(modeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(modeOf(dir.Join("a/b")), 0700u);
  EXPECT_EQ(modeOf(path), 0700u);
  // Existing directories are fine and keep their bits.
  ::chmod(path.c_str(), 0755);
  EXPECT_FALSE(MakeDirectories(path, 0700));
  EXPECT_EQ(modeOf(path), 0755u);
}

TEST(Files, MakeDirectoriesRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir.Join("file"), "x", 0600));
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

}  // namespace
}  // namespace quelmaris::sys
