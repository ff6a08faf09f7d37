/*
 * Tests Error: chained wrapping with Wrap, condition lookup through every cause with Is,
 * conversion from std::error_code with FromSystem, and Fail, which builds a failed Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace quelmaris {
namespace {

// Each Wrap puts its words and ": " before the cause's text, so two wraps give "outer: middle:
// root". An empty prefix still leaves ": x", and the innermost error's Cause is null.
TEST(ErrorTest, WrapBuildsTextAndKeepsTheCauseChain) {
  Error root("file does not exist", Condition::NotExist);
  Error middle = Error::Wrap("读取安全数据", root);
  Error outer = Error::Wrap("加载会话", middle);
  EXPECT_EQ(outer.Text(), "加载会话: 读取安全数据: file does not exist");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "读取安全数据: file does not exist");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Text(), "file does not exist");
  EXPECT_EQ(outer.Cause()->Cause()->Cause(), nullptr);
  EXPECT_EQ(Error::Wrap("", Error("x")).Text(), ": x");
}

// Is matches a condition set on any error in the chain, here two wraps deep. An error built
// without a condition matches none.
TEST(ErrorTest, IsLooksThroughEveryCause) {
  Error canceled =
      Error::Wrap("a", Error::Wrap("b", Error("context canceled", Condition::Canceled)));
  EXPECT_TRUE(canceled.Is(Condition::Canceled));
  EXPECT_FALSE(canceled.Is(Condition::DeadlineExceeded));
  EXPECT_FALSE(canceled.Is(Condition::NotExist));
  EXPECT_FALSE(Error("plain").Is(Condition::NotExist));
  Error help("flag: help requested", Condition::HelpRequested);
  EXPECT_TRUE(help.Is(Condition::HelpRequested));
}

// FromSystem keeps the code and uses the code's own message as text, after "what: " when one is
// given. It marks no_such_file_or_directory as NotExist but gives permission_denied no such
// condition.
TEST(ErrorTest, FromSystemTextCodeAndNotExist) {
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  Error withWhat = Error::FromSystem(missing, "open /x");
  EXPECT_EQ(withWhat.Text(), "open /x: " + missing.message());
  EXPECT_EQ(withWhat.Code(), missing);
  EXPECT_TRUE(withWhat.Is(Condition::NotExist));
  EXPECT_TRUE(Error::Wrap("加载", withWhat).Is(Condition::NotExist));

  Error bare = Error::FromSystem(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(bare.Text(), std::make_error_code(std::errc::permission_denied).message());
  EXPECT_FALSE(bare.Is(Condition::NotExist));
}

// Fail turns either plain text or an Error into the failure side of a Result, and conditions on
// wrapped causes survive.
TEST(ErrorTest, FailMakesAnUnexpected) {
  Result<int> failed = Fail("boom");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "boom");
  Result<int> wrapped = Fail(Error::Wrap("outer", Error("inner", Condition::DeadlineExceeded)));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_TRUE(wrapped.error().Is(Condition::DeadlineExceeded));
}

}  // namespace
}  // namespace quelmaris
