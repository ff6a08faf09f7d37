#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace quelmaris::protection {

// The two raw calls of the WFP management API, behind an interface so that the checks on
// their results can be exercised everywhere.
class EngineAPI {
 public:
  using Handle = std::uintptr_t;
  virtual ~EngineAPI() = default;

  // FwpmEngineOpen0 on the local engine with Windows NT authentication, no identity and no
  // session description. Returns the call's status and sets `handle`; fails only when the API
  // itself cannot be reached (library or function missing).
  virtual Result<std::uint32_t> Open(Handle& handle) const = 0;
  // FwpmEngineClose0; returns the call's status.
  virtual std::uint32_t Close(Handle handle) const = 0;
};

// The platform's API: fwpuclnt.dll on Windows; elsewhere a stand-in whose Open always fails.
std::unique_ptr<EngineAPI> SystemEngineAPI();

// Opens an engine session and closes it again at once. Errors: "FwpmEngineOpen0 返回 0x%08X",
// "WFP 返回了空引擎句柄", "FwpmEngineClose0 返回 0x%08X", or the API's own failure.
Status openAndCloseEngine(const EngineAPI& api);
Status openAndCloseEngine();

}  // namespace quelmaris::protection
