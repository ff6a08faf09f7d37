#include "cli/relay_helper.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "base/poll_schedule.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "cli/relay_helper_args.h"
#include "cli/runtime_directory.h"
#include "securestore/store.h"
#include "sys/admin.h"
#include "sys/console_io.h"
#include "sys/files.h"
#include "sys/private_files.h"
#include "sys/process.h"
#include "tcprelay/ready_file.h"
#include "tcprelay/relay_socket.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyWait = 15s;
constexpr auto kStopGrace = 900ms;
constexpr auto kEndWait = 2s;
// A ready file holds two short members; anything longer was not written by a helper.
constexpr std::size_t kMaxReadyFileBytes = 4096;
constexpr std::string_view kFilePrefix = "tcp-relay-";
constexpr std::string_view kLogFile = "tcp-relay.log";

bool isASCIILetterOrDigit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The helper binds port 0 and keeps that socket, so the port is never free between a choice and
// its use.
constexpr std::string_view kHelperListen = "127.0.0.1:0";

// The address the helper bound, from its ready file, once it reads, decodes and names a port on
// 127.0.0.1 (WireGuard's endpoint); nullopt while not ready.
std::optional<std::string> readyListenAddress(const sys::PrivateDirectory& runtime,
                                              const std::string& name) {
  auto text = runtime.ReadFile(name, kMaxReadyFileBytes);
  if (!text) return std::nullopt;
  auto ready = tcprelay::DecodeReady(text->view());
  if (!ready) return std::nullopt;
  const auto address = tcprelay::parseIPv4Endpoint(ready->ListenAddress);
  if (!address || address->ip != tcprelay::IPv4Address{127, 0, 0, 1} || address->port == 0 ||
      address->String() != ready->ListenAddress) {
    return std::nullopt;
  }
  return ready->ListenAddress;
}

