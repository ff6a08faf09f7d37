// Where the WireGuard programs are looked for, as an elevated console on Windows sees it.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/utf16.h"
#include "wireguard/tools.h"

namespace quelmaris::wireguard {
namespace {

using testsupport::ScopedVariable;

void plantPrograms(const std::string& folder) {
  const std::string dir = sys::JoinPath(folder, "WireGuard");
  ASSERT_FALSE(sys::MakeDirectories(dir, 0700));
  for (const char* name : {"wireguard.exe", "wg.exe"}) {
    ASSERT_FALSE(sys::WriteFile(sys::JoinPath(dir, name), "MZ", 0700));
  }
}

// A user can set "ProgramFiles" for every process they start later, elevated ones included:
// programs planted below such a folder must never be taken for WireGuard.
TEST(LocateWindows, ProgramFilesComesFromTheSystemNotFromTheEnvironment) {
  testsupport::TempDir planted;
  testsupport::TempDir perUser;
  plantPrograms(planted.Path());
  ScopedVariable programFiles("ProgramFiles", planted.Path());
  ScopedVariable localAppData("LOCALAPPDATA", perUser.Path());

  const auto system = sys::ProgramFilesFolder();
  ASSERT_TRUE(system.has_value());
  EXPECT_NE(*system, planted.Path());
  auto tools = Locate();
  if (tools) {
    EXPECT_EQ(tools->WireGuardExe.rfind(*system, 0), 0u) << tools->WireGuardExe;
  } else {
    EXPECT_EQ(tools.error().Text(), "未找到官方 WireGuard for Windows");
  }
}

TEST(LocateWindows, ThePerUserFolderStillComesFromTheEnvironment) {
  testsupport::TempDir perUser;
  plantPrograms(perUser.Path());
  ScopedVariable localAppData("LOCALAPPDATA", perUser.Path());
  const std::string system = sys::ProgramFilesFolder().value_or("");
  if (sys::FileExists(sys::JoinPath(system, "WireGuard\\wireguard.exe"))) {
    GTEST_SKIP() << "WireGuard is installed for all users here";
  }
  auto tools = Locate();
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  EXPECT_EQ(tools->WireGuardExe, sys::JoinPath(perUser.Path(), "WireGuard\\wireguard.exe"));
  EXPECT_EQ(tools->WGExe, sys::JoinPath(perUser.Path(), "WireGuard\\wg.exe"));
}

}  // namespace
}  // namespace quelmaris::wireguard
