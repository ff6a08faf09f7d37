#pragma once

#include <string>

namespace quelmaris::testsupport {

// The program's usage text, exactly as it prints it for an unknown command.
inline const std::string kUsageText =
    "Quelmaris Windows 客户端原型\n"
    "命令: doctor | account | tickets | ticket-create --category <类型> --subject <标题> "
    "--message-stdin | diagnostics | leak-check | protection-readiness | regions | self-test | "
    "login --email <邮箱> | server-test --region <地区> | connect-test --region <地区> | connect "
    "--region <地区> --allow-default-route | renew --allow-default-route | disconnect | status | "
    "logout | version\n";

// The screen shown when the program is started without arguments, up to the Enter prompt.
inline const std::string kHelpScreenText =
    kUsageText +
    "\n"
    "这是命令行测试版，不是图形界面。\n"
    "请先安装官方 WireGuard，然后在管理员 PowerShell 中运行 doctor、login 和 connect 命令。\n"
    "\n"
    "按 Enter 键关闭窗口……";

}  // namespace quelmaris::testsupport
