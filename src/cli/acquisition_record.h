#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quelmaris::cli {

// What connect makes, in the order it makes it; each is undone in the reverse order.
enum class AcquisitionKind {
  Allocation,   // a tunnel allocation at the control plane for a device
  BypassRoute,  // a host route for the control plane that this system owns
  Tunnel,       // the tunnel service, with its configuration file in the runtime folder
  RelayHelper   // a relay helper process
};

// One thing that exists because a connect made it (or is about to make it).
struct Acquisition {
  AcquisitionKind kind = AcquisitionKind::Tunnel;
  std::string deviceID;   // Allocation
  std::string address;    // BypassRoute: dotted IPv4
  std::int64_t pid = 0;   // RelayHelper: 0 while it is being started
  std::string stopFile;   // RelayHelper: full path, recognised by the relay helper's own rules
  std::string readyFile;  // RelayHelper: full path
  bool operator==(const Acquisition&) const = default;

  static Acquisition ForAllocation(std::string deviceID) {
    Acquisition a;
    a.kind = AcquisitionKind::Allocation;
    a.deviceID = std::move(deviceID);
    return a;
  }
  static Acquisition ForBypassRoute(std::string address) {
    Acquisition a;
    a.kind = AcquisitionKind::BypassRoute;
    a.address = std::move(address);
    return a;
  }
  static Acquisition ForTunnel() { return Acquisition{}; }
  static Acquisition ForRelayHelper(std::int64_t pid, std::string stopFile, std::string readyFile) {
    Acquisition a;
    a.kind = AcquisitionKind::RelayHelper;
    a.pid = pid;
    a.stopFile = std::move(stopFile);
    a.readyFile = std::move(readyFile);
    return a;
  }
};

// The record of what a connect holds while it runs, kept where only elevated runs can write, so
// that a run killed at any point leaves exactly what is to be undone. It also keeps the
// revocations that failed, for the next command that can talk to the control plane.
struct AcquisitionRecord {
  std::vector<Acquisition> acquired;   // bottom first
  std::string configurationID;         // the run's issued configuration, once known
  bool replacedPrevious = false;       // the run took the previous connection's tunnel down
  std::vector<std::string> unrevoked;  // device ids whose allocation is still to be released
  bool empty() const noexcept {
    return acquired.empty() && unrevoked.empty() && configurationID.empty() && !replacedPrevious;
  }
  bool operator==(const AcquisitionRecord&) const = default;
};

// The file's name in the runtime folder.
inline constexpr std::string_view kAcquisitionRecordFile = "connect-acquisitions.json";

std::string EncodeAcquisitions(const AcquisitionRecord& record);
// Refuses anything this program does not write: unknown kinds, wrong types, a missing list.
Result<AcquisitionRecord> DecodeAcquisitions(std::string_view text);

// The record in the private runtime folder `runtimeDir`; none there reads as an empty record.
// A link, anything but a regular file, or a file of more than 64 KiB is refused.
Result<AcquisitionRecord> loadAcquisitions(const std::string& runtimeDir);
// Replaces the record in one step (a new file renamed over the old one); an empty record
// removes the file.
Status saveAcquisitions(const std::string& runtimeDir, const AcquisitionRecord& record);

}  // namespace quelmaris::cli
