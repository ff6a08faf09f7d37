/*
 * Exercises protect and unprotect on POSIX, where encryption uses a per-user key file under
 * $HOME/.config/quelmaris, and the fixture points HOME at a fresh temporary directory for each
 * test. The first protect call creates a 32-byte key that only its owner can access, later calls
 * reuse it, and unprotect does not create one. Tests switch HOME to play another user, or change
 * the key file's mode, owner, type or size, and check that each change is refused. Each failure
 * here carries the encrypt or decrypt prefix and is not reported as NotExist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "securestore/dpapi.h"
#include "store_fixture.h"
#include "support/file_mode.h"
#include "sys/files.h"

namespace quelmaris::securestore {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ModeOf;

using DpapiTest = SecureStoreTest;

TEST_F(DpapiTest, RoundTripsAnyBytes) {
  // Covers the empty string, three raw bytes with an embedded NUL and a 0xff (the explicit length
  // keeps the NUL), and a 5000-byte run.
  for (std::string plaintext :
       {std::string(), std::string("{}"), std::string("\0\x01\xff", 3), std::string(5000, 'x')}) {
    auto blob = protect(plaintext);
    ASSERT_TRUE(blob) << blob.error().Text();
    // Random ciphertext may hold any short byte run by chance; only a long one proves a leak.
    if (plaintext.size() >= 16) {
      // Of the four inputs, only the 5000-byte one is long enough to reach this check.
      EXPECT_EQ(blob->find(plaintext), std::string::npos);
    }
    auto back = unprotect(*blob);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->view(), plaintext);
  }
}

// Encryption is randomized, so two protect calls on the same text give different blobs; other
// tests must round-trip rather than compare ciphertexts.
TEST_F(DpapiTest, SameTextGivesDifferentBlobs) {
  auto a = protect("{\"k\":1}");
  auto b = protect("{\"k\":1}");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(DpapiTest, CreatesAPrivateUserKeyOutsideTheStore) {
  ASSERT_TRUE(protect("x"));
  // The key directory gets 0700 and the key file 0600, both under the temporary home rather than
  // the store's data folder.
  EXPECT_EQ(ModeOf(home_.Path() + "/.config/quelmaris"), 0700u);
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  auto key = sys::ReadFile(KeyPath());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // The key stays the same across calls: an older blob still opens.
  auto blob = protect("first");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(protect("second"));
  EXPECT_EQ(sys::ReadFile(KeyPath()).value(), *key);
  EXPECT_EQ(unprotect(*blob).value().view(), "first");
}

TEST_F(DpapiTest, AnyChangedByteIsRefused) {
  auto blob = protect("{\"AccessToken\":\"t\"}");
  ASSERT_TRUE(blob);
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string tampered = *blob;
    // Flips the lowest bit of each byte in turn. Every position, first to last, must give the same
    // authentication error, so no byte of the blob escapes the check.
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    auto result = unprotect(tampered);
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(result.error().Text(), "Windows DPAPI 解密失败: message authentication failed");
  }
}

TEST_F(DpapiTest, ShortOrCutBlobsAreRefused) {
  auto blob = protect("hello");
  ASSERT_TRUE(blob);
  for (std::string cut :
       {std::string(), std::string(27, '\0'), blob->substr(0, blob->size() - 1), *blob + "x"}) {
    auto result = unprotect(cut);
    ASSERT_FALSE(result) << cut.size();
    EXPECT_THAT(result.error().Text(), StartsWith("Windows DPAPI 解密失败: "));
    // A damaged blob must not look like an absent record to callers that treat NotExist as nothing
    // saved yet.
    EXPECT_FALSE(result.error().Is(Condition::NotExist));
  }
}

TEST_F(DpapiTest, AnotherUsersKeyCannotOpen) {
  auto blob = protect("secret record");
  ASSERT_TRUE(blob);
  testsupport::TempDir otherHome;
  UseHome(otherHome.Path());
  // Protecting under the new home creates a different key there, so the old blob meets a key that
  // exists but is the wrong one.
  ASSERT_TRUE(protect("the other user makes a key of their own"));
  auto result = unprotect(*blob);
  ASSERT_FALSE(result);
  // A wrong key fails with exactly the text that a tampered blob gives.
  EXPECT_EQ(result.error().Text(), "Windows DPAPI 解密失败: message authentication failed");
}

TEST_F(DpapiTest, WithoutAKeyDecryptionFailsAndCreatesNone) {
  auto blob = protect("x");
  ASSERT_TRUE(blob);
  testsupport::TempDir otherHome;
  UseHome(otherHome.Path());
  auto result = unprotect(*blob);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), StartsWith("Windows DPAPI 解密失败: "));
  // A missing key must not pass for a missing record.
  EXPECT_FALSE(result.error().Is(Condition::NotExist));
  EXPECT_FALSE(sys::FileExists(otherHome.Path() + "/.config/quelmaris/dpapi-user.key"));
}

TEST_F(DpapiTest, KeyReadableByOthersIsRefused) {
  auto blob = protect("x");
  ASSERT_TRUE(blob);
  // Each mode grants group or others read or write access to the key. Both protect and unprotect
  // must refuse while the mode is set.
  for (mode_t loose : {0640, 0604, 0660, 0602}) {
    ASSERT_EQ(::chmod(KeyPath().c_str(), loose), 0);
    auto encrypted = protect("y");
    ASSERT_FALSE(encrypted) << std::oct << loose;
    EXPECT_THAT(encrypted.error().Text(), StartsWith("Windows DPAPI 加密失败: "));
    EXPECT_THAT(encrypted.error().Text(), HasSubstr("accessible by other users"));
    auto decrypted = unprotect(*blob);
    ASSERT_FALSE(decrypted);
    EXPECT_THAT(decrypted.error().Text(), StartsWith("Windows DPAPI 解密失败: "));
  }
  // Restoring 0600 shows that the mode alone caused the refusals and that the key itself is
  // intact.
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0600), 0);
  EXPECT_TRUE(unprotect(*blob));
}

TEST_F(DpapiTest, KeyOwnedBySomeoneElseIsRefused) {
  // Only root can change a file's owner to another uid, so the test skips for any other user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  auto blob = protect("x");
  ASSERT_TRUE(blob);
  ASSERT_EQ(::chown(KeyPath().c_str(), 65534, 65534), 0);
  auto result = unprotect(*blob);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr("not owned by the user"));
  EXPECT_FALSE(protect("y"));
}

TEST_F(DpapiTest, KeyAsSymlinkOrOfTheWrongSizeIsRefused) {
  ASSERT_TRUE(protect("x"));
  const std::string real = home_.Path() + "/elsewhere.key";
  ASSERT_EQ(::rename(KeyPath().c_str(), real.c_str()), 0);
  // The link points at the real key, with its right content and mode, so only the link itself can
  // cause the refusal.
  ASSERT_EQ(::symlink(real.c_str(), KeyPath().c_str()), 0);
  auto linked = protect("y");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().Text(), StartsWith("Windows DPAPI 加密失败: "));

  ASSERT_EQ(::unlink(KeyPath().c_str()), 0);
  // WriteFile returns an empty Status on success. This key is 31 bytes, one short of the 32 that
  // protect created.
  ASSERT_FALSE(sys::WriteFile(KeyPath(), std::string(31, 'k'), 0600));
  auto shortKey = protect("y");
  ASSERT_FALSE(shortKey);
  EXPECT_THAT(shortKey.error().Text(), HasSubstr("wrong size"));
}

}  // namespace
}  // namespace quelmaris::securestore
