#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quelmaris::protection {

// Whether this machine and process could start the first, session-bound stage of a kill switch
// on the Windows Filtering Platform. Nothing here installs a filter.
struct Readiness {
  bool Supported = true;
  bool BaseFilteringEngineRunning = false;
  bool EngineAccessible = false;
  bool Administrator = false;
  std::string RecommendedMode;
  bool PersistentFiltersInstalled = false;
  bool CanStartPrototype = false;
  std::vector<std::string> RequiredAllowRules;
  std::vector<std::string> RequiredBlockLayers;
  std::vector<std::string> SafetyRequirements;
  std::vector<std::string> Warnings;  // written as [] when empty
};

// Members in declaration order, none left out.
JsonValue ToJson(const Readiness& value);

// What Probe asks of the machine; the default is the real one.
struct ProbeSystem {
  std::function<bool(std::string_view service)> serviceRunning;
  std::function<Status()> openAndCloseEngine;
};

// Never fails: every problem becomes a false flag and a warning (in the order base filtering
// engine, elevation, engine).
Readiness Probe(bool administrator, const ProbeSystem& system);
Readiness Probe(bool administrator);

// Whether "sc.exe query <name>" succeeds and reports the service as running.
bool serviceRunning(std::string_view name);

}  // namespace quelmaris::protection
