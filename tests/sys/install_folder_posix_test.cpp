// Where an elevated run may take the programs it executes from (root stands in for the
// administrator): owner and mode bits of the file and of every folder above it.
#include "sys/install_folder_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "sys/files.h"
#include "sys/install_folder.h"

namespace quelmaris::sys {
namespace {

using testsupport::TempDir;

// One expected decision: the owner's user ID, the permission bits, the place in the path, and the
// message expected, or nullopt when others cannot change it.
struct ModeCase {
  uid_t owner;
  mode_t mode;
  PathPart part;
  std::optional<std::string> why;
};

// Ownership counts whatever the mode: uid 1000 with 01777 above is refused even though root would
// pass there. The message shows the mode as four octal digits with the special bits, so 02777
// appears as 2777.
TEST(InstallFolderPosix, DecidesOnOwnerAndMode) {
  const std::string others0775 = "组或其他用户可以写入（权限 0775）";
  const ModeCase cases[] = {
      {0, 0755, PathPart::File, std::nullopt},
      {0, 0700, PathPart::File, std::nullopt},
      {0, 0775, PathPart::File, others0775},
      {0, 0757, PathPart::File, "组或其他用户可以写入（权限 0757）"},
      {1000, 0755, PathPart::File, "所有者不是 root（用户 ID 1000）"},
      {0, 0755, PathPart::Folder, std::nullopt},
      {0, 0775, PathPart::Folder, others0775},
      // Others may add entries to a sticky folder: not where the program itself lies.
      {0, 01777, PathPart::Folder, "组或其他用户可以写入（权限 1777）"},
      {1000, 0700, PathPart::Folder, "所有者不是 root（用户 ID 1000）"},
      {0, 0755, PathPart::Above, std::nullopt},
      {0, 0775, PathPart::Above, others0775},
      {0, 0777, PathPart::Above, "组或其他用户可以写入（权限 0777）"},
      {0, 02777, PathPart::Above, "组或其他用户可以写入（权限 2777）"},
      // /tmp: nobody but root may rename or remove root's entries in it.
      {0, 01777, PathPart::Above, std::nullopt},
      {0, 01775, PathPart::Above, std::nullopt},
      {1000, 01777, PathPart::Above, "所有者不是 root（用户 ID 1000）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OthersCanChange(c.owner, S_IFDIR | c.mode, c.part), c.why)
        << c.owner << " " << std::oct << c.mode << " " << static_cast<int>(c.part);
  }
}

class InstallFolderPosixOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks demand root as owner, and files made by any other user would be owned by that
    // user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the files must be root's";
    // The temporary folder lies above every program made here, so it is set to 0755 to keep it
    // from causing a refusal of its own.
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
  }

  // A folder of this mode holding a program file of mode 0755.
  std::string program(const std::string& folder, mode_t folderMode) const {
    // The folder is made at 0755 and then chmod gives it the asked mode exactly, including modes
    // that open it to others.
    EXPECT_FALSE(MakeDirectories(folder, 0755));
    EXPECT_EQ(::chmod(folder.c_str(), folderMode), 0);
    const std::string file = JoinPath(folder, "quelmaris-windows");
    EXPECT_FALSE(WriteFile(file, "#!/bin/sh\n", 0755));
    return file;
  }

  // Turns the check's result into its text, empty when the path is accepted, so each test compares
  // a single string.
  static std::string why(const std::string& path) {
    auto err = CheckOnlyAdministratorsCanChange(path);
    return err ? err->Text() : "";
  }

  TempDir root_;
};

TEST_F(InstallFolderPosixOnDisk, AFolderOnlyRootCanChangeIsAccepted) {
  EXPECT_EQ(why(program(root_.Join("good"), 0755)), "");
  EXPECT_EQ(why(program(root_.Join("deep/er/good"), 0755)), "");
}

TEST_F(InstallFolderPosixOnDisk, AWritableFolderOfTheProgramIsRefused) {
  const std::string folder = root_.Join("open");
  // The message is the folder at fault, then a full-width colon, then the reason.
  EXPECT_EQ(why(program(folder, 0777)), folder + "：组或其他用户可以写入（权限 0777）");
  const std::string group = root_.Join("group");
  EXPECT_EQ(why(program(group, 0775)), group + "：组或其他用户可以写入（权限 0775）");
}

TEST_F(InstallFolderPosixOnDisk, AWritableFolderAboveIsRefusedUnlessSticky) {
  const std::string above = root_.Join("above");
  const std::string file = program(JoinPath(above, "app"), 0755);
  // The program's own folder stays 0755; only its parent opens up.
  ASSERT_EQ(::chmod(above.c_str(), 0777), 0);
  EXPECT_EQ(why(file), above + "：组或其他用户可以写入（权限 0777）");
  // The same bits plus the sticky bit make the parent acceptable.
  ASSERT_EQ(::chmod(above.c_str(), 01777), 0);
  EXPECT_EQ(why(file), "");
}

TEST_F(InstallFolderPosixOnDisk, FilesAndFoldersOfAnotherOwnerAreRefused) {
  const std::string folder = root_.Join("theirs");
  const std::string file = program(folder, 0755);
  // Each owner change is undone before the next one, so only one place is wrong at a time and the
  // message names that place.
  ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
  EXPECT_EQ(why(file), file + "：所有者不是 root（用户 ID 1000）");
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
  EXPECT_EQ(why(file), folder + "：所有者不是 root（用户 ID 1000）");
  // The same folder as one above, and sticky: an owner other than root still can replace it.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(root_.Path().c_str(), 1000, 1000), 0);
  EXPECT_EQ(why(file), root_.Path() + "：所有者不是 root（用户 ID 1000）");
  // Root gets the temporary folder back, so it is root-owned again as SetUp left it.
  ASSERT_EQ(::chown(root_.Path().c_str(), 0, 0), 0);
}

TEST_F(InstallFolderPosixOnDisk, LinksAreJudgedWhereTheyLieAndWhereTheyPoint) {
  const std::string good = program(root_.Join("good"), 0755);
  const std::string open = program(root_.Join("open"), 0777);
  const std::string intoOpen = root_.Join("good/into-open");
  ASSERT_EQ(::symlink(open.c_str(), intoOpen.c_str()), 0);
  // A link in a good folder that points into an open one is refused, and the message names the
  // target's folder.
  EXPECT_EQ(why(intoOpen), root_.Join("open") + "：组或其他用户可以写入（权限 0777）");
  const std::string fromOpen = root_.Join("open/to-good");
  ASSERT_EQ(::symlink(good.c_str(), fromOpen.c_str()), 0);
  // A link lying in an open folder is refused even though its target is good, because the link
  // itself sits where others can change it.
  EXPECT_EQ(why(fromOpen), root_.Join("open") + "：组或其他用户可以写入（权限 0777）");
  const std::string withinGood = root_.Join("good/to-good");
  ASSERT_EQ(::symlink(good.c_str(), withinGood.c_str()), 0);
  // A link whose place and target are both in a good folder passes.
  EXPECT_EQ(why(withinGood), "");
}

TEST_F(InstallFolderPosixOnDisk, AMissingProgramIsRefused) {
  // A missing file and a relative path both give a non-empty message; the exact text is not pinned
  // here.
  EXPECT_NE(why(root_.Join("missing/quelmaris-windows")), "");
  EXPECT_NE(why("relative/quelmaris-windows"), "");
}

}  // namespace
}  // namespace quelmaris::sys
