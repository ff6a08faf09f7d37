// An elevated run (root) of the commands that change the machine refuses to start from a place
// that others can change; the commands that only look run from anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/read_only_fixture.h"
#include "sys/files.h"

namespace quelmaris::e2e {
namespace {

class InstallFolder : public ReadOnlyCommandTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the refusal is for elevated runs: needs root";
    ReadOnlyCommandTest::SetUp();
    ASSERT_EQ(::chmod(places_.Path().c_str(), 0755), 0);
  }

  // A copy of the program in `folder` (made with this mode), as a user could place it.
  std::string CopyInto(const std::string& folder, mode_t mode) const {
    EXPECT_FALSE(sys::MakeDirectories(folder, 0755));
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    const std::string copy = sys::JoinPath(folder, "quelmaris-windows");
    std::filesystem::copy_file(QUELMARIS_EXE, copy);
    return copy;
  }

  static std::string Refusal(const std::string& why) {
    return "程序所在的位置可被非管理员修改（" + why +
           "），以管理员身份从这里运行会让他人放入的程序或 DLL 获得管理员权限；请将程序安装到 "
           "Program Files 下（例如 C:\\Program Files\\Quelmaris VPN，安装程序即将提供）后再运行";
  }

  static const std::vector<std::vector<std::string>>& MachineChanging() {
    static const std::vector<std::vector<std::string>> commands = {
        {"connect", "--region", "hk"},
        {"connect-test", "--region", "hk"},
        {"renew"},
        {"disconnect"},
        {"tcp-relay-helper", "--url", "wss://127.0.0.1:1/relay"},
    };
    return commands;
  }

  testsupport::TempDir places_;
};

TEST_F(InstallFolder, AWritableFolderRefusesTheCommandsThatChangeTheMachine) {
  const std::string folder = places_.Join("shared");
  const std::string program = CopyInto(folder, 0777);
  for (const auto& args : MachineChanging()) {
    auto r = testsupport::RunProgram(program, args, Env());
    ExpectFatal(r, Refusal(folder + "：组或其他用户可以写入（权限 0777）"));
  }
  EXPECT_EQ(StoreFiles().size(), 0u);
  EXPECT_TRUE(world_.Calls().empty());
}

TEST_F(InstallFolder, AWritableFolderAboveRefusesToo) {
  const std::string above = places_.Join("above");
  const std::string program = CopyInto(sys::JoinPath(above, "app"), 0755);
  ASSERT_EQ(::chmod(above.c_str(), 0775), 0);
  auto r = testsupport::RunProgram(program, {"disconnect"}, Env());
  ExpectFatal(r, Refusal(above + "：组或其他用户可以写入（权限 0775）"));
  // Sticky, as /tmp is: nobody but root may rename root's folder away.
  ASSERT_EQ(::chmod(above.c_str(), 01777), 0);
  r = testsupport::RunProgram(program, {"disconnect"}, Env());
  EXPECT_EQ(r.err.find("程序所在的位置"), std::string::npos) << r.err;
}

TEST_F(InstallFolder, TheCommandsThatOnlyLookRunFromAnywhere) {
  const std::string program = CopyInto(places_.Join("shared"), 0777);
  auto status = testsupport::RunProgram(program, {"status"}, Env());
  EXPECT_EQ(status.exitStatus, 0);
  EXPECT_EQ(status.out, "状态：未连接\n");
  EXPECT_EQ(status.err, "");
  auto version = testsupport::RunProgram(program, {"version"}, Env());
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.err, "");
}

TEST_F(InstallFolder, AFolderOnlyRootCanChangeRunsThem) {
  const std::string program = CopyInto(places_.Join("installed"), 0755);
  // Not the relay helper: past the check it would keep trying to reach its relay.
  for (const auto& args : MachineChanging()) {
    if (args[0] == "tcp-relay-helper") continue;
    auto r = testsupport::RunProgram(program, args, Env());
    EXPECT_EQ(r.err.find("程序所在的位置"), std::string::npos) << args[0] << ": " << r.err;
  }
  // Past the check, disconnect does its work: with nothing connected it ends well.
  auto r = testsupport::RunProgram(program, {"disconnect"}, Env());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

}  // namespace
}  // namespace quelmaris::e2e
