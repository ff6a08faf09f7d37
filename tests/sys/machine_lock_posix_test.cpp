// The machine lock as connect, disconnect and the others take it, held by other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "sys/machine_lock.h"
#include "sys/process.h"

namespace quelmaris::sys {
namespace {

using namespace std::chrono_literals;

class MachineLockPosix : public ::testing::Test {
 protected:
  ~MachineLockPosix() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string Runtime() const { return root_.Join("runtime"); }

  Result<MachineLock> Take(std::chrono::milliseconds wait,
                           const Context& ctx = Context::Background()) const {
    return MachineLock::Acquire(Runtime(), "test-lock", wait, ctx);
  }

  // A process of its own that takes the lock, says so through a pipe and then waits to be
  // killed.
  pid_t ChildHoldingTheLock() {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto lock = Take(5s);
      const char byte = lock ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    children_.push_back(pid);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, 'y') << "the child did not get the lock";
    return pid;
  }

  testsupport::TempDir root_;
  std::vector<pid_t> children_;
};

TEST_F(MachineLockPosix, ASecondTakerWaitsItsWholeTimeThenGivesUp) {
  ChildHoldingTheLock();
  const auto start = std::chrono::steady_clock::now();
  auto second = Take(300ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(Condition::DeadlineExceeded)) << second.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(MachineLockPosix, AKilledHolderFreesIt) {
  const pid_t holder = ChildHoldingTheLock();
  ASSERT_FALSE(Take(50ms));
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  children_.clear();
  EXPECT_TRUE(Take(2s));
}

TEST_F(MachineLockPosix, IsFreeAgainOnceTheOwnerGoesAway) {
  { ASSERT_TRUE(Take(0ms)); }
  auto again = Take(0ms);
  EXPECT_TRUE(again) << (again ? "" : again.error().Text());
  // Even within one process, a second taker waits for the first.
  EXPECT_FALSE(Take(0ms));
}

// The relay helper outlives connect: were the lock handed on to it, it would stay taken until
// the helper stops. StartDetached closes what it does not pass; a plain fork and exec, which
// closes nothing, must not carry the lock either.
TEST_F(MachineLockPosix, AProgramStartedWhileItIsHeldDoesNotKeepIt) {
  std::optional<ProcessHandle> detached;
  pid_t plain = -1;
  {
    auto lock = Take(0ms);
    ASSERT_TRUE(lock);
    auto helper = StartDetached("/bin/sleep", {"30"}, root_.Join("helper.log"));
    ASSERT_TRUE(helper) << helper.error().Text();
    auto opened = ProcessHandle::Open(*helper);
    ASSERT_TRUE(opened);
    detached = std::move(*opened);
    // The end of this pipe closes in the child when its exec is done.
    int execed[2];
    ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
    plain = ::fork();
    if (plain == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(plain);
    ::close(execed[1]);
    char byte = 0;
    EXPECT_EQ(::read(execed[0], &byte, 1), 0);
    ::close(execed[0]);
  }
  ASSERT_TRUE(detached->Alive());
  ASSERT_EQ(::waitpid(plain, nullptr, WNOHANG), 0) << "the plain child ended early";
  EXPECT_TRUE(Take(0ms));
  (void)detached->Terminate();
  detached->WaitForEnd(5s);
}

TEST_F(MachineLockPosix, AnEndedContextEndsTheWait) {
  ChildHoldingTheLock();
  const Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto taken = Take(10s, ctx);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(Condition::Canceled)) << taken.error().Text();
}

TEST_F(MachineLockPosix, LeavesTheFolderEmptyAndPrivate) {
  ASSERT_TRUE(Take(0ms));
  struct stat st {};
  ASSERT_EQ(::stat(Runtime().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::rmdir(Runtime().c_str()), 0) << "the folder is not empty";
}

TEST_F(MachineLockPosix, AFolderOthersCanChangeIsNotLocked) {
  ASSERT_EQ(::symlink(root_.Path().c_str(), Runtime().c_str()), 0);
  EXPECT_FALSE(Take(0ms));
}

}  // namespace
}  // namespace quelmaris::sys
