// Files and paths as POSIX sees them: the "/" separator and permission bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"
#include "sys/files.h"

namespace quelmaris::sys {
namespace {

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

}  // namespace
}  // namespace quelmaris::sys
