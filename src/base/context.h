#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace quelmaris {

// A cancellation token with an optional deadline, shared by copies. A derived context ends
// when its parent ends, or earlier at its own deadline or Cancel(). Safe to use from several
// threads: the relay cancels from one task what others wait on.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends on its own.
  static Context Background();

  // A child that ends no later than `timeout` from now.
  Context WithTimeout(Clock::duration timeout) const;
  // A child that can be canceled on its own.
  Context WithCancel() const;

  void Cancel() const;
  bool Done() const;
  // nullopt while running; otherwise "context canceled" (Condition::Canceled) or
  // "context deadline exceeded" (Condition::DeadlineExceeded), whichever happened first.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (Clock::duration::max() without one; zero once done).
  Clock::duration Remaining() const;

  // Blocks for `duration` or until the context ends. True when the whole duration passed
  // and the context is still running.
  bool Sleep(Clock::duration duration) const;
  // Blocks until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context child(std::optional<Clock::time_point> own) const;
  std::shared_ptr<State> state_;
};

}  // namespace quelmaris
