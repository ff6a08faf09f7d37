// What an unelevated program of the same user may have left where an elevated run keeps its
// private files (the root user stands in for the elevated run).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/file_mode.h"
#include "support/temp_dir.h"
#include "sys/files.h"
#include "sys/private_files.h"

namespace quelmaris::sys {
namespace {

using ::testing::StartsWith;
using testsupport::ModeOf;
using testsupport::Umask;

// Each test gets a fresh temporary root with a victim file of mode 0644 beside the runtime folder.
// Tests plant links to the victim and check it afterwards, so any write or chmod through a link
// shows up as changed content or bits.
class PrivateDirectoryPosix : public ::testing::Test {
 protected:
  // A false result from WriteFile means it succeeded. The victim must exist before any test links
  // to it.
  PrivateDirectoryPosix() { EXPECT_FALSE(WriteFile(victim_, "keep me", 0644)); }
  std::string Runtime() const { return root_.Join("runtime"); }
  void ExpectVictimUntouched() const {
    // A victim that was removed reads as empty, so it fails this comparison instead of passing
    // unnoticed.
    EXPECT_EQ(ReadFile(victim_).value_or(""), "keep me");
    EXPECT_EQ(ModeOf(victim_), 0644u);
  }

  testsupport::TempDir root_;
  const std::string victim_ = root_.Join("victim");
};

TEST_F(PrivateDirectoryPosix, IsMadeWithBits0700WhateverTheUmask) {
  // With the umask at zero, any loose bits Open asked for would reach the folder, so 0700 shows
  // that Open sets the bits itself.
  Umask mask(0);
  ASSERT_TRUE(PrivateDirectory::Open(Runtime()));
  EXPECT_EQ(ModeOf(Runtime()), 0700u);
}

TEST_F(PrivateDirectoryPosix, LooserBitsAreRepaired) {
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0700), 0);
  // The chmod comes after mkdir because mkdir's mode is cut by the umask. Open must bring an
  // existing 0777 folder back to 0700 rather than refuse it.
  ASSERT_EQ(::chmod(Runtime().c_str(), 0777), 0);
  ASSERT_TRUE(PrivateDirectory::Open(Runtime()));
  EXPECT_EQ(ModeOf(Runtime()), 0700u);
}

TEST_F(PrivateDirectoryPosix, ALinkInPlaceOfTheFolderIsRefusedAndNothingIsMadeWhereItPoints) {
  const std::string elsewhere = root_.Join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), Runtime().c_str()), 0);
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Text(), StartsWith("open " + Runtime() + ": "));
  // Had Open followed the link, it would have tightened elsewhere to 0700. The unchanged 0755
  // shows nothing was done through it.
  EXPECT_EQ(ModeOf(elsewhere), 0755u);
}

TEST_F(PrivateDirectoryPosix, AFolderOfAnotherOwnerIsRefused) {
  // Only root can give a folder to another uid, so without root the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0700), 0);
  ASSERT_EQ(::chown(Runtime().c_str(), 65534, 65534), 0);
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "open " + Runtime() + ": owned by another user");
}

