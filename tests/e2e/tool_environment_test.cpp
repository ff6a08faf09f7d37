// What the programs that connect, leak-check and disconnect start see of their caller: the
// environment the program builds from the system's values, never the caller's own, so that a
// PSModulePath, PATH or TEMP of the user's choosing never reaches an elevated PowerShell, tool
// or relay helper; and PowerShell scripts that take their modules from the system's folder by
// full path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

namespace fs = std::filesystem;

// What the POSIX stand-in passes on by name.
const std::set<std::string> kPassedOn = {
    "PATH",          "LOCALAPPDATA", "ProgramFiles",         "HOME",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "QUELMARIS_FAKE_WORLD", "QUELMARIS_FAKE_DOS_DEVICES"};

std::string absoluteEntries(const std::string& path) {
  std::string out;
  std::istringstream entries(path);
  for (std::string entry; std::getline(entries, entry, ':');) {
    if (entry.empty() || entry.front() != '/') continue;
    out += (out.empty() ? "" : ":") + entry;
  }
  return out;
}

std::map<std::string, std::string> processEnvironment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::map<std::string, std::string> env;
  std::istringstream entries(bytes.str());
  for (std::string entry; std::getline(entries, entry, '\0');) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Nothing the caller planted: no PSModulePath, TEMP or TMP at all, nothing but the variables
// passed on by name, and no value naming the planted folder.
void expectNothingPlanted(const std::map<std::string, std::string>& env, const std::string& planted,
                          const std::string& path, const std::string& who) {
  for (const char* name : {"PSModulePath", "TEMP", "TMP", "TMPDIR"}) {
    EXPECT_EQ(env.count(name), 0u) << who << " got " << name;
  }
  for (const auto& [name, value] : env) {
    EXPECT_EQ(kPassedOn.count(name), 1u) << who << " got " << name << "=" << value;
    EXPECT_EQ(value.find(planted), std::string::npos) << who << " got " << name << "=" << value;
  }
  ASSERT_EQ(env.count("PATH"), 1u) << who;
  EXPECT_EQ(env.at("PATH"), path) << who;
}

TEST_F(ConnectTest, StartedProgramsNeverGetTheCallersModulePathSearchPathOrTemp) {
  // A module folder of the user's with a module that exports the route cmdlets, and the
  // variables a user can set for the elevated processes they start later.
  const std::string planted = root_.Join("planted");
  fs::create_directories(planted + "/Modules/NetTCPIP");
  fs::create_directories(planted + "/bin");
  fs::create_directories(planted + "/temp");
  std::ofstream(planted + "/Modules/NetTCPIP/NetTCPIP.psm1")
      << "function Get-NetRoute { 'planted' }\nfunction New-NetRoute { 'planted' }\n";
  auto env = Env();
  // On POSIX the absolute folders of PATH stand for the system directory: the tools are taken
  // from there, by the relay helper too. What Windows makes of a planted PATH shows in the
  // builder's own test; here a relative entry must not get through.
  const std::string path = absoluteEntries(env.Get("PATH").value_or(""));
  env.Set("PATH", env.Get("PATH").value_or("") + ":planted/bin");
  env.Set("PSModulePath", planted + "/Modules:" + env.Get("PSModulePath").value_or(""));
  env.Set("TEMP", planted + "/temp");
  env.Set("TMP", planted + "/temp");
  auto run = [&env](const std::vector<std::string>& args) {
    return testsupport::RunProgram(QUELMARIS_EXE, args, env, {}, std::chrono::seconds(90));
  };

  BreakUDP();
  OfferRelay();
  auto connect = run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(connect.exitStatus, 0) << connect.err;
  ASSERT_EQ(Connection()->Transport, "tcp_tls");
  const auto helpers = Helpers();
  ASSERT_EQ(helpers.size(), 1u);
  const auto helperEnv = processEnvironment(helpers[0]);
  expectNothingPlanted(helperEnv, planted, path, "the relay helper");
  // What it needs to find the store and trust the relay, as its starter did: the very folder
  // its starter took the store from.
  ASSERT_EQ(helperEnv.count("LOCALAPPDATA"), 1u);
  EXPECT_EQ(helperEnv.at("LOCALAPPDATA"), env.Get("LOCALAPPDATA").value_or(""));
  EXPECT_EQ(helperEnv.count("SSL_CERT_FILE"), 1u);

  (void)run({"leak-check"});
  auto disconnect = run({"disconnect"});
  ASSERT_EQ(disconnect.exitStatus, 0) << disconnect.err;

  std::set<std::string> tools;
  std::set<std::string> scripts;
  for (const auto& call : world_.Calls()) {
    tools.insert(call.tool);
    expectNothingPlanted(call.env, planted, path,
                         call.tool + " " + (call.args.empty() ? "" : call.args[0]));
    if (call.tool != "powershell.exe") continue;
    ASSERT_EQ(call.args.size(), 4u);
    EXPECT_EQ(call.args[0], "-NoProfile");
    EXPECT_EQ(call.args[1], "-NonInteractive");
    const std::string& script = call.args[3];
    EXPECT_TRUE(
        script.starts_with("Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\NetTCPIP.psd1'),"))
        << script;
    for (const char* cmdlet : {"New-NetRoute", "Remove-NetRoute", "Get-DnsClientServerAddress"}) {
      if (script.find(cmdlet) != std::string::npos) scripts.insert(cmdlet);
    }
  }
  EXPECT_EQ(tools, (std::set<std::string>{"icacls.exe", "powershell.exe", "sc.exe", "wg.exe",
                                          "wireguard.exe"}));
  // The bypass route made and removed, and the snapshot read.
  EXPECT_EQ(scripts, (std::set<std::string>{"New-NetRoute", "Remove-NetRoute",
                                            "Get-DnsClientServerAddress"}));
}

}  // namespace
}  // namespace quelmaris::e2e
