#include "cli/acquisitions.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli/allocation.h"
#include "cli/command_lock.h"
#include "cli/connection_records.h"
#include "cli/relay_helper.h"
#include "cli/runtime_directory.h"
#include "securestore/store.h"
#include "sys/console_io.h"
#include "sys/files.h"
#include "sys/private_files.h"
#include "tcprelay/bypass_route.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {
namespace {

// Releases each allocation owed but `keep`'s; whether the list changed.
bool retryRevocations(const controlplane::Client& client, std::string_view token,
                      std::vector<std::string>& unrevoked, std::string_view keep) {
  if (token.empty() || unrevoked.empty()) return false;
  std::vector<std::string> owed;
  for (const std::string& device : unrevoked) {
    if (device != keep && !revokeAllocation(client, token, device)) continue;
    owed.push_back(device);
  }
  if (owed == unrevoked) return false;
  unrevoked = std::move(owed);
  return true;
}

void hint(const std::string& line) {
  std::fflush(stdout);
  (void)sys::WriteStandard(sys::StandardStream::Error, line + "\n");
}

}  // namespace

AcquisitionStack::AcquisitionStack(const CommandEnv& env, const wireguard::Tools& tools,
                                   std::string runtimeDir)
    : env_(env), tools_(tools), runtimeDir_(std::move(runtimeDir)) {}

Status AcquisitionStack::Load() {
  auto loaded = loadAcquisitions(runtimeDir_);
  if (!loaded) return std::move(loaded.error());
  record_ = std::move(*loaded);
  return std::nullopt;
}

void AcquisitionStack::SetAccessToken(std::string_view token) { token_ = SecretBytes(token); }

Status AcquisitionStack::save() const { return saveAcquisitions(runtimeDir_, record_); }

Status AcquisitionStack::Push(Acquisition acquisition) {
  record_.acquired.push_back(std::move(acquisition));
  if (auto err = save()) {
    // Not written down, so not to be made: the caller fails before the step acts.
    record_.acquired.pop_back();
    return Error::Wrap("记录连接步骤失败", std::move(*err));
  }
  return std::nullopt;
}

Status AcquisitionStack::ReplaceTop(Acquisition acquisition) {
  if (record_.acquired.empty()) return std::nullopt;
  record_.acquired.back() = std::move(acquisition);
  if (auto err = save()) return Error::Wrap("记录连接步骤失败", std::move(*err));
  return std::nullopt;
}

void AcquisitionStack::Forget() {
  if (record_.acquired.empty()) return;
  record_.acquired.pop_back();
  // An entry that stays on disk is undone once more by the next command, which is harmless.
  (void)save();
}

void AcquisitionStack::UndoTop() {
  if (record_.acquired.empty()) return;
  const Acquisition top = record_.acquired.back();
  undo(top);
  Forget();
}

void AcquisitionStack::Unwind() {
  while (!record_.acquired.empty()) UndoTop();
}

bool AcquisitionStack::Holds(AcquisitionKind kind) const {
  return std::ranges::any_of(record_.acquired,
                             [kind](const Acquisition& a) { return a.kind == kind; });
}

Status AcquisitionStack::NoteConfiguration(std::string_view configurationID) {
  record_.configurationID = std::string(configurationID);
  if (auto err = save()) return Error::Wrap("记录连接步骤失败", std::move(*err));
  return std::nullopt;
}

Status AcquisitionStack::NoteReplacedPrevious() {
  record_.replacedPrevious = true;
  if (auto err = save()) return Error::Wrap("记录连接步骤失败", std::move(*err));
  return std::nullopt;
}

void AcquisitionStack::Release(std::string_view deviceInUse) {
  record_.acquired.clear();
  record_.configurationID.clear();
  record_.replacedPrevious = false;
  if (!deviceInUse.empty()) std::erase(record_.unrevoked, deviceInUse);
  (void)save();
}

void AcquisitionStack::Owe(const std::string& deviceID) {
  if (deviceID.empty() ||
      std::ranges::find(record_.unrevoked, deviceID) != record_.unrevoked.end()) {
    return;
  }
  record_.unrevoked.push_back(deviceID);
  (void)save();
}

void AcquisitionStack::RetryRevocations(std::string_view keep) {
  if (retryRevocations(env_.client, token_.view(), record_.unrevoked, keep)) (void)save();
}

