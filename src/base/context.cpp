/*
 * Provides cancellation contexts that share one mutex-guarded State per context. Each child holds
 * its parent by shared_ptr and is listed in the parent by weak_ptr, so a cancel travels down to
 * every live descendant while ancestors stay alive upward. A child's deadline is the parent's
 * deadline, tightened by its own when that comes sooner. Err tells cancel from expiry by comparing
 * the two times, and Sleep and Wait block on a condition variable that a cancel wakes.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quelmaris {

struct Context::State {
  std::mutex mutex;
  std::condition_variable changed;
  // An absolute time, inherited from the parent and never later than the parent's.
  std::optional<Clock::time_point> deadline;
  // Set once, by the first cancel, and never changed afterwards.
  std::optional<Clock::time_point> canceledAt;
  // Held weakly so a parent does not keep its children alive. Expired entries are pruned whenever
  // a new child is added.
  std::vector<std::weak_ptr<State>> children;
  // Keeps the chain of ancestors alive, so a cancel of an ancestor still reaches this context
  // when the contexts in between are no longer held by anyone.
  std::shared_ptr<State> parent;
};

namespace {

// The first cancel wins and later calls return at once. Children are taken out under this
// context's lock but canceled after it is released, so no two contexts' locks are held together.
// Every descendant receives the same cancel time.
void cancelState(const std::shared_ptr<Context::State>& state, Context::Clock::time_point at) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->canceledAt) return;
    state->canceledAt = at;
    children.swap(state->children);
  }
  // Wakes any Sleep or Wait on this context.
  state->changed.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child, at);
  }
}

// now + duration, held at the clock's limits: "wait for ever" is written as duration::max().
Context::Clock::time_point later(Context::Clock::duration duration) {
  const auto now = Context::Clock::now();
  using Duration = Context::Clock::duration;
  // Saturates instead of overflowing. A duration of duration::max() gives time_point::max().
  if (duration > Duration::zero() && duration > Context::Clock::time_point::max() - now) {
    return Context::Clock::time_point::max();
  }
  // The same guard for negative durations, saturating at time_point::min().
  if (duration < Duration::zero() && now.time_since_epoch() < Duration::min() - duration) {
    return Context::Clock::time_point::min();
  }
  return now + duration;
}

}  // namespace

// Has no deadline and no parent, and ends only when Cancel is called on it.
Context Context::Background() { return Context(std::make_shared<State>()); }

// A child that ends with this context, or at `own` when that comes first; a child of a
// canceled context starts canceled.
Context Context::child(std::optional<Clock::time_point> own) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::optional<Clock::time_point> canceled;
  {
    std::lock_guard lock(state_->mutex);
    child->deadline = state_->deadline;
    // The own deadline is used only when it is sooner. With a parent deadline at 10 s, an own
    // deadline of 5 s gives 5 s, while 20 s keeps 10 s.
    if (own && (!child->deadline || *own < *child->deadline)) child->deadline = own;
    canceled = state_->canceledAt;
    if (!canceled) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  // Set without the child's lock because no other thread can see the child yet.
  if (canceled) child->canceledAt = canceled;
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const { return child(later(timeout)); }

Context Context::WithCancel() const { return child(std::nullopt); }

void Context::Cancel() const { cancelState(state_, Clock::now()); }

bool Context::Done() const { return Err().has_value(); }

// When the context is both canceled and past its deadline, the earlier event is reported. With a
// deadline at 10, a cancel at 12 and a check at 15, the result is deadline exceeded.
Status Context::Err() const {
  std::lock_guard lock(state_->mutex);
  const auto now = Clock::now();
  const bool expired = state_->deadline && *state_->deadline <= now;
  if (state_->canceledAt && (!expired || *state_->canceledAt < *state_->deadline)) {
    return Error("context canceled", Condition::Canceled);
  }
  if (expired) return Error("context deadline exceeded", Condition::DeadlineExceeded);
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mutex);
  return state_->deadline;
}

// Returns zero once the context is done, and duration::max() when it has no deadline.
Context::Clock::duration Context::Remaining() const {
  if (Done()) return Clock::duration::zero();
  auto deadline = Deadline();
  if (!deadline) return Clock::duration::max();
  return std::max(Clock::duration::zero(), *deadline - Clock::now());
}

// Returns true only when the full duration has passed and the context is not done. A cancel or an
// earlier deadline ends the wait early and makes it return false.
bool Context::Sleep(Clock::duration duration) const {
  const auto until = later(duration);
  std::unique_lock lock(state_->mutex);
  auto wakeAt = state_->deadline ? std::min(until, *state_->deadline) : until;
  state_->changed.wait_until(lock, wakeAt, [&] { return state_->canceledAt.has_value(); });
  lock.unlock();
  return !Done() && Clock::now() >= until;
}

// Returns at a cancel or at the deadline. Without a deadline, only a Cancel of this context or of
// an ancestor ends the wait.
void Context::Wait() const {
  std::unique_lock lock(state_->mutex);
  if (state_->deadline) {
    state_->changed.wait_until(lock, *state_->deadline,
                               [&] { return state_->canceledAt.has_value(); });
  } else {
    state_->changed.wait(lock, [&] { return state_->canceledAt.has_value(); });
  }
}

}  // namespace quelmaris
