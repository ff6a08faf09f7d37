/*
 * Checks two system wrappers against the C library. GetEnv must tell a variable that is set to an
 * empty string apart from one that is not set at all. HostName must give the same name that
 * gethostname reports.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "sys/env.h"
#include "sys/host.h"

namespace quelmaris::sys {
namespace {

TEST(GetEnv, TellsUnsetFromEmpty) {
  ::setenv("QUELMARIS_TEST_SET", "value with spaces ", 1);
  ::setenv("QUELMARIS_TEST_EMPTY", "", 1);
  ::unsetenv("QUELMARIS_TEST_UNSET");
  EXPECT_EQ(GetEnv("QUELMARIS_TEST_SET"), "value with spaces ");
  EXPECT_EQ(GetEnv("QUELMARIS_TEST_EMPTY"), "");
  EXPECT_EQ(GetEnv("QUELMARIS_TEST_UNSET"), std::nullopt);
}

TEST(HostName, MatchesTheSystem) {
  char expected[HOST_NAME_MAX + 1] = {};
  // One byte is held back and the array starts zeroed, so the expected name stays terminated even
  // if gethostname cuts it short.
  ASSERT_EQ(::gethostname(expected, sizeof(expected) - 1), 0);
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, expected);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace quelmaris::sys
