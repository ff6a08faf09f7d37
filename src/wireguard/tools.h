#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace quelmaris::wireguard {

// The fixed names of the one tunnel of this system.
inline constexpr std::string_view kTunnelName = "QuelmarisVPN";
inline constexpr std::string_view kTunnelServiceName = "WireGuardTunnel$QuelmarisVPN";
inline constexpr std::string_view kTunnelConfigFileName = "QuelmarisVPN.conf";

// Traffic counters and the newest handshake of the tunnel, summed over its peers.
struct Stats {
  std::uint64_t ReceiveBytes = 0;
  std::uint64_t SendBytes = 0;
  Time LatestHandshake;  // local time zone; the zero time when there is none
  bool HasLatestHandshake = false;
};

struct KeyPair {
  SecretBytes PrivateKey;  // Base64 text
  std::string PublicKey;   // Base64 text
};

// The installed WireGuard for Windows programs. Made by Locate.
struct Tools {
  std::string WireGuardExe;  // full path of "wireguard.exe"
  std::string WGExe;         // full path of "wg.exe"

  // A fresh key pair from "wg genkey" and "wg pubkey". Nothing is written to disk.
  Result<KeyPair> GenerateKeyPair() const;

  // Writes the configuration briefly to "QuelmarisVPN.conf" in `runtimeDir` (wiped and removed
  // again on every way out), replaces any earlier tunnel service with one for it and waits up
  // to 20 s until the service has read it, asking after short pauses (base/poll_schedule.h). Needs
  // administrator rights. The folder is made private to elevated runs first
  // (sys::PrivateDirectory), and the file is written through a handle that stays open until the
  // service has read it. When `ctx` ends, the wait stops and the service is removed again; the
  // error is then the context's.
  Status Install(std::string_view configText, const std::string& runtimeDir) const;
  Status Install(const Context& ctx, std::string_view configText,
                 const std::string& runtimeDir) const;

  // Removes the tunnel service; success also when there was none. Needs administrator rights.
  Status Uninstall() const;

  // Whether the tunnel service runs. Every failure counts as "no".
  bool Running() const;

  // Asks wg.exe at once and then after short pauses (base/poll_schedule.h) until the tunnel
  // reports a recent handshake, or fails after `limit`, or with the context's error when `ctx`
  // ends first.
  Status WaitForHandshake(std::chrono::milliseconds limit) const;
  Status WaitForHandshake(const Context& ctx, std::chrono::milliseconds limit) const;

  // The tunnel's counters; fails when the tunnel service does not run.
  Result<Stats> Statistics() const;
};

// Finds both programs in "WireGuard" below "ProgramFiles", else below "LOCALAPPDATA". A variable
// that is unset or not an absolute path is skipped, so nothing is ever looked up relative to the
// current directory. Fails with "未找到官方 WireGuard for Windows". An elevated run takes the
// programs below "LOCALAPPDATA" only when nobody but administrators can change them
// (sys::CheckOnlyAdministratorsCanChange); otherwise it fails with that text and why.
Result<Tools> Locate();

// Overwrites with zeros and removes a "QuelmarisVPN.conf" that a run cut off before its clean-up
// left in `runtimeDir` (only a file of this program; a link or second name only loses its name).
// Nothing happens when the folder does not exist. Needs the rights Install needs.
Status RemoveStaleConfig(const std::string& runtimeDir);

// Whether the process runs with administrator rights, asked afresh on every call.
bool IsAdministrator();

// True when the path's file information can be read and it is not a directory.
bool fileExists(const std::string& path);

}  // namespace quelmaris::wireguard
