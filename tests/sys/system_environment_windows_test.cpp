// The environment of the programs an elevated run starts: built from the system's own answers,
// whatever this process's variables say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/wine_path.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/system_environment.h"
#include "sys/utf16.h"

namespace quelmaris::sys {
namespace {

using testsupport::ScopedVariable;

using ::testing::HasSubstr;
using ::testing::Not;

// Built once on the first call and shared by every test below; the returned reference stays valid
// for the life of the process.
const std::string& child() {
  static const std::string path = testsupport::WinePath(QUELMARIS_WINE_CHILD);
  return path;
}

// Variable names in upper case, as Windows compares them, with their values.
std::map<std::string, std::string> byName(const std::vector<std::string>& entries) {
  // Entries with no '=' or with '=' first, such as a hidden "=C:=..." drive entry, are skipped.
  // Names differing only in case collapse to one key and the later entry wins: "Path=a" then
  // "PATH=b" gives PATH → "b".
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    // The cast to unsigned char keeps bytes of UTF-8 names valid arguments to toupper.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  // getline splits on '\n' only, so a final newline adds no empty entry and any '\r' stays on its
  // line.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string windowsFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  // On success n is the length without the terminating null, so the string holds exactly the
  // folder; if the call fails n is 0 and the result is empty.
  const UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  return Narrow(std::wstring(buffer, n));
}

std::string systemFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return Narrow(std::wstring(buffer, n));
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  // KF_FLAG_DONT_VERIFY returns the folder's path without checking that it exists; on failure the
  // result stays empty, and CoTaskMemFree accepts the null pointer left behind.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)))
    out = Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports wine_get_version, so finding it tells Wine from Windows.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A marker: expectSystemValues fails on any value that contains it.
constexpr const char* kPlanted = "C:\\Users\\Planted";

// What a user can set for the elevated processes they start later (HKCU\Environment).
struct PlantedVariables {
  ScopedVariable modules{"PSModulePath",
                         std::string(kPlanted) + "\\Documents\\WindowsPowerShell\\Modules"};
  // The planted folder goes in front and the current PATH stays behind it, so programs this
  // process starts are still found.
  ScopedVariable path{"PATH", std::string(kPlanted) + "\\bin;" + GetEnv("PATH").value_or("")};
  ScopedVariable temp{"TEMP", std::string(kPlanted) + "\\Temp"};
  ScopedVariable tmp{"TMP", std::string(kPlanted) + "\\Temp"};
  // SystemRoot is planted too, so the expected Windows folder has to come from
  // GetSystemWindowsDirectoryW rather than from the variable.
  ScopedVariable root{"SystemRoot", kPlanted};
  ScopedVariable comSpec{"ComSpec", std::string(kPlanted) + "\\cmd.exe"};
  ScopedVariable programFiles{"ProgramFiles", std::string(kPlanted) + "\\Program Files"};
  ScopedVariable localAppData{"LOCALAPPDATA", std::string(kPlanted) + "\\AppData\\Local"};
  ScopedVariable other{"QUELMARIS_PLANTED", "1"};
};

// `starterLocalAppData`: the one variable that a detached program (the relay helper) takes from
// its starter, so that it finds the store where the starter did.
void expectSystemValues(const std::map<std::string, std::string>& env,
                        const std::optional<std::string>& starterLocalAppData = std::nullopt) {
  // Every expected value comes from a system call, never from this process's variables; names are
  // looked up upper-case because byName upper-cases them.
  const std::string windows = windowsFolder();
  const std::string system = systemFolder();
  EXPECT_EQ(env.at("SYSTEMROOT"), windows);
  EXPECT_EQ(env.at("WINDIR"), windows);
  // The drive is the first two characters of the Windows folder, e.g. "C:\windows" gives "C:".
  EXPECT_EQ(env.at("SYSTEMDRIVE"), windows.substr(0, 2));
  EXPECT_EQ(env.at("COMSPEC"), system + "\\cmd.exe");
  EXPECT_EQ(env.at("PSMODULEPATH"), system + "\\WindowsPowerShell\\v1.0\\Modules");
  EXPECT_EQ(env.at("TEMP"), windows + "\\Temp");
  EXPECT_EQ(env.at("TMP"), windows + "\\Temp");
  // The order is fixed; with "C:\windows\system32" this is
  // "C:\windows\system32;C:\windows;C:\windows\system32\Wbem;C:\windows\system32\WindowsPowerShell\v1.0\",
  // ending in a backslash.
  EXPECT_EQ(env.at("PATH"), system + ";" + windows + ";" + system + "\\Wbem;" + system +
                                "\\WindowsPowerShell\\v1.0\\");
  EXPECT_EQ(env.at("PROGRAMFILES"), knownFolder(FOLDERID_ProgramFiles));
  EXPECT_EQ(env.at("PROGRAMDATA"), knownFolder(FOLDERID_ProgramData));
  EXPECT_EQ(env.at("LOCALAPPDATA"),
            starterLocalAppData.value_or(knownFolder(FOLDERID_LocalAppData)));
  for (const auto& [name, value] : env) {
    // When the starter's LOCALAPPDATA is expected it is the planted value itself, so that one name
    // is exempt from the marker check.
    if (starterLocalAppData && name == "LOCALAPPDATA") continue;
    EXPECT_THAT(value, Not(HasSubstr(kPlanted))) << name;
  }
  EXPECT_EQ(env.count("QUELMARIS_PLANTED"), 0u);
}

TEST(SystemEnvironmentWindows, IsBuiltFromTheSystemNotFromThisProcess) {
  PlantedVariables planted;
  const auto entries = SystemEnvironment();
  const auto env = byName(entries);
  expectSystemValues(env);
  // Nothing of this process but what Wine itself needs to start a program.
  const std::set<std::string> known = {"ALLUSERSPROFILE",
                                       "APPDATA",
                                       "COMMONPROGRAMFILES",
                                       "COMMONPROGRAMFILES(X86)",
                                       "COMMONPROGRAMW6432",
                                       "COMPUTERNAME",
                                       "COMSPEC",
                                       "LOCALAPPDATA",
                                       "NUMBER_OF_PROCESSORS",
                                       "OS",
                                       "PATH",
                                       "PATHEXT",
                                       "PROCESSOR_ARCHITECTURE",
                                       "PROGRAMDATA",
                                       "PROGRAMFILES",
                                       "PROGRAMFILES(X86)",
                                       "PROGRAMW6432",
                                       "PSMODULEPATH",
                                       "PUBLIC",
                                       "SYSTEMDRIVE",
                                       "SYSTEMROOT",
                                       "TEMP",
                                       "TMP",
                                       "USERPROFILE",
                                       "WINDIR"};
  for (const auto& [name, value] : env) {
    // Names starting with "WINE" are allowed only when running under Wine.
    const bool wine = underWine() && name.rfind("WINE", 0) == 0;
    EXPECT_TRUE(known.count(name) == 1 || wine) << name;
  }
  // Sorted by name without regard to case, as CreateProcess expects.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    std::string a = entries[i - 1].substr(0, entries[i - 1].find('='));
    std::string b = entries[i].substr(0, entries[i].find('='));
    for (auto& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A strict less-than also fails on two names equal but for case, so the list must be sorted
    // and free of such duplicates.
    EXPECT_LT(a, b);
  }
}

TEST(SystemEnvironmentWindows, AStartedProgramGetsItWholeAndNothingPlanted) {
  PlantedVariables planted;
  auto r = RunProgram(child(), {"script", "env"},
                      RunOptions().Collect(Capture::Output).Environment(SystemEnvironment()));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  const auto env = byName(lines(r.output.view()));
  expectSystemValues(env);

  // Without it the program inherits this process's variables, planted ones included.
  auto inherited = RunProgram(child(), {"script", "env"}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(inherited.ok());
  // The planted module path shows up here, which is what tells the two runs apart.
  EXPECT_EQ(byName(lines(inherited.output.view())).at("PSMODULEPATH"),
            std::string(kPlanted) + "\\Documents\\WindowsPowerShell\\Modules");
}

// But for its starter's LOCALAPPDATA.
TEST(SystemEnvironmentWindows, ADetachedProgramGetsItToo) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("env.log");
  // Declared outside the block so the process can still be waited on after the planted variables'
  // scope has ended.
  std::optional<ProcessHandle> handle;
  {
    PlantedVariables planted;
    auto pid = StartDetached(child(), {"script", "env"}, log);
    ASSERT_TRUE(pid) << pid.error().Text();
    // If Open fails, for example because the program has already ended, the wait below is skipped
    // and the log polling alone gives it time.
    if (auto opened = ProcessHandle::Open(*pid)) handle.emplace(std::move(*opened));
  }
  if (handle) {
    ASSERT_TRUE(handle->WaitForEnd(std::chrono::seconds(30)));
  }
  std::string text;
  // Polls for up to 250 × 20 ms, about five seconds, until the mixed-case name appears in the log.
  for (int i = 0; i < 250 && text.find("PSModulePath=") == std::string::npos; ++i) {
    auto read = sys::ReadFile(log);
    if (read) text = *read;
    ::Sleep(20);
  }
  const auto env = byName(lines(text));
  ASSERT_EQ(env.count("PSMODULEPATH"), 1u) << text;
  // The planted LOCALAPPDATA was in effect when StartDetached ran, so the detached program still
  // carries it although the planted variables are gone now.
  expectSystemValues(env, std::string(kPlanted) + "\\AppData\\Local");
}

}  // namespace
}  // namespace quelmaris::sys
