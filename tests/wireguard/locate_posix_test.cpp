// A WireGuard in the user's own folder (LOCALAPPDATA), found by an elevated run (root stands in
// for the administrator): taken only when nobody but root can change it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/fake_tools.h"
#include "wireguard/tools.h"

namespace quelmaris::wireguard {
namespace {

using testsupport::FakeWorld;
using testsupport::WireGuardPlace;

class LocateElevated : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "an elevated run: needs root";
    world_.InstallWireGuard(WireGuardPlace::LocalAppData);
  }

  std::string Folder() const { return world_.LocalAppData() + "/WireGuard"; }

  std::string Refusal(const std::string& why) const {
    return "未找到官方 WireGuard for Windows（" + Folder() + " 中的 WireGuard 可被非管理员修改：" +
           why + "；以管理员身份运行时请使用安装到 Program Files 的官方 WireGuard）";
  }

  std::string LocateError() const {
    auto located = Locate();
    return located ? "found " + located->WireGuardExe : located.error().Text();
  }

  FakeWorld world_;
  testsupport::ScopedEnvironment env_ = world_.ApplyToProcess();
};

TEST_F(LocateElevated, TakesAPerUserFolderThatOnlyRootCanChange) {
  EXPECT_EQ(LocateError(), "found " + Folder() + "/wireguard.exe");
}

TEST_F(LocateElevated, RefusesAWritableWireGuardFolder) {
  ASSERT_EQ(::chmod(Folder().c_str(), 0777), 0);
  EXPECT_EQ(LocateError(), Refusal(Folder() + "：组或其他用户可以写入（权限 0777）"));
}

TEST_F(LocateElevated, RefusesAFolderOfTheUser) {
  ASSERT_EQ(::chown(Folder().c_str(), 1000, 1000), 0);
  EXPECT_EQ(LocateError(), Refusal(Folder() + "：所有者不是 root（用户 ID 1000）"));
}

// Whoever may rename the WireGuard folder away may put another in its place.
TEST_F(LocateElevated, RefusesAWritableFolderAbove) {
  ASSERT_EQ(::chmod(world_.LocalAppData().c_str(), 0775), 0);
  EXPECT_EQ(LocateError(), Refusal(world_.LocalAppData() + "：组或其他用户可以写入（权限 0775）"));
}

TEST_F(LocateElevated, RefusesAProgramThatLeadsToAFileOthersCanChange) {
  const std::string planted = world_.LocalAppData() + "/planted";
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  const std::string target = planted + "/wg";
  ASSERT_EQ(::symlink(world_.FakeProgram().c_str(), target.c_str()), 0);
  ASSERT_EQ(::unlink((Folder() + "/wg.exe").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (Folder() + "/wg.exe").c_str()), 0);
  EXPECT_EQ(LocateError(), Refusal(planted + "：组或其他用户可以写入（权限 0777）"));
}

// An unelevated run may start only what its user could start anyway: it keeps the candidate.
TEST_F(LocateElevated, AnUnelevatedRunKeepsTheWritableCandidate) {
  ASSERT_EQ(::chmod(Folder().c_str(), 0777), 0);
  // The world's folders are private to root; the unelevated user must be able to look in.
  for (std::string dir = world_.LocalAppData(); dir.size() > 1;
       dir = dir.substr(0, dir.rfind('/'))) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    ASSERT_EQ(::chmod(dir.c_str(), (st.st_mode & 07777) | 0005), 0);
    if (dir == "/tmp" || dir.rfind('/') == 0) break;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto located = Locate();
    ::_exit(located && located->WireGuardExe == Folder() + "/wireguard.exe" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quelmaris::wireguard
