/*
 * Tests WrapBefore, which puts the cause's text first and the given words right after it with no
 * separator added, while keeping the cause reachable through Cause and Is.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace quelmaris {
namespace {

TEST(ErrorWrapBefore, NamesTheCauseFirstAndKeepsItReachable) {
  const Error cause("context deadline exceeded", Condition::DeadlineExceeded);
  const Error wrapped = Error::WrapBefore(cause, "；服务器未提供 TCP/TLS 备用通道，已恢复原网络");
  EXPECT_EQ(wrapped.Text(),
            "context deadline exceeded；服务器未提供 TCP/TLS 备用通道，已恢复原网络");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "context deadline exceeded");
  EXPECT_TRUE(wrapped.Is(Condition::DeadlineExceeded));
  EXPECT_FALSE(Error::WrapBefore(Error("x"), "y").Is(Condition::NotExist));
}

}  // namespace
}  // namespace quelmaris
