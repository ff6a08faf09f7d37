/*
 * Checks that ids naming no single process (zero, negative values and 1 << 40, which is
 * 1099511627776) are never alive, give a termination error and have no command line or executable.
 */
#include "sys/process.h"

#include <gtest/gtest.h>

namespace quelmaris::sys {
namespace {

TEST(Processes, IdsThatNameNoSingleProcessAreRefused) {
  for (ProcessID pid : {ProcessID{0}, ProcessID{-1}, ProcessID{-12345}, ProcessID{1} << 40}) {
    EXPECT_FALSE(ProcessAlive(pid)) << pid;
    EXPECT_TRUE(TerminateProcess(pid).has_value()) << pid;
    EXPECT_FALSE(ProcessCommandLine(pid).has_value()) << pid;
    EXPECT_FALSE(ProcessExecutable(pid).has_value()) << pid;
  }
}

}  // namespace
}  // namespace quelmaris::sys