// The file name, when `path` is exactly where a starter of this store puts a helper's file of
// that kind: the runtime folder joined with "tcp-relay-", a key of ASCII letters, digits and
// "-" (what tcpRelayFileKey makes), and `suffix`. A record can be written by any program of the
// user, so anything else counts as no such file.
std::optional<std::string> ownFileName(const std::string& runtime, const std::string& path,
                                       std::string_view suffix) {
  if (path.empty()) return std::nullopt;
  const std::string folder = sys::JoinPath(runtime, "");
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder)) return std::nullopt;
  const std::string name = path.substr(folder.size() + 1);
  if (sys::JoinPath(runtime, name) != path || !name.starts_with(kFilePrefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view key = std::string_view(name).substr(
      kFilePrefix.size(), name.size() - kFilePrefix.size() - suffix.size());
  for (char c : key) {
    if (!isASCIILetterOrDigit(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  return name;
}

// Whether the process is still the helper that was started with `stopFile`: process ids are
// reused, and a process that merely took over the id must never be asked or killed.
bool isRelayHelper(const sys::ProcessHandle& process, const std::string& helperProgram,
                   const std::string& stopFile) {
  if (helperProgram.empty() || !process.Alive()) return false;
  auto executable = process.Executable();
  if (!executable || !sys::IsSameExecutable(*executable, helperProgram)) return false;
  auto commandLine = process.CommandLine();
  if (!commandLine || commandLine->size() < 2 || (*commandLine)[1] != kRelayHelperCommand) {
    return false;
  }
  // Read as the helper itself read it; what its flag set would refuse is no helper of ours.
  std::ostringstream ignored;
  auto args = RelayHelperArgs::parse({commandLine->begin() + 2, commandLine->end()}, ignored);
  return args && args->StopFile == stopFile;
}

std::string ownExecutable() { return sys::ExecutablePath().value_or(std::string()); }

}  // namespace

std::string tcpRelayFileKey(std::string_view configurationID) {
  std::string key;
  while (!configurationID.empty()) {
    const DecodedRune decoded = DecodeRune(configurationID);
    if (decoded.valid && isASCIILetterOrDigit(decoded.rune)) {
      key.push_back(static_cast<char>(decoded.rune));
    } else {
      key.push_back('-');
    }
    configurationID.remove_prefix(decoded.size);
  }
  return key;
}

Result<TCPRelayProcess> startTCPRelay(const Context& ctx, const securestore::Store& store,
                                      std::string_view relayURL, std::string_view configurationID,
                                      const std::function<void(std::int64_t)>& started) {
  auto program = sys::ExecutablePath();
  if (!program) return Fail(std::move(program.error()));
  return startTCPRelay(ctx, store, relayURL, configurationID, *program, started);
}

Result<TCPRelayProcess> startTCPRelay(const Context& ctx, const securestore::Store& store,
                                      std::string_view relayURL, std::string_view configurationID,
                                      const std::string& helperProgram,
                                      const std::function<void(std::int64_t)>& started) {
  // The helper is elevated like its starter: its files go where no unelevated program can
  // reach them, and nothing is ever made or read there through a link.
  auto runtime = sys::PrivateDirectory::Open(runtimeDirectory(store));
  if (!runtime) return Fail(std::move(runtime.error()));

  const std::string key = tcpRelayFileKey(configurationID);
  const std::string readyName = std::string(kFilePrefix) + key + ".ready";
  const std::string stopName = std::string(kFilePrefix) + key + ".stop";
  TCPRelayProcess process;
  process.ReadyFile = runtime->Join(readyName);
  process.StopFile = runtime->Join(stopName);
  // A leftover ready file must not pass for the new helper's, nor a leftover stop file end it.
  runtime->WipeLeftover(readyName);
  runtime->WipeLeftover(stopName);

  // The starter's own handle of the log is closed once the helper started; the helper keeps its
  // own.
  auto pid = [&]() -> Result<sys::ProcessID> {
    auto log = runtime->OpenForAppend(kLogFile);
    if (!log) return Fail(std::move(log.error()));
    auto commandLine = RelayHelperArgs{std::string(relayURL), std::string(kHelperListen),
                                       process.ReadyFile, process.StopFile}
                           .toArgs();
    commandLine.insert(commandLine.begin(), std::string(kRelayHelperCommand));
    return sys::StartDetached(helperProgram, commandLine, *log);
  }();
  if (!pid) return Fail(std::move(pid.error()));
  process.PID = *pid;
  if (started) started(process.PID);

  // The helper's own failures stay in its log; the wait runs its full length regardless. A
  // poll reads a file and starts no program.
  const auto ready = [&] {
    auto listen = readyListenAddress(*runtime, readyName);
    if (listen) process.ListenAddress = std::move(*listen);
    return listen.has_value();
  };
  if (PollUntil(ContextTimer{ctx}, std::chrono::steady_clock::now() + kReadyWait, PollSchedule(0),
                ready)) {
    return process;
  }
  (void)stopTCPRelayProcess(store, process, helperProgram);
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  return Fail("TCP/TLS 备用通道没有在规定时间内就绪");
}

bool stopTCPRelayProcess(const securestore::Store& store, const TCPRelayProcess& process) {
  if (process.PID <= 0) return true;
  return stopTCPRelayProcess(store, process, ownExecutable());
}

bool stopTCPRelayProcess(const securestore::Store& store, const TCPRelayProcess& process,
                         const std::string& helperProgram) {
  if (process.PID <= 0) return true;
  const std::string runtimePath = runtimeDirectory(store);
  // A helper of this store was started with a stop file it puts there and nowhere else. Any
  // other path in the record (none at all included) names no helper of ours: the record can be
  // written by any program of the user, and without the stop file to match, any helper of this
  // program would pass the check.
  const auto stopName = ownFileName(runtimePath, process.StopFile, ".stop");
  if (!stopName) return false;
  const auto readyName = ownFileName(runtimePath, process.ReadyFile, ".ready");
  std::optional<sys::PrivateDirectory> runtime;
  if (auto opened = sys::PrivateDirectory::Open(runtimePath)) runtime.emplace(std::move(*opened));

  // One handle for every check and the termination: the process cannot change under it.
  auto helper = sys::ProcessHandle::Open(process.PID);
  const bool recognised = helper && isRelayHelper(*helper, helperProgram, process.StopFile);
  if (recognised && runtime) {
    if (auto file = runtime->CreateNew(*stopName)) (void)file->Write("stop");
  }
  std::this_thread::sleep_for(kStopGrace);
  if (recognised && isRelayHelper(*helper, helperProgram, process.StopFile) &&
      !helper->Terminate()) {
    // Its files go only once it can no longer write them.
    (void)helper->WaitForEnd(kEndWait);
  }
  if (runtime) {
    runtime->RemoveFile(*stopName);
    if (readyName) runtime->RemoveFile(*readyName);
  }
  return true;
}

bool stopTCPRelay(const securestore::Store& store, const ConnectionState& state) {
  TCPRelayProcess process;
  process.PID = state.TCPRelayPID;
  process.StopFile = state.TCPRelayStopFile;
  return stopTCPRelayProcess(store, process);
}

void stopRecordedTCPRelay(const securestore::Store& store, const ConnectionState& state) {
  if (stopTCPRelay(store, state)) return;
  std::fflush(stdout);
  (void)sys::WriteStandard(
      sys::StandardStream::Error,
      "提示：连接记录中的 TCP/TLS 备用通道停止文件不是本程序的路径，未停止任何备用通道进程。\n");
}

RelayHealth checkRecordedTCPRelay(const securestore::Store& store, const ConnectionState& state) {
  if (state.Transport != "tcp_tls") return RelayHealth::Up;
  // The helper and its folder belong to elevated runs: from any other, neither can be seen.
  if (!sys::IsAdministrator()) return RelayHealth::Unknown;
  const std::string runtimePath = runtimeDirectory(store);
  const auto stopName = ownFileName(runtimePath, state.TCPRelayStopFile, ".stop");
  if (state.TCPRelayPID <= 0 || !stopName) return RelayHealth::Down;
  auto helper = sys::ProcessHandle::Open(state.TCPRelayPID);
  if (!helper || !isRelayHelper(*helper, ownExecutable(), state.TCPRelayStopFile)) {
    return RelayHealth::Down;
  }
  // Its ready file has the stop file's key; a folder that is not there holds none, and is not
  // made for the question.
  if (!sys::FileExists(runtimePath)) return RelayHealth::Down;
  auto runtime = sys::PrivateDirectory::Open(runtimePath);
  if (!runtime) return RelayHealth::Down;
  const std::string readyName =
      stopName->substr(0, stopName->size() - std::string_view(".stop").size()) + ".ready";
  return readyListenAddress(*runtime, readyName) ? RelayHealth::Up : RelayHealth::Down;
}

}  // namespace quelmaris::cli
