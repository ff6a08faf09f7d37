#include "sys/interrupt_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace quelmaris::sys {
namespace {

TEST(CancelsCommand, TheUsersInterruptionsAndTheEndOfTheConsoleOrSystemCancel) {
  EXPECT_TRUE(CancelsCommand(CTRL_C_EVENT));
  EXPECT_TRUE(CancelsCommand(CTRL_BREAK_EVENT));
  EXPECT_TRUE(CancelsCommand(CTRL_CLOSE_EVENT));
  EXPECT_TRUE(CancelsCommand(CTRL_SHUTDOWN_EVENT));
}

// Every console process sees every session's logoff, another user's too.
TEST(CancelsCommand, ALogoffDoesNot) { EXPECT_FALSE(CancelsCommand(CTRL_LOGOFF_EVENT)); }

TEST(CancelsCommand, AnEventOfNoKnownKindDoesNot) {
  EXPECT_FALSE(CancelsCommand(3));  // unused between Ctrl+Break and close
  EXPECT_FALSE(CancelsCommand(7));
}

}  // namespace
}  // namespace quelmaris::sys
