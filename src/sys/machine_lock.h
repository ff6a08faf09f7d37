#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quelmaris::sys {

// One lock for the whole machine, held by one process at a time for as long as the owner lives,
// so that two runs that change the machine never interleave their steps. A process that dies
// holding it (killed, crashed) frees it with its death: nothing is left that a later run must
// clear. Programs this process starts never hold it.
//
// On Windows it is the named mutex "Global\<name>" (one for every session of the machine) with
// access for SYSTEM and Administrators only; `directory` is not used. On POSIX it is an
// exclusive flock on the private folder `directory` itself (made private as
// PrivateDirectory::Open makes it), so it leaves no file behind; `name` is not used.
class MachineLock {
 public:
  // Waits up to `wait` for the lock. Fails with Condition::DeadlineExceeded when another
  // process held it all that time, with the context's error when `ctx` ended first, and with
  // the system's error when the lock cannot be made at all.
  static Result<MachineLock> Acquire(const std::string& directory, std::string_view name,
                                     std::chrono::milliseconds wait, const Context& ctx);

  MachineLock(MachineLock&&) noexcept;
  MachineLock& operator=(MachineLock&&) noexcept;
  ~MachineLock();

  struct State;

 private:
  explicit MachineLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelmaris::sys
