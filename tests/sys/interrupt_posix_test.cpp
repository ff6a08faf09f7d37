#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "sys/interrupt.h"

namespace quelmaris::sys {
namespace {

using namespace std::chrono_literals;

// Each case runs in a process of its own: the handling stays for the life of the process.
class InterruptPosix : public ::testing::Test {
 protected:
  InterruptPosix() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptPosix, EachSignalCancelsTheContextAndLaterOnesEndNothing) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          const Context ctx = Context::Background().WithCancel();
          CancelOnInterrupt(ctx);
          ::kill(::getpid(), signal);
          if (ctx.Sleep(5s)) ::_exit(2);
          // The clean-up that follows is not cut short by more of the same.
          for (int again : {SIGINT, SIGTERM, SIGHUP, SIGINT}) ::kill(::getpid(), again);
          std::this_thread::sleep_for(200ms);
          ::_exit(3);
        },
        ::testing::ExitedWithCode(3), "")
        << strsignal(signal);
  }
}

TEST_F(InterruptPosix, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        const Context ctx = Context::Background().WithCancel();
        CancelOnInterrupt(ctx);
        ::kill(::getpid(), SIGHUP);
        ::_exit(ctx.Sleep(300ms) ? 3 : 2);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(InterruptPosix, WithoutItASignalEndsTheProcess) {
  EXPECT_EXIT(
      {
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(2s);
        ::_exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace quelmaris::sys
