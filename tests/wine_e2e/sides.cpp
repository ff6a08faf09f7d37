/*
 * Sets up and drives the two builds under test. LinuxSide runs the native program with HOME,
 * TMPDIR and TZ pointing into its own temporary root. WineSide runs the Windows build through Wine
 * with an environment it builds once in its constructor. That constructor empties the store, puts
 * the shim at each tool's Windows place after saving any original, writes the forwarder's address
 * beside each shim and trusts the world's CA through the helper program; restorePrefix undoes this
 * on failure and on destruction. Records go straight through the secure store on Linux and through
 * the helper program under Wine.
 */
#include "wine_e2e/sides.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "securestore/store.h"
#include "support/fake_tools.h"
#include "support/json_value_from.h"
#include "support/relay_helpers.h"
#include "support/wine_path.h"

namespace quelmaris::wine_e2e {
namespace {

namespace fs = std::filesystem;

// Every run of the program or the helper, native or under Wine, is limited to three minutes.
constexpr auto kRunLimit = std::chrono::minutes(3);
// Both sides run in the same zone, whose non-zero offset keeps a wrong zone visible after
// normalising.
constexpr const char* kTimeZone = "Asia/Shanghai";
// Where each fake tool shim finds the forwarder (tests/fake_tool_shim).
constexpr const char* kAddressFile = "quelmaris-fake-tool.address";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as "", which FromEnvironment treats as missing.
  return value != nullptr ? value : "";
}

}  // namespace

LinuxSide::LinuxSide() {
  // These folders must exist before Run and Record point HOME and TMPDIR at them.
  fs::create_directories(root_.Join("home"));
  fs::create_directories(root_.Join("tmp"));
}

Outcome LinuxSide::Run(const std::vector<std::string>& args, const std::string& input) {
  auto env = testsupport::Environment::Current();
  world_.ApplyTo(env);
  // Set after ApplyTo, so these three values win over any the world put in `env`.
  env.Set("HOME", root_.Join("home"));
  env.Set("TMPDIR", root_.Join("tmp"));
  env.Set("TZ", kTimeZone);
  return testsupport::RunProgram(QUELMARIS_EXE, args, env, input, kRunLimit);
}

std::string LinuxSide::StoreDir() const { return world_.Tools().LocalAppData() + "/QuelmarisVPN"; }

nlohmann::json LinuxSide::Record(const std::string& name) {
  // The store's per-user key lives under HOME: read it as the program did.
  testsupport::ScopedEnvironment home;
  // HOME points at this side's home for the store call, so the store uses the same per-user key
  // the program used.
  home.Set("HOME", root_.Join("home"));
  nlohmann::json record;
  const auto err =
      securestore::Store::New(StoreDir()).Load(name, [&record](const nlohmann::json& json) {
        record = json;
        return Status();
      });
  // Any load failure, including a record that does not exist, gives JSON null.
  if (err) return nullptr;
  return record;
}

bool LinuxSide::SaveRecord(const std::string& name, const nlohmann::json& record) {
  testsupport::ScopedEnvironment home;
  home.Set("HOME", root_.Join("home"));
  // Save returns a value that tests true on failure, hence the negation.
  return !securestore::Store::New(StoreDir()).Save(name, testsupport::JsonValueFrom(record));
}

std::vector<pid_t> LinuxSide::Helpers() const { return testsupport::RelayHelpersIn(RuntimeDir()); }

std::optional<WineSettings> WineSettings::FromEnvironment(std::string& error) {
  WineSettings settings;
  const std::pair<const char*, std::string*> variables[] = {
      {"QUELMARIS_WINE_EXE", &settings.exe},
      {"QUELMARIS_WINE_TOOL_SHIM", &settings.shim},
      {"QUELMARIS_WINE_HELPER", &settings.helper},
      {"WINEPREFIX", &settings.prefix},
  };
  // Variables are read in array order, and the first empty one ends the search with its name in
  // `error`. `wine` keeps its default.
  for (const auto& [name, field] : variables) {
    *field = variable(name);
    if (field->empty()) {
      error = std::string(name) +
              " is not set: this run needs the Windows build and the Wine prefix that "
              "scripts/test-windows prepares";
      return std::nullopt;
    }
  }
  return settings;
}

