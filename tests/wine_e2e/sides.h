#pragma once

// The two builds of the program, each in a sandbox world of its own kind (support/sandbox_world.h):
// the Linux build with the fake tools at the places it looks for them, and the Windows build under
// Wine, in a prefix whose WireGuard folder and system folder hold the fake tools' Windows face
// (tests/fake_tool_shim), which forwards every start to the same Linux-side fake.
#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/sandbox_world.h"
#include "support/temp_dir.h"
#include "support/tool_forwarder.h"

namespace quelmaris::wine_e2e {

// What one build printed and how it ended.
using Outcome = testsupport::ProgramResult;

// The parts both sides offer the steps.
class Side {
 public:
  virtual ~Side() = default;

  // Runs the program with `args` and `input` on standard input.
  virtual Outcome Run(const std::vector<std::string>& args, const std::string& input = {}) = 0;
  // The program's store folder and its runtime folder, as paths of this machine.
  virtual std::string StoreDir() const = 0;
  std::string RuntimeDir() const { return StoreDir() + "/runtime"; }
  // The store folder as the program names it (a Windows path under Wine).
  virtual std::string ProgramStoreDir() const = 0;
  // A stored record decrypted, as its JSON; null when it cannot be read.
  virtual nlohmann::json Record(const std::string& name) = 0;
  // Stores `record` as the program would; false when that failed.
  virtual bool SaveRecord(const std::string& name, const nlohmann::json& record) = 0;
  // Processes of this side's relay helpers that still run (found by their command lines).
  virtual std::vector<pid_t> Helpers() const = 0;
  // The name the build gives its compiler in "toolchainVersion".
  virtual std::string ToolchainPrefix() const = 0;

  testsupport::SandboxWorld& World() { return world_; }

 protected:
  testsupport::SandboxWorld world_;
};

// The Linux build (QUELMARIS_EXE), its store key under a home folder of its own.
class LinuxSide final : public Side {
 public:
  LinuxSide();

  Outcome Run(const std::vector<std::string>& args, const std::string& input = {}) override;
  std::string StoreDir() const override;
  std::string ProgramStoreDir() const override { return StoreDir(); }
  nlohmann::json Record(const std::string& name) override;
  bool SaveRecord(const std::string& name, const nlohmann::json& record) override;
  std::vector<pid_t> Helpers() const override;
  std::string ToolchainPrefix() const override { return "g++ "; }

 private:
  testsupport::TempDir root_;
};

// Where the Windows side's programs are; read from the environment that scripts/test-windows
// sets.
struct WineSettings {
  std::string exe;     // QUELMARIS_WINE_EXE: the Windows build of the program
  std::string shim;    // QUELMARIS_WINE_TOOL_SHIM: quelmaris_fake_tool_shim.exe
  std::string helper;  // QUELMARIS_WINE_HELPER: quelmaris_wine_e2e_helper.exe
  std::string prefix;  // WINEPREFIX, whose wineserver already runs
  std::string wine = "/usr/lib/wine/wine64";

  // The error names the first variable missing.
  static std::optional<WineSettings> FromEnvironment(std::string& error);
};

// The Windows build under Wine. Making one trusts the world's CA in the prefix, puts the shim at
// the five tools' places and starts with an empty store; the prefix's own tools come back when it
// goes away.
class WineSide final : public Side {
 public:
  explicit WineSide(WineSettings settings);
  ~WineSide() override;

  Outcome Run(const std::vector<std::string>& args, const std::string& input = {}) override;
  std::string StoreDir() const override;
  std::string ProgramStoreDir() const override;
  nlohmann::json Record(const std::string& name) override;
  bool SaveRecord(const std::string& name, const nlohmann::json& record) override;
  std::vector<pid_t> Helpers() const override;
  std::string ToolchainPrefix() const override { return "mingw-w64 g++ "; }

  // Where the program must have started each tool from.
  static std::string ToolPath(const std::string& tool);
  // A run of the helper program (tests/wine_e2e_helper).
  Outcome RunHelper(const std::vector<std::string>& args, const std::string& input = {});

 private:
  Outcome runWine(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input, const testsupport::Environment& env);
  std::string hostPath(const std::string& windowsPath) const;
  // Ends this side's helpers, gives the prefix its own tools back and removes the store.
  void restorePrefix();

  WineSettings settings_;
  std::string user_;
  testsupport::Environment env_;
  std::unique_ptr<testsupport::ToolForwarder> forwarder_;
  testsupport::TempDir saved_;  // the prefix's own tools while the shims stand in their place
  std::vector<std::string> replaced_;
  bool madeWireGuardFolder_ = false;
};

}  // namespace quelmaris::wine_e2e
