#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "sys/private_files.h"

namespace quelmaris::sys {

// What a run collects from the program.
enum class Capture {
  None,      // nothing: standard output and standard error go to the null device
  Output,    // standard output only; standard error goes to the null device
  Combined,  // standard output and standard error through one pipe, in the order written
};

struct RunOptions {
  Capture capture = Capture::None;
  // Bytes for the program's standard input; without it standard input is the null device.
  // Only viewed, never copied: the caller keeps (and wipes) a secret it passes here.
  std::optional<std::string_view> input;
  // Start without a visible console window. Windows only; ignored elsewhere.
  bool hideWindow = false;
  // The program's whole environment, "NAME=value" each; without it the program inherits this
  // process's. Every program the commands start gets SystemEnvironment() here.
  std::optional<std::vector<std::string>> environment;
  // When set, the program is killed as soon as the context ends, and the run fails with the
  // context's error (Condition::Canceled or Condition::DeadlineExceeded).
  const Context* context = nullptr;

  // Chainable setters, as in RunOptions().Collect(Capture::Output).Input(text).
  RunOptions& Collect(Capture mode) noexcept {
    capture = mode;
    return *this;
  }
  RunOptions& Input(std::string_view bytes) noexcept {
    input = bytes;
    return *this;
  }
  RunOptions& HideWindow() noexcept {
    hideWindow = true;
    return *this;
  }
  RunOptions& Environment(std::vector<std::string> entries) {
    environment = std::move(entries);
    return *this;
  }
  RunOptions& CancelWith(const Context& ctx) noexcept {
    context = &ctx;
    return *this;
  }
};

struct RunResult {
  // Everything collected, also when the run failed. Held in a wiping buffer because tools such
  // as "wg genkey" print secrets.
  SecretBytes output;
  // nullopt when the program started and exited with status 0. Otherwise "exit status N",
  // "signal: <name>", the context's error, or the platform's error for a program that could
  // not be started (on POSIX "fork/exec <path>: <reason>").
  Status error;

  bool ok() const noexcept { return !error.has_value(); }
};

// Runs `program` (a path; no search is made) with each of `args` passed as a separate argument,
// never through a shell, and waits until it ends. The program is kept out of reach of the
// user's interruptions (on Windows it runs without this process's console, on POSIX in a
// process group of its own), so that an interruption typed at the console reaches this process
// only: a command that undoes its work on an interruption still needs its tools, and a tool cut
// off halfway through a change would leave it half made. The environment is the options' or
// else inherited, as is the current directory. On Windows, output that is not valid UTF-8 is
// taken as text of the OEM code page, in which the system's console tools write to a pipe from
// a console of their own, and converted to UTF-8.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

using ProcessID = std::int64_t;

// Starts `program` with `args` detached from this process: its own session (no console, no
// Ctrl+C from ours), the environment of SystemEnvironment() (the program outlives its starter
// and runs elevated like it) with this process's own LOCALAPPDATA, so that it finds the store
// where its starter did, standard input from the null device, standard output and
// standard error appended to `logPath` (created with permission 0600 when missing). Does not
// wait; the exit status is never collected. Returns the process id.
Result<ProcessID> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                const std::string& logPath);
// The same with standard output and standard error going to a log file already open for
// appending (a PrivateDirectory's), which the caller may close once the program started.
Result<ProcessID> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                const PrivateFile& log);

// True while a process with this id exists and has not ended (an ended child that nobody
// reaped counts as gone).
bool ProcessAlive(ProcessID pid);

// The full path of the executable file that the process runs.
Result<std::string> ProcessExecutable(ProcessID pid);

// True when `processImage` (from ProcessExecutable) names the program file `program` (from
// ExecutablePath). On Windows letter case does not count, as in its file systems; on POSIX a
// program file replaced since the process started still names its old path.
bool IsSameExecutable(const std::string& processImage, const std::string& program);

// The arguments the process was started with, the program name first.
Result<std::vector<std::string>> ProcessCommandLine(ProcessID pid);

// Ends the process at once, without giving it a chance to clean up.
Status TerminateProcess(ProcessID pid);

// One running process, held by a single handle (a process descriptor on POSIX) through which
// every question about it is asked and through which it is ended. While it is held, its id
// cannot pass to another process unnoticed: the answers and the termination concern the
// process that was opened, never one that took over the id after it ended.
class ProcessHandle {
 public:
  // Fails when no process with that id runs, or when it is not this user's to end.
  static Result<ProcessHandle> Open(ProcessID pid);

  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;
  ~ProcessHandle();

  // True until the process ends (an ended child that nobody reaped counts as ended).
  bool Alive() const;
  // As ProcessExecutable and ProcessCommandLine; they fail once the process has ended.
  Result<std::string> Executable() const;
  Result<std::vector<std::string>> CommandLine() const;
  // Ends the process at once; fails when it has already ended.
  Status Terminate() const;
  // Waits up to `limit` for the process to end (the end of a termination is not immediate);
  // whether it has ended.
  bool WaitForEnd(std::chrono::milliseconds limit) const;

  struct State;

 private:
  explicit ProcessHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The full path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace quelmaris::sys