// Root stands in for the elevated run and uid 65534 for the user who shares the machine with it:
// a folder of the user, and the folder of somebody else that a link of the user points at.
class PrivateDirectoryAboveTheFolder : public PrivateDirectoryPosix {
 protected:
  // The uid that folders and links are handed to with chown and lchown.
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    // The chain check makes sure a refusal comes from the planted folders and links, not from
    // something above root_ that the user could change. Without it the tests could pass for the
    // wrong reason.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    ASSERT_TRUE(RootKeepsTheWayDown())
        << root_.Path() << " is not reached through root's folders only";
    ASSERT_FALSE(MakeDirectories(OtherRuntime(), 0755));
    // The chmod repeats the mode because MakeDirectories' bits may be cut by the umask, and
    // ExpectOtherUntouched compares against exactly 0755.
    ASSERT_EQ(::chmod(OtherRuntime().c_str(), 0755), 0);
    ASSERT_FALSE(WriteFile(OtherConf(), "PrivateKey = of somebody else", 0644));
  }
  // The temporary folder itself must not be one the user could change, or nothing can be trusted.
  bool RootKeepsTheWayDown() const {
    // Climbs from root_ by joining ".." until the string is "/". Every step must be a real
    // directory, owned by uid 0, and either writable by nobody but its owner or sticky. For
    // example, a 01777 /tmp passes by its sticky bit, while a 0775 folder fails.
    std::string at = root_.Path();
    for (;;) {
      struct stat st {};
      // lstat, not stat, so a link in the chain fails the check instead of being judged by its
      // target.
      if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
      // 022 is the group and other write bits.
      if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
      if (at == "/") return true;
      at = JoinPath(at, "..");
    }
  }
  // A folder of the user at `path`, owned by the user as its own folders are.
  void UserFolder(const std::string& path) const {
    // Parents are made as root, and only the last folder goes to kUser. So UserFolder(user +
    // "/Local") leaves user owned by root and Local owned by the user.
    ASSERT_FALSE(MakeDirectories(path, 0755));
    ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
  }
  void UserLink(const std::string& target, const std::string& path) const {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // lchown changes the owner of the link itself, so the link is the user's while its target
    // stays root's.
    ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0);
  }
  std::string Other() const { return root_.Join("other"); }
  // Mirrors the layout the tests open, so a link into Other that was followed would land in this
  // runtime folder.
  std::string OtherRuntime() const { return Other() + "/Local/QuelmarisVPN/runtime"; }
  std::string OtherConf() const { return OtherRuntime() + "/QuelmarisVPN.conf"; }
  void ExpectOtherUntouched() const {
    // Open would have tightened this folder to 0700 if it had reached it through a link. Unchanged
    // bits and content show it did not.
    EXPECT_EQ(ModeOf(OtherRuntime()), 0755u);
    EXPECT_EQ(ReadFile(OtherConf()).value_or(""), "PrivateKey = of somebody else");
    EXPECT_EQ(ModeOf(OtherConf()), 0644u);
  }
  static std::string Refusal(const std::string& path, const std::string& link) {
    // The exact refusal text: "open", the requested path, then a fixed message that names the
    // refused link. This pins which part of the path was blamed.
    return "open " + path + ": 路径上的 " + link +
           " 是链接，非管理员能更改它或它所在的文件夹，已拒绝经由它访问";
  }
};

TEST_F(PrivateDirectoryAboveTheFolder, ALinkOfTheUserAtTheStoreIsRefused) {
  const std::string user = root_.Join("user");
  // user stays root's, and Local and the link inside it are the user's, so the first link the user
  // controls sits at the store folder itself.
  UserFolder(user + "/Local");
  UserLink(Other() + "/Local/QuelmarisVPN", user + "/Local/QuelmarisVPN");
  const std::string path = user + "/Local/QuelmarisVPN/runtime";
  auto dir = PrivateDirectory::Open(path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), Refusal(path, user + "/Local/QuelmarisVPN"));
  ExpectOtherUntouched();
}

TEST_F(PrivateDirectoryAboveTheFolder, ALinkOfTheUserTwoLevelsUpIsRefused) {
  const std::string user = root_.Join("user");
  // This time user itself is the user's and the link is Local, so the blamed part is two levels
  // above runtime.
  UserFolder(user);
  UserLink(Other() + "/Local", user + "/Local");
  const std::string path = user + "/Local/QuelmarisVPN/runtime";
  auto dir = PrivateDirectory::Open(path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), Refusal(path, user + "/Local"));
  ExpectOtherUntouched();
}