WineSide::WineSide(WineSettings settings) : settings_(std::move(settings)) {
  const passwd* account = ::getpwuid(::getuid());
  if (account == nullptr) throw std::runtime_error("no user name for this uid");
  user_ = account->pw_name;

  // The forwarder is made before env_ is filled because its address goes into env_ and into the
  // address files.
  forwarder_ = std::make_unique<testsupport::ToolForwarder>(world_.Tools().WorldDir(),
                                                            settings_.prefix + "/dosdevices");
  env_ = testsupport::Environment::Current();
  world_.ApplyTo(env_);
  // Wine sets the folders from its prefix; the tools' places are the prefix's.
  for (const char* name :
       {"ProgramFiles", "LOCALAPPDATA", "QUELMARIS_FAKE_WORLD", "SSL_CERT_FILE"}) {
    env_.Unset(name);
  }
  // PATH is reset to this process's own value, undoing any change ApplyTo made.
  env_.Set("PATH", variable("PATH"));
  env_.Set("WINEPREFIX", settings_.prefix);
  // Turns off Wine's debug channels so their messages stay out of the program's output.
  env_.Set("WINEDEBUG", "-all");
  // Without it Wine runs its own sc.exe, icacls.exe and powershell.exe whatever lies in
  // system32.
  env_.Set("WINEDLLOVERRIDES", "sc.exe,icacls.exe,powershell.exe=n");
  env_.Set("QUELMARIS_FAKE_TOOL_ADDRESS", forwarder_->Address());
  env_.Set("TZ", kTimeZone);

  // Each WineSide starts with an empty store.
  fs::remove_all(StoreDir());
  // Checked before any tool is copied, so restorePrefix removes the WireGuard folder only when
  // this constructor created it.
  madeWireGuardFolder_ = !fs::exists(fs::path(hostPath(ToolPath("wg.exe"))).parent_path());
  try {
    for (const char* tool : {"wireguard.exe", "wg.exe", "sc.exe", "icacls.exe", "powershell.exe"}) {
      const fs::path place = hostPath(ToolPath(tool));
      fs::create_directories(place.parent_path());
      // An existing original is saved before the shim overwrites it. restorePrefix copies it back,
      // or deletes the shim when nothing was saved.
      if (fs::exists(place)) fs::copy_file(place, fs::path(saved_.Path()) / tool);
      // The tool is listed before the shim copy, so restorePrefix also clears a place whose copy
      // failed.
      replaced_.push_back(tool);
      fs::copy_file(settings_.shim, place, fs::copy_options::overwrite_existing);
      // The program starts its tools with an environment of the system's values only, so the
      // shims find the forwarder through a file beside them.
      std::ofstream(place.parent_path() / kAddressFile) << forwarder_->Address();
    }
  } catch (const fs::filesystem_error&) {
    // A constructor that throws never runs the destructor, so the partial changes are undone here
    // before rethrowing.
    restorePrefix();
    throw;
  }
  // The CA file is given to the helper as its Windows path, after the shims are in place.
  const auto trusted = RunHelper({"trust-root", testsupport::WinePath(world_.CA().CACertFile())});
  if (trusted.exitStatus != 0) {
    // A failed trust step also undoes the shims and store before the constructor throws.
    restorePrefix();
    throw std::runtime_error("trusting the test CA in the prefix failed: " + trusted.err);
  }
}

WineSide::~WineSide() { restorePrefix(); }

