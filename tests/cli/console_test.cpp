/*
 * Tests the console helpers: text from usage and printLine, the indented and escaped output of
 * writeJSON, how fatal exits, and parseFlagsOrExit. The death tests run each call in a child
 * process and match standard error with a pattern anchored at both ends, so fatal may print only
 * its single prefixed line.
 */
#include "cli/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace quelmaris::cli {
namespace {

using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Usage, WritesTheTwoLines) {
  CaptureStdout();
  usage();
  std::fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(),
            "Quelmaris Windows 客户端原型\n"
            "命令: doctor | account | tickets | ticket-create --category <类型> --subject <标题> "
            "--message-stdin | diagnostics | leak-check | protection-readiness | regions | "
            "self-test | login --email <邮箱> | server-test --region <地区> | connect-test "
            "--region <地区> | connect --region <地区> --allow-default-route | renew "
            "--allow-default-route | disconnect | status | logout | version\n");
}

TEST(WriteJSON, IndentsEscapesAndEndsWithALineFeed) {
  CaptureStdout();
  writeJSON(JsonValue::Object()
                .Add("z", "<a> & b")
                .Add("a", JsonValue::EmptyArray().Push(1).Push(true))
                .Add("n", nullptr));
  EXPECT_EQ(GetCapturedStdout(),
            "{\n"
            "  \"z\": \"\\u003ca\\u003e \\u0026 b\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    true\n"
            "  ],\n"
            "  \"n\": null\n"
            "}\n");
}

TEST(WriteJSON, MapsInAscendingKeyOrder) {
  CaptureStdout();
  writeJSON(JsonValue::FromMap({{"b", 2}, {"B", 1}, {"a", 3}}));
  // FromMap keys are sorted by byte value, so "B" comes before "a" and "b".
  EXPECT_EQ(GetCapturedStdout(), "{\n  \"B\": 1,\n  \"a\": 3,\n  \"b\": 2\n}\n");
}

TEST(PrintLine, AddsOneLineFeed) {
  CaptureStdout();
  printLine("本地登录会话已删除。");
  printLine("");
  std::fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "本地登录会话已删除。\n\n");
}

TEST(FatalDeathTest, OneLineOnStandardErrorAndStatusOne) {
  EXPECT_EXIT(fatal(Error("尚未登录，请先运行 login")), ExitedWithCode(1),
              "^错误： 尚未登录，请先运行 login\n$");
  EXPECT_EXIT(fatal(Error::Wrap("解析安全数据", Error("bad"))), ExitedWithCode(1),
              "^错误： 解析安全数据: bad\n$");
}

// The anchored pattern leaves no room for the handler's line, so fatal must end the process
// without running atexit handlers.
TEST(FatalDeathTest, RunsNoExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        fatal(Error("x"));
      },
      ExitedWithCode(1), "^错误： x\n$");
}

// Exit status 3 would mean the redirect failed. The unterminated write must reach the file, so
// fatal flushes standard output before it exits.
TEST(FatalDeathTest, FlushesWhatWasWrittenToStandardOutput) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("stdout");
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(3);
        std::fputs("partial result", stdout);
        printLine(" line");
        fatal(Error("late failure"));
      },
      ExitedWithCode(1), "^错误： late failure\n$");
  EXPECT_EQ(readAll(path), "partial result line\n");
}

// NaN has no JSON form, so writeJSON ends through fatal with a one-line error.
TEST(WriteJSONDeathTest, EncodingFailureIsFatal) {
  EXPECT_EXIT(writeJSON(JsonValue::Object().Add("x", std::nan(""))), ExitedWithCode(1),
              "^错误： [^\n]+\n$");
}

class ParseFlags : public ::testing::Test {
 protected:
  ParseFlags() : flags_("status") { flags_.Bool("json", &json_, false, "print JSON"); }
  FlagSet flags_;
  bool json_ = false;
};

// Parsing stops at the first word that is not a flag, so the later --json=false comes back as a
// word and leaves json_ true.
TEST_F(ParseFlags, ReturnsTheWordsAfterTheFlags) {
  auto rest = parseFlagsOrExit(flags_, {"--json", "extra", "--json=false"});
  EXPECT_TRUE(json_);
  EXPECT_EQ(rest, (std::vector<std::string>{"extra", "--json=false"}));
}

using ParseFlagsDeathTest = ParseFlags;

// An undefined flag gives status 2 and the listing, which is headed by the name given to FlagSet.
TEST_F(ParseFlagsDeathTest, UnknownFlagEndsWithStatusTwoAndTheListing) {
  EXPECT_EXIT(parseFlagsOrExit(flags_, {"--bogus"}), ExitedWithCode(2),
              "flag provided but not defined: -bogus\nUsage of status:\n");
}

TEST_F(ParseFlagsDeathTest, HelpEndsWithStatusZero) {
  for (const char* help : {"-h", "-help", "--help"}) {
    EXPECT_EXIT(parseFlagsOrExit(flags_, {help}), ExitedWithCode(0), "Usage of status:\n") << help;
  }
}

}  // namespace
}  // namespace quelmaris::cli
