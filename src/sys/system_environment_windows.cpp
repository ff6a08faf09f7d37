#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sys/system_environment.h"
#include "sys/utf16.h"
#include "sys/wine.h"

namespace quelmaris::sys {
namespace {

// The defaults of a Windows installation; the variable itself may have been changed by the user.
constexpr const wchar_t* kPathExtensions = L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

std::optional<std::wstring> folder(UINT (*ask)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = ask(buffer, MAX_PATH);
  if (length == 0 || length > MAX_PATH) return std::nullopt;
  return std::wstring(buffer, length);
}

std::optional<std::wstring> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::optional<std::wstring> result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) &&
      path != nullptr) {
    result = std::wstring(path);
  }
  ::CoTaskMemFree(path);
  return result;
}

std::wstring processorArchitecture() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return L"AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return L"ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return L"x86";
    default:
      return L"";
  }
}

// This process's variables whose names begin with "WINE": the prefix and the server that a
// program started under Wine needs to join this one.
std::vector<std::wstring> wineVariables() {
  std::vector<std::wstring> found;
  LPWCH block = ::GetEnvironmentStringsW();
  if (block == nullptr) return found;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += ::lstrlenW(entry) + 1) {
    const std::wstring text(entry);
    if (text.rfind(L"WINE", 0) == 0 && text.find(L'=') != std::wstring::npos) {
      found.push_back(text);
    }
  }
  ::FreeEnvironmentStringsW(block);
  return found;
}

std::wstring nameOf(const std::wstring& entry) { return entry.substr(0, entry.find(L'=')); }

}  // namespace

std::vector<std::string> SystemEnvironment() {
  std::vector<std::wstring> entries;
  auto add = [&entries](const wchar_t* name, const std::optional<std::wstring>& value) {
    if (value && !value->empty()) entries.push_back(std::wstring(name) + L"=" + *value);
  };

  const auto windows = folder(::GetSystemWindowsDirectoryW);
  const auto system = folder(::GetSystemDirectoryW);
  add(L"SystemRoot", windows);
  add(L"windir", windows);
  if (windows && windows->size() >= 2 && (*windows)[1] == L':') {
    add(L"SystemDrive", windows->substr(0, 2));
  }
  if (windows) {
    add(L"TEMP", *windows + L"\\Temp");
    add(L"TMP", *windows + L"\\Temp");
  }
  if (system) {
    const std::wstring powerShell = *system + L"\\WindowsPowerShell\\v1.0";
    add(L"ComSpec", *system + L"\\cmd.exe");
    std::wstring path = *system;
    if (windows) path += L";" + *windows;
    path += L";" + *system + L"\\Wbem;" + powerShell + L"\\";
    add(L"Path", path);
    add(L"PSModulePath", powerShell + L"\\Modules");
  }
  add(L"PATHEXT", std::wstring(kPathExtensions));
  add(L"OS", std::wstring(L"Windows_NT"));
  add(L"PROCESSOR_ARCHITECTURE", processorArchitecture());
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  add(L"NUMBER_OF_PROCESSORS", std::to_wstring(info.dwNumberOfProcessors));
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(computer, &computerLength)) {
    add(L"COMPUTERNAME", std::wstring(computer, computerLength));
  }

  add(L"ProgramData", knownFolder(FOLDERID_ProgramData));
  add(L"ALLUSERSPROFILE", knownFolder(FOLDERID_ProgramData));
  add(L"PUBLIC", knownFolder(FOLDERID_Public));
  add(L"ProgramFiles", knownFolder(FOLDERID_ProgramFiles));
  add(L"ProgramFiles(x86)", knownFolder(FOLDERID_ProgramFilesX86));
  add(L"ProgramW6432", knownFolder(FOLDERID_ProgramFilesX64));
  add(L"CommonProgramFiles", knownFolder(FOLDERID_ProgramFilesCommon));
  add(L"CommonProgramFiles(x86)", knownFolder(FOLDERID_ProgramFilesCommonX86));
  add(L"CommonProgramW6432", knownFolder(FOLDERID_ProgramFilesCommonX64));
  // The account's own folders, as the system knows them for this token. StartDetached puts
  // its own LOCALAPPDATA in place of this one, so that the relay helper finds the store where
  // its starter did.
  add(L"USERPROFILE", knownFolder(FOLDERID_Profile));
  add(L"APPDATA", knownFolder(FOLDERID_RoamingAppData));
  add(L"LOCALAPPDATA", knownFolder(FOLDERID_LocalAppData));

  if (RunningUnderWine()) {
    for (auto& entry : wineVariables()) entries.push_back(std::move(entry));
  }

  // The order that CreateProcess expects of a block: by name, in upper case.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring left = nameOf(a);
    const std::wstring right = nameOf(b);
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::vector<std::string> narrow;
  narrow.reserve(entries.size());
  for (const auto& entry : entries) narrow.push_back(Narrow(entry));
  return narrow;
}

}  // namespace quelmaris::sys
