#include "wireguard/tunnel_service.h"

#include <string>

#include "base/strings.h"
#include "sys/system_tools.h"
#include "wireguard/tools.h"

namespace quelmaris::wireguard {

bool TunnelServiceGone() {
  auto run = sys::RunSystemTool("sc.exe", {"query", std::string(kTunnelServiceName)},
                                sys::RunOptions().Collect(sys::Capture::Combined));
  if (run.ok()) return false;
  const std::string lower = ToLowerASCII(run.output.view());
  // A tool that could not start printed nothing: that says nothing about the service.
  return lower.find("1060") != std::string::npos || lower.find("not exist") != std::string::npos;
}

}  // namespace quelmaris::wireguard
