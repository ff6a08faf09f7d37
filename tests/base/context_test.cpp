/*
 * Tests the cancellation context: a root that never ends, children made with WithCancel or
 * WithTimeout, and how an end spreads down the tree. The tests check Done, Err, Deadline,
 * Remaining, Wait and Sleep. They cover which reason wins when a cancel and a deadline both
 * happen, deadlines taken as the earlier of parent and child, cancels from another thread, and
 * durations at the limits of the clock type.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quelmaris {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// The root has no deadline, so Remaining reports the largest duration and Sleep returns true after
// its full 1ms.
TEST(ContextTest, BackgroundNeverEndsOnItsOwn) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Remaining(), Clock::duration::max());
  EXPECT_TRUE(ctx.Sleep(1ms));
}

// Once canceled, Remaining is zero and Sleep returns false instead of reporting a completed sleep.
TEST(ContextTest, CancelGivesCanceledText) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(ctx.Done());
  auto err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context canceled");
  EXPECT_TRUE(err->Is(Condition::Canceled));
  EXPECT_FALSE(err->Is(Condition::DeadlineExceeded));
  EXPECT_EQ(ctx.Remaining(), Clock::duration::zero());
  EXPECT_FALSE(ctx.Sleep(1s));
}

// Wait blocks until the 20ms timeout has passed, so Err is read only once the deadline has surely
// been reached.
TEST(ContextTest, DeadlineGivesDeadlineExceededText) {
  Context ctx = Context::Background().WithTimeout(20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  auto err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context deadline exceeded");
  EXPECT_TRUE(err->Is(Condition::DeadlineExceeded));
  EXPECT_FALSE(err->Is(Condition::Canceled));
  // A cancel after the deadline does not change which came first.
  ctx.Cancel();
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), Clock::duration::zero());
}

// The cancel comes first, so the deadline passing later does not replace its reason; the check
// runs after twice the timeout.
TEST(ContextTest, CancelBeforeTheDeadlineStaysCanceled) {
  Context ctx = Context::Background().WithTimeout(20ms);
  ctx.Cancel();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
}

// A child's deadline is the earlier of its own and its parent's. 50ms beats 10s, a 1h request is
// cut back to the parent's 10s, and WithCancel inherits the parent's deadline unchanged.
TEST(ContextTest, DerivedDeadlineIsTheShorterOne) {
  Context parent = Context::Background().WithTimeout(10s);
  Context shorter = parent.WithTimeout(50ms);
  Context longer = parent.WithTimeout(1h);
  ASSERT_TRUE(shorter.Deadline() && longer.Deadline() && parent.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
  EXPECT_EQ(*parent.WithCancel().Deadline(), *parent.Deadline());
  EXPECT_LE(shorter.Remaining(), 50ms);
  EXPECT_GT(parent.Remaining(), 5s);
}

// A cancel flows from a context to all its descendants. Canceling the sibling leaves its parent
// and the parent's other children running.
TEST(ContextTest, ParentCancelReachesDescendantsButNotTheOtherWay) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  Context sibling = parent.WithCancel();
  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  // A child of a context that already ended starts ended.
  EXPECT_TRUE(parent.WithTimeout(1h).Done());
  EXPECT_TRUE(parent.WithCancel().Done());
}

// The child has no deadline of its own, yet it ends with the parent's deadline reason.
TEST(ContextTest, ParentDeadlineEndsTheChild) {
  Context parent = Context::Background().WithTimeout(20ms);
  Context child = parent.WithCancel();
  child.Wait();
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, SleepRunsTheWholeDurationWhenNothingHappens) {
  Context ctx = Context::Background().WithTimeout(10s);
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.Sleep(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

// The canceler holds a copy of ctx, and the copy's Cancel still ends this Sleep, so copies share
// one state. An elapsed time under 30s shows Sleep woke early rather than running its 60s.
TEST(ContextTest, SleepReturnsEarlyWhenCanceledFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  const auto start = Clock::now();
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.Sleep(60s));
  const auto elapsed = Clock::now() - start;
  canceler.join();
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 30s);
}

// Sleep stops at the 50ms deadline and returns false. The 30s bound only proves it did not run the
// full 60s.
TEST(ContextTest, SleepEndsAtTheDeadline) {
  Context ctx = Context::Background().WithTimeout(50ms);
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.Sleep(60s));
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

// The leaf is two levels below the root, so Wait must notice a cancel made on an ancestor.
TEST(ContextTest, WaitReturnsWhenAnAncestorIsCanceledFromAnotherThread) {
  Context root = Context::Background().WithCancel();
  Context leaf = root.WithCancel().WithCancel();
  std::thread canceler([root] {
    std::this_thread::sleep_for(20ms);
    root.Cancel();
  });
  leaf.Wait();
  canceler.join();
  EXPECT_EQ(leaf.Err()->Text(), "context canceled");
}

// Adding duration::max to now must not overflow: the deadline exists, it lies more than a year
// away, and a Sleep of the maximum still ends at the cancel.
TEST(ContextTest, HugeDurationsMeanForEver) {
  Context ctx = Context::Background().WithTimeout(Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GT(ctx.Remaining(), std::chrono::hours(24 * 365));
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.Sleep(Clock::duration::max()));
  canceler.join();
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
  // A negative timeout has already passed.
  EXPECT_EQ(Context::Background().WithTimeout(-1s).Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(Context::Background().WithTimeout(Clock::duration::min()).Err()->Text(),
            "context deadline exceeded");
}

}  // namespace
}  // namespace quelmaris
