#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "cli/leak_check_snapshot.h"

namespace quelmaris::cli {

// What the leak check finds, as the command writes it.
struct LeakCheckReport {
  bool Connected = false;
  bool ProtectionActive = false;
  bool IPv4Protected = false;
  bool IPv6Protected = false;
  bool DNSProtected = false;
  bool Passed = false;
  std::string Summary;
  std::vector<NetworkRoute> Routes;      // omitted when empty
  std::vector<DNSServerSet> DNSServers;  // omitted when empty
  std::vector<std::string> Warnings;     // written as [] when empty
};

// The verdict. `snapshot` is only looked at when connected.
LeakCheckReport evaluateLeakCheck(bool connected, bool formalConnection,
                                  const WindowsNetworkSnapshot& snapshot);

JsonValue ToJson(const NetworkRoute& value);
JsonValue ToJson(const DNSServerSet& value);
JsonValue ToJson(const LeakCheckReport& value);

}  // namespace quelmaris::cli
