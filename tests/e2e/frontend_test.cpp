// The built program run as a process: help screen, dispatch, exit statuses, the fatal line,
// and the two commands of the front end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/expect_fatal.h"
#include "support/file_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/usage_text.h"

namespace quelmaris {
namespace {

using testsupport::Environment;
using testsupport::ExpectFatal;
using testsupport::ProgramResult;
using testsupport::RunningProgram;
using testsupport::RunProgram;
using testsupport::TempDir;

// Runs the built program as a child process and checks its standard output, standard error and
// exit status byte for byte against fixed texts. Every test goes through Frontend::Run, which
// passes QUELMARIS_EXE, the arguments, an environment and optional stdin text to RunProgram. World
// points the program's store under the fixture's temporary directory. The tests fix the order of
// checks at start-up: LOCALAPPDATA first, then QUELMARIS_API_URL, and only after both is the
// command word looked up, so even unknown or empty commands fail on a bad environment.
const std::string& kUsage = testsupport::kUsageText;
const std::string& kHelpScreen = testsupport::kHelpScreenText;

// root_ lives for one test, so each test starts with no store directory under it.
class Frontend : public ::testing::Test {
 protected:
  // A world of its own: LOCALAPPDATA and HOME in a temporary directory, no API URL.
  Environment World() const {
    // Starts from the current environment so the child can still run, then replaces LOCALAPPDATA
    // and HOME with paths under root_; unsetting QUELMARIS_API_URL keeps a value from the caller's
    // shell out of the URL check.
    Environment env = Environment::Current();
    env.Set("LOCALAPPDATA", root_.Join("AppData/Local"));
    env.Set("HOME", root_.Join("home"));
    env.Unset("QUELMARIS_API_URL");
    return env;
  }
  // The LOCALAPPDATA path from World plus the QuelmarisVPN folder, where tests plant or expect
  // records.
  std::string StoreDir() const { return root_.Join("AppData/Local/QuelmarisVPN"); }
  ProgramResult Run(const std::vector<std::string>& args, const Environment& env,
                    const std::string& input = {}) const {
    return RunProgram(QUELMARIS_EXE, args, env, input);
  }

