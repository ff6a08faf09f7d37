#pragma once

#include <algorithm>
#include <chrono>

#include "base/context.h"

namespace quelmaris {

// How soon a wait asks the world again whether what it waits for has happened. Most events come
// within moments (a handshake lands tens of milliseconds after the tunnel starts), so the first
// pauses are short: 50 ms, then doubling. Later ones are capped at 100 ms for each program one
// poll starts (every program is a process on Windows, so a wait starts no more than about ten
// per second): an event is noticed within about 100 ms of happening, within 200 ms while a poll
// starts two programs. A poll that starts none (a file read) costs next to nothing and is
// repeated every 20 ms throughout.
class PollSchedule {
 public:
  static constexpr std::chrono::milliseconds kFirst{50};
  static constexpr std::chrono::milliseconds kPerProgram{100};
  static constexpr std::chrono::milliseconds kWithoutProgram{20};

  explicit constexpr PollSchedule(int programsPerPoll)
      : next_(programsPerPoll > 0 ? kFirst : kWithoutProgram),
        longest_(programsPerPoll > 0 ? kPerProgram * programsPerPoll : kWithoutProgram) {}

  // The pause after the poll just made.
  constexpr std::chrono::milliseconds Next() {
    const auto pause = std::min(next_, longest_);
    next_ = std::min(next_ * 2, longest_);
    return pause;
  }
  constexpr std::chrono::milliseconds Longest() const { return longest_; }

 private:
  std::chrono::milliseconds next_;
  std::chrono::milliseconds longest_;
};

// What a wait runs on: the steady clock, and a context whose end stops the wait. Tests give a
// clock of their own with the same three members.
struct ContextTimer {
  const Context& ctx;

  Context::Clock::time_point Now() const { return Context::Clock::now(); }
  bool Done() const { return ctx.Done(); }
  void Sleep(Context::Clock::duration duration) const { (void)ctx.Sleep(duration); }
};

// Asks `ready` at once and then after each pause of `schedule` until it answers true (true), or
// until `deadline` has come or the timer's context has ended (false; the caller tells the two
// apart by the context). A pause never reaches past the deadline, so a wait that fails ends at
// its limit, not up to a pause later.
template <typename Timer, typename Probe>
bool PollUntil(const Timer& timer, Context::Clock::time_point deadline, PollSchedule schedule,
               Probe&& ready) {
  for (;;) {
    if (timer.Done() || timer.Now() >= deadline) return false;
    if (ready()) return true;
    const auto left = deadline - timer.Now();
    if (left > Context::Clock::duration::zero()) {
      timer.Sleep(std::min<Context::Clock::duration>(schedule.Next(), left));
    }
  }
}

}  // namespace quelmaris
