/*
 * Rejects tool starts that the program would never make, so a test fails on them whatever it
 * scripted. Unexpected first checks the environment of every start against the passed-on list and
 * the PATH rule. For powershell.exe only, it then checks the argument form and the script.
 * importedModules parses the leading Import-Module statement into a set of module names.
 * scriptProblem then requires that each listed cmdlet in the rest of the script carries its module
 * as a prefix and that this module is in the set.
 */
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "world.h"

namespace quelmaris::faketool {
namespace {

// What the program's POSIX stand-in gives every program it starts: the absolute folders of its
// PATH (the stand-in's system directory), and these variables when its caller has them.
const std::set<std::string> kPassedOn = {"LOCALAPPDATA",
                                         "ProgramFiles",
                                         "HOME",
                                         "SSL_CERT_FILE",
                                         "SSL_CERT_DIR",
                                         "QUELMARIS_FAKE_WORLD",
                                         "QUELMARIS_FAKE_DOS_DEVICES"};

// The cmdlets the scripts may use from modules, each with its module.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kModuleCmdlets = {{
    {"Get-NetRoute", "NetTCPIP"},
    {"New-NetRoute", "NetTCPIP"},
    {"Remove-NetRoute", "NetTCPIP"},
    {"Get-DnsClientServerAddress", "DnsClient"},
    {"Sort-Object", "Microsoft.PowerShell.Utility"},
    {"Select-Object", "Microsoft.PowerShell.Utility"},
    {"Write-Output", "Microsoft.PowerShell.Utility"},
    {"ConvertTo-Json", "Microsoft.PowerShell.Utility"},
}};

// Every PATH entry must start with "/": "/usr/bin:bin" fails on "bin", and an empty entry, such as
// one from "::" or a trailing ":", also fails. Any other variable not on the list fails, and a
// missing PATH is reported only after all the variables pass.
std::string environmentProblem(const Invocation& call) {
  for (const auto& [name, value] : call.env) {
    if (name == "PATH") {
      std::string_view rest = value;
      for (;;) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (entry.empty() || entry.front() != '/') {
          return "PATH \"" + value + "\" has an entry that is not an absolute folder";
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
      continue;
    }
    if (kPassedOn.count(name) == 0) return "variable " + name + " was passed on";
  }
  if (call.env.count("PATH") == 0) return "no PATH";
  return "";
}

// The modules that the script's first statement imports, each by its full path under $PSHOME;
// `rest` is left at the text after that statement.
bool importedModules(std::string_view script, std::set<std::string>& modules,
                     std::string_view& rest) {
  constexpr std::string_view kStart = "Import-Module -Name ";
  constexpr std::string_view kEnd = " -ErrorAction Stop; ";
  if (!script.starts_with(kStart)) return false;
  const auto end = script.find(kEnd);
  if (end == std::string_view::npos) return false;
  // Each item reads ($PSHOME+'\Modules\<name>\<name>.psd1'), and items are joined by commas with
  // no spaces. A file name that differs from its folder, a trailing comma or any other text makes
  // the parse fail.
  std::string_view list = script.substr(kStart.size(), end - kStart.size());
  rest = script.substr(end + kEnd.size());
  constexpr std::string_view kItemStart = "($PSHOME+'\\Modules\\";
  while (!list.empty()) {
    if (!list.starts_with(kItemStart)) return false;
    list.remove_prefix(kItemStart.size());
    const auto close = list.find("')");
    if (close == std::string_view::npos) return false;
    const std::string_view relative = list.substr(0, close);
    const auto slash = relative.find('\\');
    if (slash == std::string_view::npos) return false;
    const std::string name(relative.substr(0, slash));
    if (relative.substr(slash + 1) != name + ".psd1") return false;
    modules.insert(name);
    list.remove_prefix(close + 2);
    if (list.starts_with(",")) {
      list.remove_prefix(1);
      if (list.empty()) return false;
    } else if (!list.empty()) {
      return false;
    }
  }
  // An Import-Module with an empty list does not count.
  return !modules.empty();
}

std::string scriptProblem(const Invocation& call) {
  if (call.args.size() != 4 || call.args[0] != "-NoProfile" || call.args[1] != "-NonInteractive" ||
      call.args[2] != "-Command") {
    return "arguments other than -NoProfile -NonInteractive -Command <script>";
  }
  const std::string& script = call.args[3];
  std::set<std::string> modules;
  std::string_view rest;
  if (!importedModules(script, modules, rest)) {
    return "the script does not begin by importing its modules by full path under $PSHOME";
  }
  for (const auto& [cmdlet, owner] : kModuleCmdlets) {
    const std::string qualified = std::string(owner) + "\\" + std::string(cmdlet);
    // Every occurrence counts, not just the first: "NetTCPIP\New-NetRoute" passes, a bare
    // "New-NetRoute" anywhere after the import fails, and the module must also have been imported.
    for (auto at = rest.find(cmdlet); at != std::string_view::npos;
         at = rest.find(cmdlet, at + cmdlet.size())) {
      // The first test catches a cmdlet too near the start to have a prefix, and it also keeps the
      // substr offset from going below zero.
      if (at < owner.size() + 1 ||
          rest.substr(at - owner.size() - 1, qualified.size()) != qualified) {
        return std::string(cmdlet) + " is not named with its module " + std::string(owner);
      }
      if (modules.count(std::string(owner)) == 0) {
        return std::string(owner) + " is used but not imported by full path";
      }
    }
  }
  return "";
}

}  // namespace

std::string Unexpected(const Invocation& call) {
  if (auto problem = environmentProblem(call); !problem.empty()) return problem;
  // Environment problems are checked first and apply to every tool; the script rules apply to
  // PowerShell only.
  if (call.tool == "powershell.exe") return scriptProblem(call);
  return "";
}

}  // namespace quelmaris::faketool