// Below the first folder that the user can change, a link of root's is no better: the user could
// have replaced any folder above it.
TEST_F(PrivateDirectoryAboveTheFolder, BelowAFolderOfTheUserEvenALinkOfRootIsRefused) {
  const std::string user = root_.Join("user");
  UserFolder(user);
  ASSERT_FALSE(MakeDirectories(user + "/Local", 0755));
  // A plain symlink, so the link is owned by root. It lies below the user's folder, and the
  // refusal still names it.
  ASSERT_EQ(
      ::symlink((Other() + "/Local/QuelmarisVPN").c_str(), (user + "/Local/QuelmarisVPN").c_str()),
      0);
  const std::string path = user + "/Local/QuelmarisVPN/runtime";
  auto dir = PrivateDirectory::Open(path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), Refusal(path, user + "/Local/QuelmarisVPN"));
  ExpectOtherUntouched();
}

// The missing folders are made where the path says, never where a link of the user points.
TEST_F(PrivateDirectoryAboveTheFolder, NothingIsMadeThroughALinkToAMissingFolder) {
  const std::string user = root_.Join("user");
  UserFolder(user + "/Local");
  // The target does not exist. Following the link while making the missing folders would create
  // made-by-a-link.
  UserLink(root_.Join("made-by-a-link"), user + "/Local/QuelmarisVPN");
  auto dir = PrivateDirectory::Open(user + "/Local/QuelmarisVPN/runtime");
  EXPECT_FALSE(dir);
  EXPECT_FALSE(FileExists(root_.Join("made-by-a-link")));
}

// System links above the users' folders (/var/run -> /run) are the system's own.
TEST_F(PrivateDirectoryAboveTheFolder, ALinkInAFolderOnlyRootCanChangeIsFollowed) {
  ASSERT_FALSE(MakeDirectories(root_.Join("system/real"), 0755));
  ASSERT_EQ(::chmod(root_.Join("system").c_str(), 0755), 0);
  // system is root's and 0755, so the relative link var to real is kept. The user's folder lies
  // beyond the link.
  ASSERT_EQ(::symlink("real", root_.Join("system/var").c_str()), 0);
  UserFolder(root_.Join("system/real/user"));
  const std::string path = root_.Join("system/var/user/QuelmarisVPN/runtime");
  auto dir = PrivateDirectory::Open(path);
  ASSERT_TRUE(dir) << dir.error().Text();
  // Path keeps the path as given, through var, while the folder and the file are actually made
  // under real.
  EXPECT_EQ(dir->Path(), path);
  EXPECT_EQ(ModeOf(root_.Join("system/real/user/QuelmarisVPN/runtime")), 0700u);
  auto file = dir->CreateNew("QuelmarisVPN.conf");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(FileExists(root_.Join("system/real/user/QuelmarisVPN/runtime/QuelmarisVPN.conf")));
}

// A folder where everybody may add names but only the owner of a name may take it away (as
// /tmp): a link of root's there is root's, a link of the user's is not.
TEST_F(PrivateDirectoryAboveTheFolder, InAStickyFolderOnlyALinkOfRootIsFollowed) {
  const std::string shared = root_.Join("shared");
  ASSERT_FALSE(MakeDirectories(shared, 0755));
  // 01777: writable by all and sticky, like /tmp.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_FALSE(MakeDirectories(root_.Join("real"), 0755));
  ASSERT_EQ(::symlink(root_.Join("real").c_str(), (shared + "/of-root").c_str()), 0);
  // Both links point at real. The second Open is refused even though real/QuelmarisVPN/runtime
  // already exists by then.
  UserLink(root_.Join("real"), shared + "/of-the-user");
  auto followed = PrivateDirectory::Open(shared + "/of-root/QuelmarisVPN/runtime");
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_TRUE(FileExists(root_.Join("real/QuelmarisVPN/runtime")));

  const std::string refusedPath = shared + "/of-the-user/QuelmarisVPN/runtime";
  auto refused = PrivateDirectory::Open(refusedPath);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), Refusal(refusedPath, shared + "/of-the-user"));
}