void WineSide::restorePrefix() {
  // Relay helpers still running from this side's runtime folder are killed outright before files
  // are touched.
  for (pid_t pid : Helpers()) ::kill(pid, SIGKILL);
  for (const auto& tool : replaced_) {
    const fs::path place = hostPath(ToolPath(tool));
    const fs::path original = fs::path(saved_.Path()) / tool;
    // Errors go into error_code and are ignored, so restoring continues past a failure and does
    // not throw from the destructor.
    std::error_code ignored;
    if (fs::exists(original)) {
      fs::copy_file(original, place, fs::copy_options::overwrite_existing, ignored);
    } else {
      fs::remove(place, ignored);
    }
    fs::remove(place.parent_path() / kAddressFile, ignored);
  }
  // Once cleared, a later call leaves the tool places alone.
  replaced_.clear();
  std::error_code ignored;
  if (madeWireGuardFolder_)
    fs::remove_all(fs::path(hostPath(ToolPath("wg.exe"))).parent_path(), ignored);
  fs::remove_all(StoreDir(), ignored);
}

std::string WineSide::ToolPath(const std::string& tool) {
  // For example, ToolPath("sc.exe") is C:\windows\system32\sc.exe, and both WireGuard tools live
  // under Program Files.
  if (tool == "wireguard.exe" || tool == "wg.exe") return "C:\\Program Files\\WireGuard\\" + tool;
  if (tool == "powershell.exe") {
    return "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe";
  }
  return "C:\\windows\\system32\\" + tool;
}

std::string WineSide::hostPath(const std::string& windowsPath) const {
  // The two-character drive "C:" is dropped and the rest is placed under the prefix's c: link with
  // "/" separators: C:\windows\system32\sc.exe becomes
  // <prefix>/dosdevices/c:/windows/system32/sc.exe.
  std::string path = settings_.prefix + "/dosdevices/c:";
  for (char c : windowsPath.substr(2)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

std::string WineSide::ProgramStoreDir() const {
  return "C:\\users\\" + user_ + "\\AppData\\Local\\QuelmarisVPN";
}

// The host path of the folder the program names, so StoreDir and RuntimeDir reach the files the
// Windows build writes.
std::string WineSide::StoreDir() const { return hostPath(ProgramStoreDir()); }

Outcome WineSide::Run(const std::vector<std::string>& args, const std::string& input) {
  return runWine(settings_.exe, args, input, env_);
}

Outcome WineSide::RunHelper(const std::vector<std::string>& args, const std::string& input) {
  return runWine(settings_.helper, args, input, env_);
}

Outcome WineSide::runWine(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const testsupport::Environment& env) {
  // Wine takes the Windows program as its first argument, followed by the program's own arguments.
  std::vector<std::string> wineArgs = {program};
  wineArgs.insert(wineArgs.end(), args.begin(), args.end());
  Outcome outcome;
  // Now and then Wine fails before the program runs at all; such a start, which printed
  // nothing, is made again (as scripts/wine-run does).
  for (int attempt = 1; attempt <= 3; ++attempt) {
    outcome = testsupport::RunProgram(settings_.wine, wineArgs, env, input, kRunLimit);
    // A run is retried only when it failed and wrote nothing to either stream; a failure with
    // output is a real outcome. After a third silent failure, that last outcome is returned.
    if (outcome.exitStatus == 0 || !outcome.out.empty() || !outcome.err.empty()) break;
    std::cerr << "wine e2e: Wine ended with status " << outcome.exitStatus << " before " << program
              << " printed anything (try " << attempt << " of 3)\n";
  }
  return outcome;
}

nlohmann::json WineSide::Record(const std::string& name) {
  const auto read = RunHelper({"record", name});
  // A failed helper gives null, as LinuxSide::Record does for a failed load.
  if (read.exitStatus != 0) return nullptr;
  // Parsing without exceptions gives a discarded value on bad JSON, which becomes null.
  auto record = nlohmann::json::parse(read.out, nullptr, false);
  return record.is_discarded() ? nlohmann::json(nullptr) : record;
}

bool WineSide::SaveRecord(const std::string& name, const nlohmann::json& record) {
  // The record goes to the helper as JSON text on standard input.
  return RunHelper({"save-record", name}, record.dump()).exitStatus == 0;
}

std::vector<pid_t> WineSide::Helpers() const {
  // Helpers are searched by the Windows form of the runtime folder, as it appears in their command
  // lines under Wine.
  return testsupport::RelayHelpersIn(ProgramStoreDir() + "\\runtime");
}

}  // namespace quelmaris::wine_e2e
