// The built quelmaris-windows.exe, run as a user's shell or a graphical client would: with
// standard output and error on pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "support/usage_text.h"
#include "sys/process.h"
#include "windows_exe/exe_under_test.h"

namespace quelmaris {
namespace {

using sys::Capture;
using sys::RunOptions;

const std::string& exe() { return testsupport::ExeUnderTest(); }

const std::string& kUsage = testsupport::kUsageText;

// Standard output alone, and standard output and error together.
struct Outputs {
  std::string out;
  std::string all;
  std::string status;  // "" for exit status 0
};

Outputs run(const std::vector<std::string>& args, std::optional<std::string_view> input = {}) {
  Outputs o;
  RunOptions only = RunOptions().Collect(Capture::Output);
  RunOptions both = RunOptions().Collect(Capture::Combined);
  if (input) {
    only.Input(*input);
    both.Input(*input);
  }
  auto r = sys::RunProgram(exe(), args, only);
  o.out = std::string(r.output.view());
  auto c = sys::RunProgram(exe(), args, both);
  o.all = std::string(c.output.view());
  o.status = c.error ? c.error->Text() : "";
  EXPECT_EQ(r.error ? r.error->Text() : "", o.status);
  return o;
}

TEST(ProgramWindows, VersionIsOneLineOfUTF8WithALineFeed) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "extra", "--bogus", "中文"}}) {
    auto o = run(args);
    EXPECT_EQ(o.status, "");
    EXPECT_EQ(o.out, std::string(QUELMARIS_VERSION) + "\n");
    EXPECT_EQ(o.all, o.out);
  }
}

// The unknown flag travels as UTF-16 through the command line and comes back, byte for byte,
// as UTF-8 in the flag parser's message on a redirected standard error.
TEST(ProgramWindows, ChineseArgumentsReachTheCommandsIntact) {
  auto unknown = run({"status", "--中文标志", "--json"});
  EXPECT_EQ(unknown.status, "exit status 2");
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.all,
            "flag provided but not defined: -中文标志\n"
            "Usage of status:\n"
            "  -json\n"
            "    \t使用 JSON 输出连接状态\n");

  auto value = run({"status", "--json=是 的"});
  EXPECT_EQ(value.status, "exit status 2");
  EXPECT_EQ(value.all,
            "invalid boolean value \"是 的\" for -json: parse error\n"
            "Usage of status:\n"
            "  -json\n"
            "    \t使用 JSON 输出连接状态\n");

  auto command = run({"连接", "--region", "香港"});
  EXPECT_EQ(command.status, "exit status 2");
  EXPECT_EQ(command.out, kUsage);
  EXPECT_EQ(command.all, kUsage);
}

TEST(ProgramWindows, HelpScreenWithoutArgumentsEndsAtEndOfInput) {
  const std::string& screen = testsupport::kHelpScreenText;
  auto atEnd = run({});
  EXPECT_EQ(atEnd.status, "");
  EXPECT_EQ(atEnd.out, screen);
  auto enter = run({}, "\r\n");
  EXPECT_EQ(enter.status, "");
  EXPECT_EQ(enter.out, screen);
}

// Hidden entry needs the console; a pipe (a graphical client that forgot "--password-stdin")
// or no input at all is refused after the prompt, and the password is never read.
TEST(ProgramWindows, LoginRefusesHiddenEntryWithoutAConsole) {
  const std::string refused = "请输入密码：错误： 密码必须从交互式 Windows 终端输入\n";
  for (const std::optional<std::string_view>& input :
       {std::optional<std::string_view>("secret-password\n"), std::optional<std::string_view>()}) {
    auto o = run({"login", "--email", "用户@example.com"}, input);
    EXPECT_EQ(o.status, "exit status 1");
    EXPECT_EQ(o.out, "请输入密码：");
    EXPECT_EQ(o.all, refused);
  }
}

// "--password-stdin" reads the pipe to its end (a closed pipe is the end, not a failure) and
// refuses what cannot be a password before anything goes to the network.
TEST(ProgramWindows, LoginChecksThePasswordFromStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string fatal;
  };
  const std::vector<std::string> stdinLogin{"login", "--email", "用户@example.com",
                                            "--password-stdin"};
  const std::vector<Case> cases{
      {stdinLogin, "\r\n\n\r\n", "密码不能为空"},
      {stdinLogin, std::nullopt, "密码不能为空"},
      {stdinLogin, std::string(4097, 'p'), "密码长度超过限制"},
      {{"login", "--email", " \t ", "--password-stdin"}, "secret\n", "请使用 --email 指定账户邮箱"},
  };
  for (const auto& c : cases) {
    auto o = c.input ? run(c.args, *c.input) : run(c.args);
    EXPECT_EQ(o.status, "exit status 1");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.all, "错误： " + c.fatal + "\n");
  }
}

}  // namespace
}  // namespace quelmaris
