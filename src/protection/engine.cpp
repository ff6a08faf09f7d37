/*
 * Checks that the WFP engine can be opened and closed, turning each failure into a Status error.
 * Results that are nonzero come back as text carrying the hexadecimal status code.
 */
#include "protection/engine.h"

#include <cstdio>
#include <string>

namespace quelmaris::protection {
namespace {

std::string statusText(std::string_view call, std::uint32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  // For example, a status of 5 from the open call becomes "FwpmEngineOpen0 返回 0x00000005".
  return std::string(call) + " 返回 " + hex;
}

}  // namespace

Status openAndCloseEngine(const EngineAPI& api) {
  EngineAPI::Handle handle = 0;
  auto opened = api.Open(handle);
  if (!opened) return std::move(opened.error());
  if (*opened != 0) return Error(statusText("FwpmEngineOpen0", *opened));
  // A success status paired with a zero handle still counts as a failure.
  if (handle == 0) return Error("WFP 返回了空引擎句柄");
  if (std::uint32_t closed = api.Close(handle); closed != 0) {
    return Error(statusText("FwpmEngineClose0", closed));
  }
  return std::nullopt;
}

// The temporary unique_ptr lives until the end of the full expression, so the reference stays
// valid throughout the call.
Status openAndCloseEngine() { return openAndCloseEngine(*SystemEngineAPI()); }

}  // namespace quelmaris::protection
