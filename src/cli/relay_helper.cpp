#include "cli/relay_helper.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/flags.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/utf8.h"
#include "cli/console.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "sys/files.h"
#include "sys/process.h"
#include "tcprelay/relay.h"
#include "tcprelay/relay_socket.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHelperCommand = "tcp-relay-helper";
constexpr auto kReadyWait = 15s;
constexpr auto kReadyPoll = 200ms;
constexpr auto kStopGrace = 900ms;

bool isASCIILetterOrDigit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A port the system hands out for loopback UDP now; the helper binds it again.
Result<std::uint16_t> freeLoopbackPort() {
  auto socket = tcprelay::UDPSocket::Bind(tcprelay::UDPAddress{{127, 0, 0, 1}, 0});
  if (!socket) return Fail(std::move(socket.error()));
  auto local = socket->LocalAddress();
  if (!local) return Fail(std::move(local.error()));
  return local->port;
}

// The ready file's listen address once it reads and decodes; nullopt while not ready.
std::optional<std::string> readyListenAddress(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return std::nullopt;
  auto ready = tcprelay::DecodeReady(*text);
  if (!ready) return std::nullopt;
  return ready->ListenAddress;
}

// The value given to `name` on a command line written as "--name value", "-name value",
// "--name=value" or "-name=value".
std::optional<std::string> flagValue(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      arg.remove_prefix(2);
    } else if (arg.starts_with("-")) {
      arg.remove_prefix(1);
    } else {
      continue;
    }
    if (arg == name && i + 1 < args.size()) return args[i + 1];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      return std::string(arg.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// Whether `pid` is still the helper that was started with `stopFile`: process ids are reused,
// and a process that merely took over the id must never be killed.
bool isRelayHelper(sys::ProcessID pid, const std::string& helperProgram,
                   const std::string& stopFile) {
  if (!sys::ProcessAlive(pid)) return false;
  auto executable = sys::ProcessExecutable(pid);
  if (!executable || !sys::IsSameExecutable(*executable, helperProgram)) return false;
  auto commandLine = sys::ProcessCommandLine(pid);
  if (!commandLine || commandLine->size() < 2 || (*commandLine)[1] != kHelperCommand) return false;
  if (stopFile.empty()) return true;
  const std::vector<std::string> flags(commandLine->begin() + 2, commandLine->end());
  return flagValue(flags, "stop-file") == stopFile;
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

Result<tcpRelayProcess> startTCPRelay(const securestore::Store& store, std::string_view relayURL,
                                      std::string_view configurationID) {
  auto program = sys::ExecutablePath();
  if (!program) return Fail(std::move(program.error()));
  return startTCPRelay(store, relayURL, configurationID, *program);
}

Result<tcpRelayProcess> startTCPRelay(const securestore::Store& store, std::string_view relayURL,
                                      std::string_view configurationID,
                                      const std::string& helperProgram) {
  auto port = freeLoopbackPort();
  if (!port) return Fail(std::move(port.error()));

  const std::string runtime = sys::JoinPath(store.Directory(), "runtime");
  if (auto err = sys::MakeDirectories(runtime, 0700)) return Fail(std::move(*err));

  const std::string key = tcpRelayFileKey(configurationID);
  tcpRelayProcess process;
  process.ListenAddress = "127.0.0.1:" + std::to_string(*port);
  process.ReadyFile = sys::JoinPath(runtime, "tcp-relay-" + key + ".ready");
  process.StopFile = sys::JoinPath(runtime, "tcp-relay-" + key + ".stop");
  // A leftover ready file must not pass for the new helper's, nor a leftover stop file end it.
  (void)sys::RemoveFile(process.ReadyFile);
  (void)sys::RemoveFile(process.StopFile);

  auto pid = sys::StartDetached(
      helperProgram,
      {std::string(kHelperCommand), "--url", std::string(relayURL), "--listen",
       process.ListenAddress, "--ready-file", process.ReadyFile, "--stop-file", process.StopFile},
      sys::JoinPath(runtime, "tcp-relay.log"));
  if (!pid) return Fail(std::move(pid.error()));
  process.PID = *pid;

  // The helper's own failures stay in its log; the wait runs its full length regardless.
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readyListenAddress(process.ReadyFile) == process.ListenAddress) return process;
    std::this_thread::sleep_for(kReadyPoll);
  }
  stopTCPRelayProcess(process, helperProgram);
  return Fail("TCP/TLS 备用通道没有在规定时间内就绪");
}

void stopTCPRelayProcess(const tcpRelayProcess& process) {
  if (process.PID <= 0) return;
  stopTCPRelayProcess(process, ownExecutable());
}

void stopTCPRelayProcess(const tcpRelayProcess& process, const std::string& helperProgram) {
  if (process.PID <= 0) return;
  if (!process.StopFile.empty()) (void)sys::WriteFile(process.StopFile, "stop", 0600);
  std::this_thread::sleep_for(kStopGrace);
  if (!helperProgram.empty() && isRelayHelper(process.PID, helperProgram, process.StopFile)) {
    (void)sys::TerminateProcess(process.PID);
  }
  if (!process.StopFile.empty()) (void)sys::RemoveFile(process.StopFile);
  if (!process.ReadyFile.empty()) (void)sys::RemoveFile(process.ReadyFile);
}

void stopTCPRelay(const ConnectionState& state) {
  tcpRelayProcess process;
  process.PID = state.TCPRelayPID;
  process.StopFile = state.TCPRelayStopFile;
  stopTCPRelayProcess(process);
}

void runTCPRelayHelper(const Context& ctx, const securestore::Store& store,
                       const std::vector<std::string>& args) {
  tcprelay::Options options;
  FlagSet flags(std::string{kHelperCommand});
  flags.String("url", &options.URL, "", "TCP/TLS relay URL");
  flags.String("listen", &options.ListenAddress, "", "local UDP listen address");
  flags.String("ready-file", &options.ReadyFile, "", "relay ready file");
  flags.String("stop-file", &options.StopFile, "", "relay stop file");
  (void)parseFlagsOrExit(flags, args);

  controlplane::Session session;
  const bool usable = readSession(store, session) == SessionState::Valid;
  options.Token = SecretBytes(session.AccessToken);
  SecureWipe(session.AccessToken.data(), session.AccessToken.size());
  if (!usable) fatal(Error("TCP/TLS 备用通道登录会话无效"));

  if (auto err = tcprelay::Run(ctx, options)) fatal(*err);
}

}  // namespace quelmaris::cli
