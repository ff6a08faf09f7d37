/*
 * Refuses an elevated run when non-administrators can change its program file, and names where to
 * install instead; unelevated runs pass without any check.
 */
#include "sys/install_folder.h"

#include "sys/admin.h"
#include "sys/process.h"

namespace quelmaris::sys {

Status CheckElevatedProgramLocation() {
  if (!IsAdministrator()) return std::nullopt;
  auto program = ExecutablePath();
  if (!program) return Error::Wrap("确定程序所在位置", std::move(program.error()));
  auto others = CheckOnlyAdministratorsCanChange(*program);
  // An empty Status means only administrators can change it.
  if (!others) return std::nullopt;
  return Error(
      "程序所在的位置可被非管理员修改（" + others->Text() +
      "），以管理员身份从这里运行会让他人放入的程序或 DLL 获得管理员权限；请将程序安装到 "
      "Program Files 下（例如 C:\\Program Files\\Quelmaris VPN，安装程序即将提供）后再运行");
}

}  // namespace quelmaris::sys
