#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmaris::testsupport {

// An environment for a child process, built from this process's own or from nothing.
class Environment {
 public:
  static Environment Current();
  static Environment Empty() { return Environment(); }

  Environment& Set(const std::string& name, const std::string& value);
  Environment& Unset(const std::string& name);
  std::optional<std::string> Get(const std::string& name) const;
  // NAME=VALUE entries.
  std::vector<std::string> Entries() const;

 private:
  std::map<std::string, std::string> variables_;
};

struct ProgramResult {
  std::string out;  // standard output
  std::string err;  // standard error
  // Exit status when the program exited; -1 when it was ended by a signal.
  int exitStatus = -1;
  int signal = 0;         // the ending signal, 0 when it exited
  bool timedOut = false;  // killed by Finish because it outlived the time limit
};

// A started program with its standard streams on pipes. Output is collected while waiting.
class RunningProgram {
 public:
  // `argv0` is the program name the program sees (`path` when not given).
  RunningProgram(const std::string& path, const std::vector<std::string>& args,
                 const Environment& env, const std::optional<std::string>& argv0 = std::nullopt);
  ~RunningProgram();  // kills a program still running
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Queues bytes for standard input; they are written while the program runs.
  void WriteStdin(std::string_view bytes);
  // Closes standard input once the queued bytes are written.
  void CloseStdin();
  // Collects output for up to `duration`; true when the program has exited by then.
  bool WaitFor(std::chrono::milliseconds duration);
  // Waits up to `limit` for the program to exit (then kills it) and returns what it left.
  ProgramResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Sends `signal` to the program's process group, as a terminal does for Ctrl+C: each program
  // is started in a process group of its own, led by itself.
  void SignalGroup(int signal);

  // Output collected so far.
  const std::string& Out() const noexcept { return result_.out; }
  const std::string& Err() const noexcept { return result_.err; }

 private:
  void pump(std::chrono::steady_clock::time_point deadline);
  void closeStdinNow();

  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string pendingStdin_;
  bool closeStdinWhenWritten_ = false;
  ProgramResult result_;
};

// Runs the program with `args` (the program name is added in front), the environment `env`
// and `stdinText` on standard input (then closed), and waits for it to end.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const Environment& env, std::string_view stdinText = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quelmaris::testsupport
