#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "sys/admin.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/install_folder.h"
#include "wireguard/tools.h"

namespace quelmaris::wireguard {

bool fileExists(const std::string& path) {
  const std::u8string utf8(path.begin(), path.end());
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(utf8), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

Result<Tools> Locate() {
  const std::optional<std::string> bases[] = {sys::ProgramFilesFolder(),
                                              sys::GetEnv("LOCALAPPDATA")};
  for (const auto& base : bases) {
    // An unset or relative folder would make the search depend on the current directory,
    // where anyone could have put a "WireGuard" folder of their own.
    if (!base || !sys::IsAbsolutePath(*base)) continue;
    const std::string dir = sys::JoinPath(*base, "WireGuard");
    Tools tools{sys::JoinPath(dir, "wireguard.exe"), sys::JoinPath(dir, "wg.exe")};
    if (!fileExists(tools.WireGuardExe) || !fileExists(tools.WGExe)) continue;
    // The per-user folder belongs to the user: an elevated run takes programs from it only when
    // the user cannot change them, or it would run as administrator whatever the user put there.
    if (&base != &bases[0] && sys::IsAdministrator()) {
      for (const std::string* program : {&tools.WireGuardExe, &tools.WGExe}) {
        if (auto others = sys::CheckOnlyAdministratorsCanChange(*program)) {
          return Fail("未找到官方 WireGuard for Windows（" + dir +
                      " 中的 WireGuard 可被非管理员修改：" + others->Text() +
                      "；以管理员身份运行时请使用安装到 Program Files 的官方 WireGuard）");
        }
      }
    }
    return tools;
  }
  return Fail("未找到官方 WireGuard for Windows");
}

bool IsAdministrator() { return sys::IsAdministrator(); }

}  // namespace quelmaris::wireguard
