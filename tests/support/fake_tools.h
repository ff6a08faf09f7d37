#pragma once

// A fake world of external programs for tests: one executable (quelmaris_fake_tool) linked under
// the names wireguard.exe and wg.exe below "ProgramFiles" or "LOCALAPPDATA", and sc.exe,
// icacls.exe and powershell.exe in a directory on PATH. It picks its part from the file name it
// was started under and keeps everything in the directory named by QUELMARIS_FAKE_WORLD:
//
//   scenario.json  written by the test (FakeWorld writes it on every change):
//     {
//       "rules": [                        scripted answers, checked in order, first match wins
//         { "tool": "wg.exe",             the name the program was started under (any case)
//           "args": ["show", "QuelmarisVPN", "latest-handshakes"],   exact argument list, or
//           "argsPrefix": ["show"],       the first arguments, or
//           "argsContain": "New-NetRoute",  a text inside any one argument (PowerShell scripts)
//           "response": { ... }           one answer for every call, or
//           "responses": [ {...}, ... ]   the n-th matching call gets the n-th; the last repeats
//         } ],
//       "wg": {                           built-in wg.exe answers while the tunnel service runs
//         "peer": "<base64 key>",         the peer key printed in front of each line
//         "transfer": "<text>",           whole output of "show <tunnel> transfer"
//         "latestHandshakes": "<text>",   whole output of "show <tunnel> latest-handshakes"
//         "handshakeAgeSeconds": 5        or: one peer whose handshake was that long ago
//         "probeEndpoint": true           or: a handshake "now" only when one UDP datagram sent
//                                         to the Endpoint of installed/<tunnel>.conf comes back
//                                         within 500 ms, else 0 (the data path is proven)
//         "handshakeDelayMs": 300         with any of these: the first handshake lands this
//                                         long after the latest /installtunnelservice; before
//                                         that the peer reports 0
//       },
//       "recordTimings": true             each start appends to timings.jsonl (below)
//       "networkSnapshot": {...} | "<text>",  PowerShell's routes/DNS snapshot (JSON or raw text)
//       "networkSnapshotHex": "<hex>",    or: the snapshot's exact bytes (any code page)
//       "physicalDefaultRoute": true      false: the bypass-route script fails with
//                                         "no physical default route"
//       "defaultRoute": {"nextHop": "192.0.2.1", "interfaceIndex": 7}   the best physical
//                                         default route's (these by default)
//     }
//   A response: { "stdout": "...", "stderr": "...", "exitCode": 0, "sleepMs": 0,
//                 "builtin": false,       true: run the built-in behaviour; the fields given
//                                         here replace its stdout/stderr/exitCode
//                 "setState": {...} }     JSON merge patch applied to state.json first
//
//   state.json     kept by the fake program (tests may seed it):
//     { "services": {"WireGuardTunnel$QuelmarisVPN": "RUNNING" | "STOPPED"},
//       "routes": ["198.51.100.20/32"],   host routes added by the bypass-route script
//       "routeVia": {"198.51.100.20/32": {"nextHop": "...", "interfaceIndex": 3}}   where a
//                                         route goes; a route without an entry goes through
//                                         the default route
//       "installCount": 1,                /installtunnelservice calls that succeeded
//       "installedAtUs": 123456789,       when the latest one ran, in the microseconds of the
//                                         machine's monotonic clock (std::chrono::steady_clock)
//       "ruleCalls": {"0": 2} }           matching calls per rule index
//
//   calls.jsonl    one JSON object per start, in order:
//     {"tool":"wg.exe","program":"<argv[0]>","args":[...],"stdinHex":"<standard input, hex>",
//      "env":{"PATH":"...",...}}                the whole environment the start got
//
// A start that the program never makes fails loudly, whatever the scenario scripts: exit 94 and
// "fake tool: unexpected start of <tool>: <why>" on standard error (it is still logged). Such a
// start is one with an environment other than the one the program builds for the tools (a PATH
// of absolute folders only, nothing but the variables of the POSIX stand-in's list), or a
// powershell.exe start other than "-NoProfile -NonInteractive -Command <script>" with a script
// that begins "Import-Module -Name ($PSHOME+'\Modules\<M>\<M>.psd1'),... -ErrorAction Stop; "
// and names every cmdlet of those modules as "<M>\<cmdlet>".
//
//   installed/<tunnel>.conf   the configuration bytes of the latest /installtunnelservice.
//
//   timings.jsonl  with "recordTimings": one JSON object per start, written as it ends:
//     {"tool":"wg.exe","args":[...],"startUs":...,"endUs":...}   monotonic microseconds from
//                                         the fake's first instruction to its last (the cost of
//                                         starting a process comes on top)
//
// Started for a Windows program under Wine (through support/tool_forwarder.h), the fake finds the
// files it is given by Windows paths through the Wine prefix's drive links, the folder named by
// QUELMARIS_FAKE_DOS_DEVICES.
//
// Built-in behaviour (without a matching rule):
//   wireguard.exe /installtunnelservice <path>  copies the file to installed/, the service
//                 "WireGuardTunnel$<file name without .conf>" becomes RUNNING; unreadable file:
//                 exit 1
//   wireguard.exe /uninstalltunnelservice <name>  removes that service; absent: exit 1 with
//                 "...does not exist as an installed service."
//   wg.exe genkey  a random key; pubkey  a key derived from standard input (same input, same
//                 key; not a real Curve25519 public key); malformed input: exit 1
//   wg.exe show <tunnel> [transfer | latest-handshakes]  from "wg" above while the service is
//                 RUNNING (defaults: one peer, zero counters, handshake 0); otherwise exit 1
//   sc.exe query <service>  the service's STATE line from state.json; absent: FAILED 1060, exit 1
//   icacls.exe <path> ...  success when the path exists, otherwise exit 2
//   powershell.exe -Command <script>  the snapshot script prints "networkSnapshot" (default: no
//                 routes, no DNS); the ensure-route script prints "existing" or adds the prefix
//                 to "routes" (through "defaultRoute") and prints "created"; the remove-route
//                 script deletes the prefix, but a script that removes only the route through
//                 the default route keeps one through another and prints "kept" (as it does
//                 for any while there is no physical default route).

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quelmaris::testsupport {

// One scripted answer. Fields left unset keep the built-in answer when `builtin` is true and
// are otherwise empty (exit status 0).
struct FakeResponse {
  std::optional<std::string> out;
  std::optional<std::string> err;
  std::optional<int> exitCode;
  long sleepMs = 0;
  bool builtin = false;
  nlohmann::json setState;  // merge patch for state.json; null for none

  static FakeResponse Output(std::string out, int exitCode = 0);
  static FakeResponse Failure(int exitCode, std::string out = {}, std::string err = {});
  static FakeResponse Builtin();

  nlohmann::json ToJson() const;
};

// One start of a fake program, read back from the call log.
struct FakeCall {
  std::string tool;     // "wg.exe", ...
  std::string program;  // argv[0] as started
  std::vector<std::string> args;
  std::string input;                       // standard input bytes
  std::map<std::string, std::string> env;  // the whole environment it was started with
};

enum class WireGuardPlace { ProgramFiles, LocalAppData };

// Restores the variables it changed when it goes away.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(ScopedEnvironment&& other) noexcept;
  ScopedEnvironment& operator=(ScopedEnvironment&&) = delete;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary world with the folders "ProgramFiles", "LocalAppData" and "bin" and the fake
// program's world directory. Nothing is installed until asked.
class FakeWorld {
 public:
  FakeWorld();

  const std::string& Root() const { return root_.Path(); }
  std::string WorldDir() const { return root_.Join("world"); }
  std::string ProgramFiles() const { return root_.Join("ProgramFiles"); }
  std::string LocalAppData() const { return root_.Join("LocalAppData"); }
  std::string BinDir() const { return root_.Join("bin"); }
  // The fake program itself.
  static std::string FakeProgram();

  // wireguard.exe and wg.exe in <place>/WireGuard.
  void InstallWireGuard(WireGuardPlace place = WireGuardPlace::ProgramFiles);
  // sc.exe, icacls.exe and powershell.exe in BinDir().
  void InstallSystemTools();
  // The fake program under `name` in `dir` (created when missing); returns the path.
  std::string InstallFakeAs(const std::string& dir, const std::string& name);

  // Scripted answers, appended to the rules; the first matching rule wins.
  FakeWorld& Answer(const std::string& tool, std::vector<std::string> args,
                    std::vector<FakeResponse> responses);
  FakeWorld& AnswerPrefix(const std::string& tool, std::vector<std::string> prefix,
                          std::vector<FakeResponse> responses);
  FakeWorld& AnswerContaining(const std::string& tool, const std::string& needle,
                              std::vector<FakeResponse> responses);
  // The whole scenario document, for the "wg", "networkSnapshot" and "physicalDefaultRoute"
  // settings; call WriteScenario() after changing it.
  nlohmann::json& Scenario() { return scenario_; }
  void WriteScenario() const;

  nlohmann::json State() const;
  void SetState(const nlohmann::json& state) const;
  // "RUNNING", "STOPPED", or "" for a service that does not exist.
  std::string ServiceState(const std::string& service = "WireGuardTunnel$QuelmarisVPN") const;
  void SetServiceState(const std::string& state,
                       const std::string& service = "WireGuardTunnel$QuelmarisVPN") const;
  std::vector<std::string> Routes() const;
  // The configuration bytes handed to the latest successful install of the tunnel.
  std::optional<std::string> InstalledConfig(const std::string& tunnel = "QuelmarisVPN") const;

  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> CallsOf(const std::string& tool) const;
  void ClearCalls() const;

  // ProgramFiles, LOCALAPPDATA, QUELMARIS_FAKE_WORLD, and PATH with BinDir() in front.
  void ApplyTo(Environment& env) const;
  // The same variables set in this process until the guard goes away.
  [[nodiscard]] ScopedEnvironment ApplyToProcess() const;

 private:
  FakeWorld& addRule(nlohmann::json rule, std::vector<FakeResponse> responses);

  TempDir root_;
  nlohmann::json scenario_;
};

}  // namespace quelmaris::testsupport
