#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace quelmaris::sys {

// The input mode of the console on standard input, as read before a change, so that exactly
// this mode can be put back later.
class ConsoleMode {
 public:
  struct State;
  explicit ConsoleMode(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const State& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<const State> state_;
};

// Whether standard input is an interactive console (a terminal on POSIX).
bool StdinIsConsole();

// The current input mode of the console on standard input; fails with the system's error when
// standard input is not a console.
Result<ConsoleMode> GetStdinConsoleMode();

// Sets `saved` minus echo on the console on standard input; every other bit stays as it was.
// Until RestoreStdinConsoleMode, a signal that ends the process (interrupt, termination, quit,
// hang-up) first puts `saved` back and then takes its default action; a signal the process
// ignores stays ignored. Fails with the system's error.
Status DisableStdinEcho(const ConsoleMode& saved);

// Puts back exactly `saved` and the signal dispositions that DisableStdinEcho replaced.
Status RestoreStdinConsoleMode(const ConsoleMode& saved);

// One read from standard input into `buffer`: the number of bytes read, 0 at end of input.
// Never reads more than buffer.size() bytes, so whatever follows stays unread. Interrupted
// reads are retried; other failures carry the system's error.
Result<std::size_t> ReadStdin(std::span<std::uint8_t> buffer);

}  // namespace quelmaris::sys
