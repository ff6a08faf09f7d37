#pragma once

// A temporary world for the commands that only look: fake WireGuard and Windows tools, a fake
// control plane, and the user's store under LOCALAPPDATA, all inside one temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/connection_records.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "support/expect_fatal.h"
#include "support/fake_control_plane.h"
#include "support/fake_tools.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quelmaris::e2e {

using testsupport::ExpectFatal;

class ReadOnlyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.InstallSystemTools();
    world_.InstallWireGuard();
    // The store's per-user key lives under HOME: the test and the program must share it.
    home_.Set("HOME", root_.Join("home"));
  }

  testsupport::Environment Env() const {
    auto env = testsupport::Environment::Current();
    world_.ApplyTo(env);
    env.Set("HOME", root_.Join("home"));
    env.Set("TMPDIR", tmp_.Path());
    env.Set("SSL_CERT_FILE", ca_.CACertFile());
    env.Set("QUELMARIS_API_URL", fake_.URL());
    // A fixed zone east of UTC, so local handshake times are predictable.
    env.Set("TZ", "UTC-8");
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.Unset(proxy);
    }
    return env;
  }

  testsupport::ProgramResult Run(const std::vector<std::string>& args) const {
    return testsupport::RunProgram(QUELMARIS_EXE, args, Env());
  }
  testsupport::ProgramResult Run(const std::vector<std::string>& args,
                                 const testsupport::Environment& env) const {
    return testsupport::RunProgram(QUELMARIS_EXE, args, env);
  }

  std::string StoreDir() const { return world_.LocalAppData() + "/QuelmarisVPN"; }
  securestore::Store Store() const { return securestore::Store::New(StoreDir()); }

  void SaveConnection(const cli::ConnectionState& state) const {
    ASSERT_EQ(Store().Save(cli::kConnectionRecord, state), std::nullopt);
  }
  void SaveSession(const std::string& email, bool verified, const Time& expiresAt) const {
    controlplane::Session session;
    session.Account.ID = "acc-1";
    session.Account.Email = email;
    session.Account.EmailVerified = verified;
    session.AccessToken = SecretBytes(kToken);
    session.ExpiresAt = expiresAt;
    ASSERT_EQ(cli::saveSession(Store(), session), std::nullopt);
  }

  // Every file below the store directory with its bytes, to prove that nothing was written.
  std::map<std::string, std::string> StoreFiles() const {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(StoreDir())) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(StoreDir())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      files[entry.path().string()] = bytes.str();
    }
    return files;
  }

  void TunnelRunning() const { world_.SetServiceState("RUNNING"); }

  static Time At(const std::string& text) {
    auto parsed = Time::ParseRFC3339(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Time());
  }

  static constexpr const char* kToken = "token-3f9a1c-secret";
  static constexpr const char* kPeer = "hNp0bW7pEYpBDeZk5dOGKk2rwtY3zT4b5pIhy9rLx2o=";

  testsupport::TempDir root_;
  testsupport::TempDir tmp_;
  testsupport::FakeWorld world_;
  testsupport::TestCA ca_;
  testsupport::FakeControlPlane fake_{ca_};
  testsupport::ScopedEnvironment home_;
};

}  // namespace quelmaris::e2e
