#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "sys/env.h"
#include "sys/system_environment.h"

namespace quelmaris::sys {
namespace {

// The variables passed on, each by name; nothing else of this process reaches a started program.
constexpr std::array<std::string_view, 7> kPassedOn = {
    // Stand in for the folders that Windows answers from the account: the relay helper finds
    // the store, and its per-user key, where its starter did.
    "LOCALAPPDATA",
    "ProgramFiles",
    "HOME",
    // The trust the relay helper checks its server against; the machine's store on Windows.
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    // The tests' and the demo's fake tools find their world through these.
    "QUELMARIS_FAKE_WORLD",
    "QUELMARIS_FAKE_DOS_DEVICES",
};

// The stand-in's system directory: the absolute folders of the search path, the only ones
// FindSystemTool takes a tool from, so that the relay helper finds the same tools as its
// starter. On Windows the tools come from the system directory whatever PATH says.
std::string systemToolFolders(std::string_view path) {
  std::string folders;
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') continue;
    if (!folders.empty()) folders += ':';
    folders += entry;
  }
  return folders;
}

}  // namespace

std::vector<std::string> SystemEnvironment() {
  std::vector<std::string> entries{"PATH=" + systemToolFolders(GetEnv("PATH").value_or(""))};
  for (auto name : kPassedOn) {
    if (auto value = GetEnv(name)) entries.push_back(std::string(name) + "=" + *value);
  }
  std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return ToLowerASCII(a.substr(0, a.find('='))) < ToLowerASCII(b.substr(0, b.find('=')));
  });
  return entries;
}

}  // namespace quelmaris::sys
