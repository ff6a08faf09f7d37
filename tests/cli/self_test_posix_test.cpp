#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/self_test.h"
#include "securestore/store.h"
#include "securestore/store_fixture.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "sys/temp_dir.h"

namespace quelmaris::cli {
namespace {

// Every run gets TMPDIR of its own, to see what is left behind there.
class SelfTestTest : public securestore::SecureStoreTest {
 protected:
  void SetUp() override {
    SecureStoreTest::SetUp();
    tmpEnv_.Set("TMPDIR", tmp_.Path());
  }
  bool TempIsEmpty() const { return std::filesystem::is_empty(tmp_.Path()); }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnvironment tmpEnv_;
};

TEST_F(SelfTestTest, PassesAndLeavesNothingBehind) {
  std::string seenDir;
  SelfTestParts parts = SelfTestParts::Real();
  auto save = parts.save;
  parts.save = [&](const securestore::Store& store, const Identity& identity) {
    seenDir = store.Directory();
    EXPECT_EQ(identity.PrivateKey.size(), 18u);
    EXPECT_EQ(identity.PublicKey.size(), 17u);
    EXPECT_EQ(identity.DeviceID.size(), 11u);
    return save(store, identity);
  };
  std::string renderedKey;
  auto render = parts.render;
  parts.render = [&](const wireguard::Config& config) {
    renderedKey = std::string(config.PrivateKey.view());
    EXPECT_EQ(config.PeerPublicKey, renderedKey);
    EXPECT_EQ(config.Addresses, std::vector<std::string>{"10.64.0.2/32"});
    EXPECT_EQ(config.DNS, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
    EXPECT_EQ(config.MTU, 0);
    EXPECT_EQ(config.AllowedIPs, std::vector<std::string>{"0.0.0.0/0"});
    EXPECT_EQ(config.PersistentKeepalive, 25);
    EXPECT_TRUE(config.Endpoint.ends_with(":51820"));
    return render(config);
  };
  EXPECT_EQ(runSelfTest(parts), std::nullopt);
  EXPECT_EQ(renderedKey.size(), 44u);
  EXPECT_TRUE(renderedKey.ends_with("="));
  EXPECT_TRUE(std::filesystem::path(seenDir).filename().string().starts_with(
      "quelmaris-windows-self-test-"))
      << seenDir;
  EXPECT_EQ(std::filesystem::path(seenDir).parent_path(), std::filesystem::path(tmp_.Path()));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(SelfTestTest, ChangedRecordFailsTheRoundTrip) {
  const std::vector<std::function<void(Identity&)>> changes = {
      [](Identity& id) { id.PrivateKey.Resize(id.PrivateKey.size() - 1); },
      [](Identity& id) { id.PublicKey = "other"; },
      [](Identity& id) { id.DeviceID.clear(); },
  };
  for (const auto& change : changes) {
    SelfTestParts parts = SelfTestParts::Real();
    auto load = parts.load;
    parts.load = [&](const securestore::Store& store, Identity& identity) {
      auto err = load(store, identity);
      change(identity);
      return err;
    };
    Status err = runSelfTest(parts);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "DPAPI 往返自检失败");
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(SelfTestTest, LoadErrorFailsTheRoundTrip) {
  SelfTestParts parts = SelfTestParts::Real();
  parts.load = [](const securestore::Store&, Identity&) -> Status { return Error("broken"); };
  Status err = runSelfTest(parts);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "DPAPI 往返自检失败");
}

TEST_F(SelfTestTest, SaveErrorPassesThroughUnchanged) {
  SelfTestParts parts = SelfTestParts::Real();
  parts.save = [](const securestore::Store&, const Identity&) -> Status {
    return Error("写入记录失败: disk full");
  };
  Status err = runSelfTest(parts);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "写入记录失败: disk full");
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(SelfTestTest, RendererFailuresAndColonSyntax) {
  const std::vector<std::function<Result<SecretBytes>(const wireguard::Config&)>> renderers = {
      [](const wireguard::Config&) -> Result<SecretBytes> {
        return std::unexpected(Error("MTU must be between 576 and 9000"));
      },
      [](const wireguard::Config&) -> Result<SecretBytes> {
        return SecretBytes("[Interface]\nPrivateKey: abc\n");
      },
      [](const wireguard::Config&) -> Result<SecretBytes> {
        return SecretBytes("[Interface]\nPRIVATEKEY:abc\n");
      },
  };
  for (const auto& render : renderers) {
    SelfTestParts parts = SelfTestParts::Real();
    parts.render = render;
    Status err = runSelfTest(parts);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "WireGuard 配置渲染自检失败");
    EXPECT_TRUE(TempIsEmpty());
  }
  // A colon elsewhere (the endpoint's port) is fine.
  SelfTestParts parts = SelfTestParts::Real();
  parts.render = [](const wireguard::Config&) -> Result<SecretBytes> {
    return SecretBytes("[Interface]\nPrivateKey = abc\n[Peer]\nEndpoint = h:1\n");
  };
  EXPECT_EQ(runSelfTest(parts), std::nullopt);
}

TEST_F(SelfTestTest, UnusableTemporaryFolderFails) {
  tmpEnv_.Set("TMPDIR", tmp_.Join("missing/deeper"));
  Status err = runSelfTest(SelfTestParts::Real());
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("quelmaris-windows-self-test-"), std::string::npos) << err->Text();
}

TEST(TempDirectoryTest, MakesFreshDirectoriesAndRemovesThemWhole) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnvironment env;
  env.Set("TMPDIR", tmp.Path());
  auto a = sys::MakeTempDirectory("prefix-");
  auto b = sys::MakeTempDirectory("prefix-");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::filesystem::path(*a).filename().string().starts_with("prefix-"));
  EXPECT_EQ(std::filesystem::status(*a).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::create_directories(*a + "/x/y");
  EXPECT_EQ(sys::RemoveAll(*a), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*a));
  EXPECT_EQ(sys::RemoveAll(*a), std::nullopt);  // already gone
  EXPECT_EQ(sys::RemoveAll(*b), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

}  // namespace
}  // namespace quelmaris::cli