// Writable by a group or by everybody without the sticky bit, anybody may swap the link.
TEST_F(PrivateDirectoryAboveTheFolder, InAFolderOthersMayWriteNoLinkIsFollowed) {
  // 0775 is writable by the group and 0757 by others, neither sticky. The link is root's, yet it
  // is refused in both.
  for (mode_t mode : {0775, 0757}) {
    SCOPED_TRACE(mode);
    const std::string open = root_.Join("open-" + std::to_string(mode));
    ASSERT_FALSE(MakeDirectories(open, 0755));
    ASSERT_EQ(::chmod(open.c_str(), mode), 0);
    // On the second pass real already exists, so MakeDirectories must accept a folder that is
    // already there.
    ASSERT_FALSE(MakeDirectories(root_.Join("real"), 0755));
    ASSERT_EQ(::symlink(root_.Join("real").c_str(), (open + "/link").c_str()), 0);
    const std::string path = open + "/link/QuelmarisVPN/runtime";
    auto dir = PrivateDirectory::Open(path);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Text(), Refusal(path, open + "/link"));
  }
}

TEST_F(PrivateDirectoryPosix, CreateReplacesLinksLeftAtTheNameAndNeverWritesThroughThem) {
  // Three leftovers are planted: a symlink to the victim, a hard link to it and a dangling
  // symlink. The 0777 request lets the umask decide the folder's bits before Open repairs them.
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0777), 0);
  const std::string symlinked = Runtime() + "/QuelmarisVPN.conf";
  const std::string hardLinked = Runtime() + "/tcp-relay-a.stop";
  const std::string dangling = Runtime() + "/tcp-relay-b.stop";
  ASSERT_EQ(::symlink(victim_.c_str(), symlinked.c_str()), 0);
  ASSERT_EQ(::link(victim_.c_str(), hardLinked.c_str()), 0);
  ASSERT_EQ(::symlink(root_.Join("made-by-a-link").c_str(), dangling.c_str()), 0);
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_TRUE(dir) << dir.error().Text();

  Umask mask(0);
  for (const char* name : {"QuelmarisVPN.conf", "tcp-relay-a.stop", "tcp-relay-b.stop"}) {
    // Each name must become a new file. It is checked with lstat as a regular file with one link,
    // so it shares no inode with the victim, and it has 0600 under a zero umask.
    auto file = dir->CreateNew(name);
    ASSERT_TRUE(file) << name << ": " << file.error().Text();
    ASSERT_FALSE(file->Write("new"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir->Join(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  ExpectVictimUntouched();
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(FileExists(root_.Join("made-by-a-link")));
}

TEST_F(PrivateDirectoryPosix, WipeAndRemoveZeroesTheBytesAndRemovesOnlyItsOwnName) {
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_TRUE(dir) << dir.error().Text();
  auto file = dir->CreateNew("QuelmarisVPN.conf");
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_FALSE(file->Write("PrivateKey = secret"));
  // The descriptor keeps the inode readable after its name is gone. That shows the 19 bytes of
  // "PrivateKey = secret" were overwritten with zeros, not only unlinked.
  const int reader = ::open(dir->Join("QuelmarisVPN.conf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  file->WipeAndRemove(19);
  char bytes[32] = {};
  EXPECT_EQ(::pread(reader, bytes, sizeof bytes, 0), 19);
  EXPECT_EQ(std::string(bytes, 19), std::string(19, '\0'));
  ::close(reader);
  EXPECT_FALSE(dir->Exists("QuelmarisVPN.conf"));

  // Another file that took the name meanwhile keeps it.
  auto first = dir->CreateNew("tcp-relay-a.stop");
  ASSERT_TRUE(first) << first.error().Text();
  // The created file moves away and a new file takes its name. WipeAndRemove, with 0 bytes to
  // wipe, must leave that other inode alone.
  ASSERT_EQ(::rename(dir->Join("tcp-relay-a.stop").c_str(), root_.Join("moved").c_str()), 0);
  ASSERT_FALSE(WriteFile(dir->Join("tcp-relay-a.stop"), "other", 0600));
  first->WipeAndRemove(0);
  EXPECT_EQ(ReadFile(dir->Join("tcp-relay-a.stop")).value_or(""), "other");
}

TEST_F(PrivateDirectoryPosix, AppendRefusesALinkAHardLinkAndAPipe) {
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0777), 0);
  ASSERT_EQ(::symlink(root_.Join("made-by-a-link").c_str(), (Runtime() + "/a.log").c_str()), 0);
  ASSERT_EQ(::link(victim_.c_str(), (Runtime() + "/b.log").c_str()), 0);
  // A dangling symlink, a hard link to the victim and a FIFO. Each must be refused, and opening
  // the FIFO must not stall.
  ASSERT_EQ(::mkfifo((Runtime() + "/c.log").c_str(), 0600), 0);
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_TRUE(dir) << dir.error().Text();
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    auto log = dir->OpenForAppend(name);
    EXPECT_FALSE(log) << name;
  }
  EXPECT_FALSE(FileExists(root_.Join("made-by-a-link")));
  ExpectVictimUntouched();

  Umask mask(0);
  auto made = dir->OpenForAppend("tcp-relay.log");
  ASSERT_TRUE(made) << made.error().Text();
  // A fresh log is made with 0600 whatever the umask.
  EXPECT_EQ(ModeOf(dir->Join("tcp-relay.log")), 0600u);
}

TEST_F(PrivateDirectoryPosix, ReadRefusesALinkAndAPipeWithoutWaiting) {
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(victim_.c_str(), (Runtime() + "/a.ready").c_str()), 0);
  ASSERT_EQ(::mkfifo((Runtime() + "/b.ready").c_str(), 0600), 0);
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_FALSE(dir->ReadFile("a.ready", 1024));
  // Opening a FIFO for reading blocks until a writer appears. The refusal must come as "not a
  // regular file" without that wait.
  auto pipe = dir->ReadFile("b.ready", 1024);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Text(), "open " + dir->Join("b.ready") + ": not a regular file");
}

