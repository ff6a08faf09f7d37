// self-test as a process: one line, no tools, no network, nothing left behind, the user's
// records untouched.
#include <gtest/gtest.h>

#include "e2e/read_only_fixture.h"

namespace quelmaris::e2e {
namespace {

// Adds nothing to the read-only fixture; the tests use its tmp_, world_ and fake_ members together
// with Store, StoreFiles and Env.
class SelfTestCommand : public ReadOnlyCommandTest {};

// The exact line a passing self-test prints, trailing newline included; both passing tests compare
// standard output with it byte for byte.
const std::string kPassed = "Quelmaris Windows 客户端自检通过；未安装驱动或创建 VPN 连接。\n";

TEST_F(SelfTestCommand, PassesAndLeavesNothingBehind) {
  // An identity is saved first so the end of the test can show that self-test leaves an existing
  // user record as it was.
  cli::Identity identity{SecretBytes("user-private"), "user-public", "user-device"};
  ASSERT_EQ(Store().Save(cli::kIdentityRecord, identity), std::nullopt);
  const auto before = StoreFiles();

  auto env = Env();
  env.Set("QUELMARIS_API_URL", "https://127.0.0.1:1");  // no network needed
  // The extra argument "ignored" must not change the outcome, and the unreachable API address
  // means any request would have failed the run.
  auto r = Run({"self-test", "ignored"}, env);
  EXPECT_EQ(r.out, kPassed);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  // Whatever self-test creates in the temporary folder must be gone by the time it exits.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));
  EXPECT_EQ(StoreFiles(), before);
  EXPECT_TRUE(world_.Calls().empty());
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(SelfTestCommand, WithoutAnyUserStore) {
  auto r = Run({"self-test"});
  EXPECT_EQ(r.out, kPassed);
  EXPECT_EQ(r.exitStatus, 0);
  // Nothing was saved beforehand, so the store directory must still not exist: self-test does not
  // create it.
  EXPECT_FALSE(std::filesystem::exists(StoreDir()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));
}

TEST_F(SelfTestCommand, UnusableTemporaryFolderIsFatal) {
  auto env = Env();
  // TMPDIR names a folder that does not exist, so the command cannot make its working folder; the
  // one-line error must name that folder's prefix.
  env.Set("TMPDIR", tmp_.Join("missing"));
  auto r = Run({"self-test"}, env);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("错误： ")) << r.err;
  EXPECT_NE(r.err.find("quelmaris-windows-self-test-"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quelmaris::e2e
