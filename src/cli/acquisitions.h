#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "cli/acquisition_record.h"
#include "cli/command_env.h"

namespace quelmaris::wireguard {
class Tools;
}

namespace quelmaris::cli {

// What one connect holds, as one stack: each thing is pushed, and written down where only
// elevated runs can write (acquisition_record.h), before the step that makes it acts, and each
// is cleared once it is undone. Undoing unwinds the stack in reverse, so a failure names its
// error, never the steps that undo it. The same stack, read back, is what the next command
// undoes after a run that was killed.
class AcquisitionStack {
 public:
  // `tools` must outlive the stack.
  AcquisitionStack(const CommandEnv& env, const wireguard::Tools& tools, std::string runtimeDir);

  // Takes up the record as it is on disk: what a killed run left, and revocations still owed.
  Status Load();
  // The session's token for revocations; without one they are kept for a later command.
  void SetAccessToken(std::string_view token);

  // Written down before the step acts; when this fails the step must not act.
  Status Push(Acquisition acquisition);
  // The top entry as the step turned out (the helper's process id, a route found there before).
  Status ReplaceTop(Acquisition acquisition);
  // Clears the top entry without undoing it: it is gone already, or never was this run's.
  void Forget();
  // Undoes the top entry and clears it.
  void UndoTop();
  // Undoes every entry, last first.
  void Unwind();
  bool Holds(AcquisitionKind kind) const;
  bool Empty() const noexcept { return record_.acquired.empty(); }

  // The configuration the run was issued, so that a record found after a kill can tell a run
  // that had already finished.
  Status NoteConfiguration(std::string_view configurationID);
  // The run took down the previous connection's tunnel or helper.
  Status NoteReplacedPrevious();
  bool ReplacedPrevious() const noexcept { return record_.replacedPrevious; }

  // The run finished: what it holds belongs to the connection record from now on, and a
  // revocation still owed for the device in use must never release its new allocation.
  void Release(std::string_view deviceInUse);
  // Keeps a revocation that failed for a later command.
  void Owe(const std::string& deviceID);
  // Releases the allocations still owed, except `keep`'s (a connection that runs on it); each
  // that succeeds is forgotten, each that fails stays, silently.
  void RetryRevocations(std::string_view keep = {});

  const AcquisitionRecord& Record() const noexcept { return record_; }

 private:
  void undo(const Acquisition& acquisition);
  Status save() const;

  const CommandEnv& env_;
  const wireguard::Tools& tools_;
  std::string runtimeDir_;
  SecretBytes token_;
  AcquisitionRecord record_;
};

// For the commands that change the connection (connect, connect-test, renew, disconnect): undoes
// what a connect that was killed left behind, before anything else, and says so in one "提示："
// line; then retries the revocations still owed when `token` is given. With
// `dropReplacedConnection`, a "connection" record whose tunnel that run had already taken down
// goes too, with its helper and route. A record that cannot be read is reported in one "提示："
// line and removed.
void recoverInterruptedConnect(const CommandEnv& env, const wireguard::Tools& tools,
                               std::string_view token, bool dropReplacedConnection);

// Keeps a revocation that failed for the next command that can reach the control plane.
void oweRevocation(const CommandEnv& env, const wireguard::Tools& tools, std::string_view deviceID);

// For heartbeat: the revocations still owed, retried when the record can be read (an elevated
// run) while no command that changes the connection runs; `keep` is the device of the
// connection that runs. Failures stay owed, silently.
void retryOwedRevocations(const CommandEnv& env, std::string_view token, std::string_view keep);

}  // namespace quelmaris::cli