TEST_F(PrivateDirectoryPosix, RemoveTakesOnlyRegularFiles) {
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(victim_.c_str(), (Runtime() + "/a.stop").c_str()), 0);
  ASSERT_EQ(::mkdir((Runtime() + "/b.stop").c_str(), 0700), 0);
  ASSERT_FALSE(WriteFile(Runtime() + "/c.stop", "stop", 0600));
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_TRUE(dir) << dir.error().Text();
  // RemoveFile reports nothing. Only the regular file goes, while the symlink and the directory
  // stay.
  for (const char* name : {"a.stop", "b.stop", "c.stop"}) dir->RemoveFile(name);
  EXPECT_TRUE(dir->Exists("a.stop"));
  EXPECT_TRUE(dir->Exists("b.stop"));
  EXPECT_FALSE(dir->Exists("c.stop"));
  ExpectVictimUntouched();
}

TEST_F(PrivateDirectoryPosix, WipeLeftoverZeroesOnlyAFileOfItsOwn) {
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0777), 0);
  ASSERT_EQ(::symlink(victim_.c_str(), (Runtime() + "/a.conf").c_str()), 0);
  ASSERT_EQ(::link(victim_.c_str(), (Runtime() + "/b.conf").c_str()), 0);
  ASSERT_FALSE(WriteFile(Runtime() + "/c.conf", "PrivateKey = secret", 0600));
  const int reader = ::open((Runtime() + "/c.conf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto dir = PrivateDirectory::Open(Runtime());
  ASSERT_TRUE(dir) << dir.error().Text();
  // All three names go, but only c.conf is zeroed. The victim keeps its content, since neither the
  // symlink nor the hard link's shared inode is touched.
  for (const char* name : {"a.conf", "b.conf", "c.conf"}) dir->WipeLeftover(name);
  for (const char* name : {"a.conf", "b.conf", "c.conf"}) EXPECT_FALSE(dir->Exists(name)) << name;
  ExpectVictimUntouched();
  char bytes[32] = {};
  // The descriptor opened before the wipe reads 19 zero bytes: the length of the content written
  // to c.conf.
  EXPECT_EQ(::pread(reader, bytes, sizeof bytes, 0), 19);
  EXPECT_EQ(std::string(bytes, 19), std::string(19, '\0'));
  ::close(reader);
}

}  // namespace
}  // namespace quelmaris::sys