void AcquisitionStack::undo(const Acquisition& acquisition) {
  switch (acquisition.kind) {
    case AcquisitionKind::Tunnel:
      (void)tools_.Uninstall();
      // A configuration file that the install left when it was cut off: it holds the key.
      (void)wireguard::RemoveStaleConfig(runtimeDir_);
      return;
    case AcquisitionKind::RelayHelper: {
      TCPRelayProcess process;
      process.PID = acquisition.pid;
      process.StopFile = acquisition.stopFile;
      process.ReadyFile = acquisition.readyFile;
      (void)stopTCPRelayProcess(env_.store, process);
      return;
    }
    case AcquisitionKind::BypassRoute:
      // Removed only when it goes where a bypass route of ours goes now.
      if (!acquisition.address.empty()) (void)tcprelay::RemoveBypassRoute(acquisition.address);
      return;
    case AcquisitionKind::Allocation:
      if (token_.view().empty() ||
          revokeAllocation(env_.client, token_.view(), acquisition.deviceID)) {
        Owe(acquisition.deviceID);
      }
      return;
  }
}

void recoverInterruptedConnect(const CommandEnv& env, const wireguard::Tools& tools,
                               std::string_view token, bool dropReplacedConnection) {
  const std::string runtimeDir = runtimeDirectory(env.store);
  // Nothing recorded: nothing to do, and no folder is made for it.
  if (!sys::FileExists(sys::JoinPath(runtimeDir, kAcquisitionRecordFile))) return;

  AcquisitionStack stack(env, tools, runtimeDir);
  if (auto err = stack.Load()) {
    hint("提示：上次中断的连接留下的记录无法读取，已删除： " + err->Text());
    if (auto dir = sys::PrivateDirectory::Open(runtimeDir)) {
      dir->WipeLeftover(kAcquisitionRecordFile);
    }
    return;
  }
  stack.SetAccessToken(token);

  ConnectionState connection;
  bool haveConnection = env.store.TryLoad(kConnectionRecord, connection);
  const std::string& issued = stack.Record().configurationID;
  // Killed after its record was saved: the run had finished, and what it holds is the
  // connection's now.
  const bool finished = haveConnection && !issued.empty() && connection.ConfigurationID == issued;
  if (finished) {
    stack.Release(connection.DeviceID);
  } else if (!stack.Empty() || stack.ReplacedPrevious()) {
    stack.Unwind();
    if (dropReplacedConnection && stack.ReplacedPrevious() && haveConnection) {
      // Its tunnel is gone: the record would name a connection that no longer exists.
      (void)stopTCPRelay(env.store, connection);
      if (!connection.ControlPlaneBypassIP.empty()) {
        (void)tcprelay::RemoveBypassRoute(connection.ControlPlaneBypassIP);
      }
      (void)env.store.Delete(kConnectionRecord);
      haveConnection = false;
    }
    stack.Release({});
    hint("提示：已清理上次中断的连接留下的隧道、路由、备用通道进程或服务器分配。");
  }
  // A connection that runs keeps its allocation; disconnect revokes it itself.
  stack.RetryRevocations(haveConnection && dropReplacedConnection ? connection.DeviceID
                                                                  : std::string());
}

void oweRevocation(const CommandEnv& env, const wireguard::Tools& tools,
                   std::string_view deviceID) {
  AcquisitionStack stack(env, tools, runtimeDirectory(env.store));
  // A record that cannot be read was reported and removed by the recovery before.
  (void)stack.Load();
  stack.Owe(std::string(deviceID));
}

void retryOwedRevocations(const CommandEnv& env, std::string_view token, std::string_view keep) {
  const std::string runtimeDir = runtimeDirectory(env.store);
  // Read only where an elevated run left one; this never makes the folder.
  if (!sys::FileExists(sys::JoinPath(runtimeDir, kAcquisitionRecordFile))) return;
  // A connect that runs now writes the same record: the retry waits for a later heartbeat
  // rather than overwrite what that run has written down.
  const auto lock = machineLockIfFree(env.store);
  if (!lock) return;
  auto record = loadAcquisitions(runtimeDir);
  if (!record) return;
  if (retryRevocations(env.client, token, record->unrevoked, keep)) {
    (void)saveAcquisitions(runtimeDir, *record);
  }
}

}  // namespace quelmaris::cli
