/*
 * Runs protect and unprotect against the platform's own DPAPI for the current user: plaintexts
 * round-trip byte for byte, and a damaged, cut or junk blob fails with the decrypt prefix and is
 * not reported as a missing record.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "securestore/dpapi.h"

namespace quelmaris::securestore {
namespace {

TEST(DpapiWindows, RoundTripsForTheSameUser) {
  for (const std::string& plaintext :
       {std::string("{\"token\":\"abc\"}"), std::string("中文 \0 bytes", 14)}) {
    auto blob = protect(plaintext);
    ASSERT_TRUE(blob.has_value()) << blob.error().Text();
    // DPAPI output is never the plaintext itself.
    EXPECT_NE(*blob, plaintext);
    auto back = unprotect(*blob);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->view(), plaintext);
  }
}

TEST(DpapiWindows, RefusesADamagedBlob) {
  auto blob = protect("{\"deviceId\":\"d-1\"}");
  ASSERT_TRUE(blob.has_value()) << blob.error().Text();
  std::string damaged = *blob;
  // The signature at the end covers the whole blob.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5A);
  // Covers the blob with its last byte altered, the first half of the blob, and a single byte that
  // was never a blob.
  for (const std::string& bad : {damaged, blob->substr(0, blob->size() / 2), std::string("x")}) {
    auto result = unprotect(bad);
    ASSERT_FALSE(result.has_value()) << "blob of " << bad.size() << " bytes";
    EXPECT_TRUE(result.error().Text().starts_with("Windows DPAPI 解密失败: "))
        << result.error().Text();
    EXPECT_FALSE(result.error().Is(Condition::NotExist));
  }
}

}  // namespace
}  // namespace quelmaris::securestore
