// Files and paths as POSIX sees them: the "/" separator and permission bits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/file_mode.h"
#include "support/temp_dir.h"
#include "sys/files.h"

namespace quelmaris::sys {
namespace {

using ::testing::StartsWith;
using testsupport::ModeOf;
using testsupport::TempDir;
using testsupport::Umask;

// One JoinPath example: the base, the name appended to it, and the cleaned path that must come
// out.
struct JoinCase {
  const char* base;
  const char* name;
  const char* want;
};

// Runs of separators collapse and "." parts drop. A ".." removes the part before it, so "a/b" +
// "../c" gives "a/c", but it never climbs above "/". A leading ".." of a relative path is kept. An
// empty side leaves the other side as it is.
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

TEST(IsAbsolutePath, StartsAtTheRoot) {
  EXPECT_TRUE(IsAbsolutePath("/usr/bin"));
  EXPECT_TRUE(IsAbsolutePath("/"));
  // Only a leading "/" counts here, so a Windows drive path such as "C:\x" is relative on POSIX.
  for (const char* path : {"", "usr/bin", "./x", "C:\\x"})
    EXPECT_FALSE(IsAbsolutePath(path)) << path;
}

TEST(Files, WriteGivesTheAskedModeWhateverTheUmask) {
  TempDir dir;
  // A umask of 0077 would strip 0644 down to 0600 at creation, so finding 0644 shows that
  // WriteFile sets the mode itself.
  Umask mask(0077);
  const std::string path = dir.Join("f");
  ASSERT_FALSE(WriteFile(path, "x", 0644));
  EXPECT_EQ(ModeOf(path), 0644u);
  // An existing file with looser bits is tightened too.
  ASSERT_FALSE(WriteFile(path, "y", 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(Files, MakeDirectoriesCreatesParentsWithTheAskedMode) {
  TempDir dir;
  // The point is that every parent made on the way gets 0700, not only the last folder.
  Umask mask(0022);
  const std::string path = dir.Join("a/b/c");
  ASSERT_FALSE(MakeDirectories(path, 0700));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0700u);
  // Existing directories are fine and keep their bits.
  ::chmod(path.c_str(), 0755);
  EXPECT_FALSE(MakeDirectories(path, 0700));
  EXPECT_EQ(ModeOf(path), 0755u);
}

// What someone else may leave in a folder that an elevated run reads from or writes to.
TEST(RegularFilesPosix, ReadRefusesALinkAndAPipeWithoutWaiting) {
  TempDir dir;
  const std::string target = dir.Join("target");
  ASSERT_FALSE(WriteFile(target, "secret of another file", 0600));
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The 1024-byte limit is far above the target's size, so the refusal comes from the symbolic
  // link at the name and not from the length.
  auto viaLink = ReadRegularFile(link, 1024);
  ASSERT_FALSE(viaLink);
  EXPECT_THAT(viaLink.error().Text(), StartsWith("open " + link + ": "));
  // The link's target exists, so a refused link must not be reported as a missing file.
  EXPECT_FALSE(viaLink.error().Is(Condition::NotExist));

  // Without a writer, a plain open of a pipe would wait for ever.
  const std::string pipe = dir.Join("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto viaPipe = ReadRegularFile(pipe, 1024);
  ASSERT_FALSE(viaPipe);
  EXPECT_EQ(viaPipe.error().Text(), "open " + pipe + ": not a regular file");
}

TEST(RegularFilesPosix, WriteNewNeverWritesThroughALinkLeftAtTheName) {
  TempDir dir;
  const std::string victim = dir.Join("victim");
  ASSERT_FALSE(WriteFile(victim, "keep me", 0644));
  const std::string symlinked = dir.Join("a.tmp");
  const std::string hardLinked = dir.Join("b.tmp");
  const std::string dangling = dir.Join("c.tmp");
  ASSERT_EQ(::symlink(victim.c_str(), symlinked.c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), hardLinked.c_str()), 0);
  // A dangling link: following it would create a file at its target, which the last check in this
  // test rules out.
  ASSERT_EQ(::symlink(dir.Join("created-by-a-link").c_str(), dangling.c_str()), 0);

  for (const auto& path : {symlinked, hardLinked, dangling}) {
    // With umask 0 nothing narrows the mode, so the 0600 found afterwards is exactly what
    // WriteNewFile asked for.
    Umask mask(0);
    ASSERT_FALSE(WriteNewFile(path, "new bytes", 0600)) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    // A link count of one shows that the hard link was replaced by a fresh file; writing into the
    // victim's inode would leave two links.
    EXPECT_EQ(st.st_nlink, 1u) << path;
    EXPECT_EQ(ModeOf(path), 0600u) << path;
    EXPECT_EQ(ReadFile(path).value_or(""), "new bytes") << path;
  }
  // The victim keeps both its text and its 0644, so none of the three writes reached it.
  EXPECT_EQ(ReadFile(victim).value_or(""), "keep me");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_FALSE(FileExists(dir.Join("created-by-a-link")));
}

}  // namespace
}  // namespace quelmaris::sys
