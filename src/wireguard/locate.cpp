#include <filesystem>
#include <string>
#include <system_error>

#include "sys/admin.h"
#include "sys/env.h"
#include "sys/files.h"
#include "wireguard/tools.h"

namespace quelmaris::wireguard {

bool fileExists(const std::string& path) {
  const std::u8string utf8(path.begin(), path.end());
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(utf8), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

Result<Tools> Locate() {
  for (auto base : {sys::ProgramFilesFolder(), sys::GetEnv("LOCALAPPDATA")}) {
    // An unset or relative folder would make the search depend on the current directory,
    // where anyone could have put a "WireGuard" folder of their own.
    if (!base || !sys::IsAbsolutePath(*base)) continue;
    const std::string dir = sys::JoinPath(*base, "WireGuard");
    Tools tools{sys::JoinPath(dir, "wireguard.exe"), sys::JoinPath(dir, "wg.exe")};
    if (fileExists(tools.WireGuardExe) && fileExists(tools.WGExe)) return tools;
  }
  return Fail("未找到官方 WireGuard for Windows");
}

bool IsAdministrator() { return sys::IsAdministrator(); }

}  // namespace quelmaris::wireguard
