/*
 * Checks that a real errno from a failed open, paired with std::system_category, is recognised as
 * NotExist, and that its text puts the prefix before the system message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"

namespace quelmaris {
namespace {

TEST(ErrorTest, FromSystemRecognisesAMissingFileReportedByTheSystem) {
  ASSERT_EQ(::open("/nonexistent-dir-for-test/file", O_RDONLY), -1);
  Error error = Error::FromSystem(std::error_code(errno, std::system_category()), "open");
  EXPECT_TRUE(error.Is(Condition::NotExist));
  EXPECT_EQ(error.Text(), "open: No such file or directory");
}

}  // namespace
}  // namespace quelmaris
