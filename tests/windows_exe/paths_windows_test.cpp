// The program where users put it and keep their data: folders whose names have spaces and
// Chinese letters, as a download folder or a user name on a Chinese Windows gives them.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/utf16.h"
#include "windows_exe/exe_under_test.h"

namespace quelmaris {
namespace {

using testsupport::ScopedVariable;

using sys::Widen;

struct Outcome {
  std::string output;  // standard output and error
  std::string status;  // "" for exit status 0
};

Outcome run(const std::string& program, const std::vector<std::string>& args) {
  auto r = sys::RunProgram(program, args, sys::RunOptions().Collect(sys::Capture::Combined));
  return {std::string(r.output.view()), r.error ? r.error->Text() : ""};
}

bool isEmptyFolder(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(Widen(sys::JoinPath(path, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") empty = false;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return empty;
}

TEST(ProgramWindowsPaths, RunsFromAFolderWithSpacesAndChineseLetters) {
  testsupport::TempDir dir;
  const std::string folder = dir.Join("下载 文件\\Quelmaris 客户端");
  ASSERT_FALSE(sys::MakeDirectories(folder, 0700));
  const std::string copy = sys::JoinPath(folder, "quelmaris-windows.exe");
  ASSERT_TRUE(::CopyFileW(Widen(testsupport::ExeUnderTest()).c_str(), Widen(copy).c_str(), FALSE));

  const Outcome version = run(copy, {"version"});
  EXPECT_EQ(version.status, "");
  EXPECT_EQ(version.output, std::string(QUELMARIS_VERSION) + "\n");
  const Outcome selfTest = run(copy, {"self-test"});
  EXPECT_EQ(selfTest.status, "");
  EXPECT_EQ(selfTest.output, "Quelmaris Windows 客户端自检通过；未安装驱动或创建 VPN 连接。\n");
}

// The record store under LOCALAPPDATA and the self-test's folder under TMP: "logout" removes
// the session record it finds there, and a path the self-test cannot use comes back whole, in
// UTF-8, in its error line.
TEST(ProgramWindowsPaths, KeepsItsFilesInFoldersWithChineseLetters) {
  testsupport::TempDir dir;
  const std::string data = dir.Join("用户 数据");
  const std::string store = sys::JoinPath(data, "QuelmarisVPN");
  ASSERT_FALSE(sys::MakeDirectories(store, 0700));
  const std::string session = sys::JoinPath(store, "session.dpapi");
  ASSERT_FALSE(sys::WriteFile(session, "not a record", 0600));
  const std::string temp = dir.Join("临时 文件");
  ASSERT_FALSE(sys::MakeDirectories(temp, 0700));

  ScopedVariable localAppData("LOCALAPPDATA", data);
  ScopedVariable tmp("TMP", temp);
  ScopedVariable tempVariable("TEMP", temp);
  const Outcome logout = run(testsupport::ExeUnderTest(), {"logout"});
  EXPECT_EQ(logout.status, "");
  EXPECT_EQ(logout.output, "本地登录会话已删除。\n");
  EXPECT_FALSE(sys::FileExists(session));

  const Outcome selfTest = run(testsupport::ExeUnderTest(), {"self-test"});
  EXPECT_EQ(selfTest.status, "");
  EXPECT_EQ(selfTest.output, "Quelmaris Windows 客户端自检通过；未安装驱动或创建 VPN 连接。\n");
  EXPECT_TRUE(isEmptyFolder(temp));

  const std::string missing = sys::JoinPath(temp, "不存在");
  ScopedVariable missingTmp("TMP", missing);
  ScopedVariable missingTemp("TEMP", missing);
  const Outcome refused = run(testsupport::ExeUnderTest(), {"self-test"});
  EXPECT_EQ(refused.status, "exit status 1");
  EXPECT_EQ(refused.output.rfind("错误： mkdir " + missing + "\\quelmaris-windows-self-test-", 0),
            0u)
      << refused.output;
}

}  // namespace
}  // namespace quelmaris
