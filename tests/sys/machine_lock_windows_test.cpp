// The machine lock as a named mutex: a mutex belongs to the thread that took it, so a holder on
// another thread stands for another process, and a thread that ends holding it abandons it as a
// killed process does.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "sys/machine_lock.h"

namespace quelmaris::sys {
namespace {

using namespace std::chrono_literals;

// A name of its own per test run, so that parallel runs in one Wine server never meet.
std::string LockName(const char* test) {
  return "QuelmarisVPN-test-" + std::to_string(::GetCurrentProcessId()) + "-" + test;
}

TEST(MachineLockWindows, ASecondTakerWaitsItsWholeTimeThenGivesUp) {
  const std::string name = LockName("wait");
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    auto lock = MachineLock::Acquire("", name, 0ms, Context::Background());
    EXPECT_TRUE(lock.has_value());
    ::SetEvent(taken);
    ::WaitForSingleObject(release, INFINITE);
  });
  ASSERT_EQ(::WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
  const auto start = std::chrono::steady_clock::now();
  auto second = MachineLock::Acquire("", name, 300ms, Context::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(Condition::DeadlineExceeded)) << second.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ::SetEvent(release);
  holder.join();
  // Released with its owner: free again.
  EXPECT_TRUE(MachineLock::Acquire("", name, 0ms, Context::Background()).has_value());
  ::CloseHandle(release);
  ::CloseHandle(taken);
}

TEST(MachineLockWindows, AnAbandonedLockCountsAsTaken) {
  const std::string name = LockName("abandoned");
  std::optional<MachineLock> kept;
  // The owning thread ends while the lock object lives on: the mutex is abandoned, as when a
  // holding process is killed.
  std::thread holder([&] {
    auto lock = MachineLock::Acquire("", name, 0ms, Context::Background());
    ASSERT_TRUE(lock.has_value());
    kept.emplace(std::move(*lock));
  });
  holder.join();
  auto next = MachineLock::Acquire("", name, 2s, Context::Background());
  EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().Text());
}

TEST(MachineLockWindows, AnEndedContextEndsTheWait) {
  const std::string name = LockName("canceled");
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    auto lock = MachineLock::Acquire("", name, 0ms, Context::Background());
    ::SetEvent(taken);
    ::WaitForSingleObject(release, INFINITE);
  });
  ASSERT_EQ(::WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
  const Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto second = MachineLock::Acquire("", name, 10s, ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(Condition::Canceled)) << second.error().Text();
  ::SetEvent(release);
  holder.join();
  ::CloseHandle(release);
  ::CloseHandle(taken);
}

}  // namespace
}  // namespace quelmaris::sys
