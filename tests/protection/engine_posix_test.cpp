/*
 * On POSIX builds, openAndCloseEngine() without an API must report an error with this fixed text.
 */
#include <gtest/gtest.h>

#include "protection/engine.h"

namespace quelmaris::protection {
namespace {

TEST(PosixEngineTest, StandInReportsTheEngineAsUnavailable) {
  Status err = openAndCloseEngine();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "Windows Filtering Platform 仅在 Windows 上可用");
}

}  // namespace
}  // namespace quelmaris::protection