  TempDir root_;
};

TEST_F(Frontend, HelpScreenEndsOnEnterOrEndOfInput) {
  // A lone newline, no input at all, several lines, and text without a newline must each end the
  // help screen rather than leave the process waiting.
  for (const std::string input : {"\n", "", "some words\nmore\n", "no line feed"}) {
    // Neither the store location nor the API URL matter here.
    Environment env = Environment::Current();
    // A missing LOCALAPPDATA and an unusable URL are fatal for commands, yet with no arguments
    // help still prints and exits 0, so help comes before both checks.
    env.Unset("LOCALAPPDATA").Set("QUELMARIS_API_URL", "http://bad/path");
    ProgramResult r = Run({}, env, input);
    EXPECT_EQ(r.out, kHelpScreen) << '"' << input << '"';
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
  ProgramResult empty = Run({}, Environment::Empty(), "\n");
  EXPECT_EQ(empty.out, kHelpScreen);
  EXPECT_EQ(empty.exitStatus, 0);
}

TEST_F(Frontend, HelpScreenWaitsForEnter) {
  RunningProgram program(QUELMARIS_EXE, {}, World());
  // WaitFor returning false after 300 ms shows the child is still blocked on stdin, with the whole
  // help screen already written.
  EXPECT_FALSE(program.WaitFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(program.Out(), kHelpScreen);
  program.WriteStdin("\n");
  ProgramResult r = program.Finish(std::chrono::seconds(10));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kHelpScreen);
  // Showing help must not create the store directory.
  EXPECT_FALSE(std::filesystem::exists(StoreDir()));
}

TEST_F(Frontend, UnknownCommandsPrintUsageAndExitTwo) {
  // Matching is exact: other case, surrounding spaces, the empty word, flag spellings and an
  // underscore variant are all unknown; the trailing extra word does not change the result.
  for (const std::string command :
       {"Connect", "CONNECT", "version ", " version", "", "Version", "LOGOUT", "logout2", "help",
        "-h", "--help", "--version", "tcp_relay_helper"}) {
    ProgramResult r = Run({command, "extra"}, World());
    EXPECT_EQ(r.out, kUsage) << '"' << command << '"';
    EXPECT_EQ(r.err, "") << '"' << command << '"';
    EXPECT_EQ(r.exitStatus, 2) << '"' << command << '"';
  }
}

TEST_F(Frontend, VersionIgnoresFurtherWords) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"version", "extra"}, {"version", "--json", "-h"}}) {
    ProgramResult r = Run(args, World());
    EXPECT_EQ(r.out, "1.0.36\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

TEST_F(Frontend, LogoutWithoutASession) {
  ProgramResult r = Run({"logout"}, World());
  EXPECT_EQ(r.out, "本地登录会话已删除。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(Frontend, LogoutRemovesOnlyTheSession) {
  // Three records are planted so the test can show only session.dpapi goes; the --all word does
  // not widen the deletion.
  testsupport::WriteFileBytes(StoreDir() + "/session.dpapi", "session blob");
  testsupport::WriteFileBytes(StoreDir() + "/identity.dpapi", "identity blob");
  testsupport::WriteFileBytes(StoreDir() + "/connection.dpapi", "connection blob");
  ProgramResult r = Run({"logout", "--all"}, World());
  EXPECT_EQ(r.out, "本地登录会话已删除。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(StoreDir() + "/session.dpapi"));
  EXPECT_EQ(testsupport::ReadFileBytes(StoreDir() + "/identity.dpapi"), "identity blob");
  EXPECT_EQ(testsupport::ReadFileBytes(StoreDir() + "/connection.dpapi"), "connection blob");

  ProgramResult again = Run({"logout"}, World());
  EXPECT_EQ(again.out, "本地登录会话已删除。\n");
  EXPECT_EQ(again.exitStatus, 0);
}

TEST_F(Frontend, LogoutThatCannotRemoveTheSessionIsFatal) {
  // A non-empty directory at the session path makes removal fail; the OS error text follows the
  // fixed prefix and nothing reaches stdout.
  std::filesystem::create_directories(StoreDir() + "/session.dpapi/inside");
  ProgramResult r = Run({"logout"}, World());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误： remove " + StoreDir() + "/session.dpapi: Is a directory\n");
}

TEST_F(Frontend, MissingLocalAppDataIsFatalBeforeLookup) {
  // Empty and unset LOCALAPPDATA fail alike for every word, including unknown and empty ones.
  for (const std::string command : {"version", "logout", "no-such-command", ""}) {
    Environment empty = World();
    empty.Set("LOCALAPPDATA", "");
    ExpectFatal(Run({command}, empty), "LOCALAPPDATA 不可用");
    Environment unset = World();
    unset.Unset("LOCALAPPDATA");
    ExpectFatal(Run({command}, unset), "LOCALAPPDATA 不可用");
  }
}

TEST_F(Frontend, RefusedAPIURLIsFatalBeforeLookup) {
  // Each URL breaks one rule: a path, a query, plain http, user info, no scheme, or a fragment.
  for (const std::string url :
       {"https://api.example.com/v1", "https://api.example.com/?q=1", "http://api.example.com",
        "https://user@api.example.com", "api.example.com", "https://api.example.com#frag"}) {
    for (const std::string command : {"version", "logout", "Connect"}) {
      Environment env = World();
      env.Set("QUELMARIS_API_URL", url);
      ExpectFatal(Run({command}, env), "控制面地址必须是不包含路径和查询参数的 HTTPS 地址");
    }
  }
}

TEST_F(Frontend, StoreLocationIsCheckedBeforeTheAPIURL) {
  Environment env = World();
  // Both variables are bad, and only the LOCALAPPDATA message appears.
  env.Unset("LOCALAPPDATA").Set("QUELMARIS_API_URL", "https://api.example.com/v1");
  ExpectFatal(Run({"version"}, env), "LOCALAPPDATA 不可用");
}

TEST_F(Frontend, BlankOrPaddedAPIURLIsAccepted) {
  // Blank values, surrounding whitespace, a lone trailing slash, upper-case scheme and host, and
  // an explicit port are all accepted for both commands.
  for (const std::string url :
       {"", "   ", " \t\n ", "  https://api.example.com/  ", "HTTPS://API.EXAMPLE.COM:8443"}) {
    Environment env = World();
    env.Set("QUELMARIS_API_URL", url);
    ProgramResult version = Run({"version"}, env);
    EXPECT_EQ(version.out, "1.0.36\n") << '"' << url << '"';
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.exitStatus, 0);
    ProgramResult logout = Run({"logout"}, env);
    EXPECT_EQ(logout.out, "本地登录会话已删除。\n");
    EXPECT_EQ(logout.exitStatus, 0);
  }
}

}  // namespace
}  // namespace quelmaris
